// Text helpers shared by the framework's packages: copies into the records'
// fixed-size fields that never split a UTF-8 sequence, and printf into std::string.
// The application reads a field holding invalid UTF-8 as empty text, so a blind cut
// of a long label would blank it out completely.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

namespace ostrax::core {

// Length of the longest prefix of text that fits in maxBytes and does not end inside
// a UTF-8 sequence. Bytes that are not UTF-8 are treated as single characters, so
// invalid input is cut, never dropped.
size_t utf8PrefixLength(std::string_view text, size_t maxBytes);

// Copies text into a field of size bytes (size - 1 bytes of text, then NUL), cut at
// the last whole UTF-8 sequence. A NULL text gives an empty field. size 0 is a no-op.
void copyField(char *field, size_t size, std::string_view text);
void copyField(char *field, size_t size, const char *text);

template <size_t N> void copyField(char (&field)[N], std::string_view text)
{
    copyField(field, N, text);
}
template <size_t N> void copyField(char (&field)[N], const char *text)
{
    copyField(field, N, text);
}

// A field read back as text: up to its first NUL, never past its end.
template <size_t N> std::string_view fieldText(const char (&field)[N])
{
    size_t length = 0;
    while (length < N && field[length])
        ++length;
    return {field, length};
}

// printf into a string; an empty string for a NULL format.
std::string formatText(const char *format, va_list args);

} // namespace ostrax::core
