// Reading the texts of the framework's records: fixed-size, NUL-terminated UTF-8
// arrays and plain C strings. Text that is not valid UTF-8 never reaches the model as
// mangled characters: it reads as empty (or absent). Any thread; the caller decides
// whether the record may be read there.
#pragma once

#include <QString>

#include <cstddef>
#include <optional>

namespace recordtext {

// The text of a fixed-size field, up to its first NUL or its end; empty when the bytes
// are not valid UTF-8.
QString field(const char *field, std::size_t size);

template <std::size_t N>
QString field(const char (&array)[N])
{
    return field(array, N);
}

// A field that may be absent: none when it is empty or not valid UTF-8.
std::optional<QString> optionalField(const char *field, std::size_t size);

template <std::size_t N>
std::optional<QString> optionalField(const char (&array)[N])
{
    return optionalField(array, N);
}

// A C string from the framework: none when the pointer is null or the text is not
// valid UTF-8 (an empty text is present).
std::optional<QString> optionalText(const char *text);

} // namespace recordtext
