// DeclarationFilter.h: takes the XML declarations out of a driver's byte stream,
// which carries one before every element. Stateful across chunks; no allocation.
#pragma once

#include <cstddef>

namespace ostrax::xml {

// Takes `<?xml ...?>` declarations out of the byte stream. Drivers write one before
// every element, and a declaration anywhere but at the very start of a document is
// an error for any XML parser. `<` never appears unescaped in text or attribute
// values, so outside CDATA and comments (which INDI peers do not send) a
// `<?xml` followed by white space or `?` is always such a declaration.
class DeclarationFilter
{
public:
    static constexpr size_t kMaxHeld = 5;                // "<?xml"
    static constexpr size_t kMaxDeclarationBytes = 1024; // far above the 20-odd bytes drivers send

    // Copies `size` bytes to `out` (room for size + kMaxHeld), without declarations.
    // Returns the bytes written; false in `ok` when a declaration runs too long.
    size_t filter(const char *in, size_t size, char *out, bool &ok);

    bool isMidway() const { return m_held > 0 || m_inDeclaration; }

private:
    size_t m_held = 0; // bytes of "<?xml" matched and not yet written
    bool m_inDeclaration = false;
    bool m_afterQuestionMark = false;
    size_t m_declarationBytes = 0;
};

} // namespace ostrax::xml
