// Access to the fields of records a client reads live. The delivery thread changes a
// client's records while the application's main thread may read them at any moment,
// so both sides go through relaxed atomic accesses: a reader never sees half a
// double, and the framework's own readers (traces) are free of data races. Value
// pointers are published with release stores after their target is complete.
#pragma once

#include "Text.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrax::core {

template <class T> void storeLive(T &field, T value)
{
    __atomic_store(&field, &value, __ATOMIC_RELAXED);
}

template <class T> T loadLive(const T &field)
{
    T value;
    __atomic_load(&field, &value, __ATOMIC_RELAXED);
    return value;
}

template <class T> void publishLive(T *&field, T *value)
{
    __atomic_store_n(&field, value, __ATOMIC_RELEASE);
}

template <class T> T *acquireLive(T *const &field)
{
    return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}

// Writes text (cut at a UTF-8 boundary, NUL-padded) byte by byte, only when it
// differs from what the field holds. Delivery thread only.
template <size_t N> void storeLiveText(char (&field)[N], std::string_view text)
{
    text = text.substr(0, utf8PrefixLength(text.substr(0, text.find('\0')), N - 1));
    if (fieldText(field) == text)
        return;
    for (size_t i = 0; i < N; ++i)
        storeLive(field[i], i < text.size() ? text[i] : '\0');
}

template <size_t N> std::string loadLiveText(const char (&field)[N])
{
    std::string text;
    for (size_t i = 0; i < N; ++i) {
        char c = loadLive(field[i]);
        if (!c)
            break;
        text += c;
    }
    return text;
}

} // namespace ostrax::core
