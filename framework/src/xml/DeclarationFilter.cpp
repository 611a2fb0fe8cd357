// DeclarationFilter.cpp: a byte-level matcher for "<?xml" that holds at most five
// bytes back across chunk boundaries.
#include "DeclarationFilter.h"

#include <cstring>

namespace ostrax::xml {

size_t DeclarationFilter::filter(const char *in, size_t size, char *out, bool &ok)
{
    static constexpr char kPattern[] = "<?xml";
    const char *p = in;
    const char *end = in + size;
    char *o = out;
    ok = true;
    while (p < end) {
        if (m_inDeclaration) {
            const char c = *p++;
            if (m_afterQuestionMark && c == '>') {
                m_inDeclaration = false;
                continue;
            }
            m_afterQuestionMark = c == '?';
            if (++m_declarationBytes > kMaxDeclarationBytes) {
                ok = false;
                return size_t(o - out);
            }
            continue;
        }
        if (m_held > 0) {
            const char c = *p;
            if (m_held < kMaxHeld && c == kPattern[m_held]) {
                ++m_held;
                ++p;
                continue;
            }
            if (m_held == kMaxHeld && (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '?')) {
                m_inDeclaration = true;
                m_afterQuestionMark = c == '?';
                m_declarationBytes = kMaxHeld + 1;
                m_held = 0;
                ++p;
                continue;
            }
            // Not a declaration ("<defText", "<?xml-stylesheet"): pass the held bytes on.
            std::memcpy(o, kPattern, m_held);
            o += m_held;
            m_held = 0;
            continue; // look at c again: it may start a new '<'
        }
        const char *lt = static_cast<const char *>(std::memchr(p, '<', size_t(end - p)));
        const char *runEnd = lt ? lt : end;
        std::memcpy(o, p, size_t(runEnd - p));
        o += runEnd - p;
        p = runEnd;
        if (lt) {
            m_held = 1;
            ++p;
        }
    }
    return size_t(o - out);
}

} // namespace ostrax::xml
