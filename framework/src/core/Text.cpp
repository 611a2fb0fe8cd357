// UTF-8-safe field copies and printf into strings.
#include "Text.h"

#include <cstdio>
#include <cstring>

namespace ostrax::core {

namespace {
bool isContinuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// Bytes of the sequence a lead byte starts; 1 for anything that is not a lead byte.
size_t sequenceLength(unsigned char lead)
{
    if (lead >= 0xF0 && lead <= 0xF7)
        return 4;
    if (lead >= 0xE0)
        return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC0)
        return 2;
    return 1;
}
} // namespace

size_t utf8PrefixLength(std::string_view text, size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return text.size();
    // The byte at maxBytes is the first one dropped. If it continues a sequence, find
    // where that sequence starts and keep it only if it ends before the cut.
    size_t cut = maxBytes;
    if (!isContinuation(static_cast<unsigned char>(text[cut])))
        return cut;
    size_t lead = cut;
    for (int back = 0; back < 3 && lead > 0 && isContinuation(static_cast<unsigned char>(text[lead])); ++back)
        --lead;
    unsigned char leadByte = static_cast<unsigned char>(text[lead]);
    if (isContinuation(leadByte))
        return cut; // a run of stray continuation bytes: not UTF-8, cut anywhere
    size_t length = sequenceLength(leadByte);
    return lead + length <= cut ? cut : lead;
}

void copyField(char *field, size_t size, std::string_view text)
{
    if (!field || size == 0)
        return;
    size_t nul = text.find('\0');
    if (nul != std::string_view::npos)
        text = text.substr(0, nul);
    size_t length = utf8PrefixLength(text, size - 1);
    std::memmove(field, text.data(), length);
    std::memset(field + length, 0, size - length);
}

void copyField(char *field, size_t size, const char *text)
{
    if (!field || size == 0)
        return;
    if (!text) {
        std::memset(field, 0, size);
        return;
    }
    copyField(field, size, std::string_view(text, strnlen(text, size)));
}

std::string formatText(const char *format, va_list args)
{
    if (!format)
        return {};
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0)
        return {};
    std::string text(size_t(length), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

} // namespace ostrax::core
