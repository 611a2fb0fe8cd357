// The bus framework's uncompressed RAW layout: "RAW1" (8-bit gray), "RAW2" (16-bit gray,
// little-endian) or "RAW3" (8-bit RGB), then width and height as little-endian uint32,
// then packed rows. The pixels are wrapped where they are, never copied.
#pragma once

#include "BitmapImageRep.h"
#include "ImageBudget.h"

class RawImageRep : public images::BitmapImageRep
{
public:
    static bool canInitWithData(const QByteArray &data);
    static images::ImageRepList imageRepsWithData(const QByteArray &data);
    // None for another signature or data shorter than its header says (logged).
    static std::shared_ptr<RawImageRep> initWithData(const QByteArray &data);
    // The file's length and memory as its 12-byte header tells them.
    static images::SizeEstimate estimateSize(const QByteArray &prefix);

    const QByteArray &data() const { return m_data; }

private:
    RawImageRep() = default;
    QByteArray m_data; // keeps the wrapped pixels alive
};
