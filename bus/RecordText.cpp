/*
 * Turns the framework's record texts into QString: a field's length stops at its first NUL or at
 * its size, and the bytes are decoded as strict UTF-8, so any invalid sequence makes the whole
 * text empty or absent.
 */
#include "RecordText.h"

#include <QStringDecoder>

#include <cstring>

namespace recordtext {

namespace {

std::optional<QString> decode(const char *bytes, std::size_t length)
{
    // A stateless decoder carries nothing between calls; hasError reports any invalid byte in this
    // one input.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(QByteArrayView(bytes, qsizetype(length)));
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

std::size_t boundedLength(const char *field, std::size_t size)
{
    const void *end = std::memchr(field, 0, size);
    // Without a NUL, the full size is used, so the read never passes the array's end. For size 8
    // holding "abc\0", the length is 3.
    return end ? std::size_t(static_cast<const char *>(end) - field) : size;
}

} // namespace

QString field(const char *field, std::size_t size)
{
    if (!field)
        return {};
    return decode(field, boundedLength(field, size)).value_or(QString());
}

std::optional<QString> optionalField(const char *field, std::size_t size)
{
    // An empty field is absent here, while field() returns an empty string for it.
    if (!field || size == 0 || field[0] == 0)
        return std::nullopt;
    return decode(field, boundedLength(field, size));
}

std::optional<QString> optionalText(const char *text)
{
    if (!text)
        return std::nullopt;
    // An empty C string decodes to a present, empty text.
    return decode(text, std::strlen(text));
}

} // namespace recordtext
