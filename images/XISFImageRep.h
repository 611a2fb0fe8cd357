// Monolithic XISF 1.0 files: "XISF0100", the XML header length (uint32 LE), 4 reserved
// bytes, the XML header, then attached blocks. The header gives one image's geometry,
// sample format, storage and position; its FITS keywords, properties and colour filter
// array become metadata rows. 8- and 16-bit pixels are wrapped in place when their
// layout allows, anything else is converted into 16-bit samples.
//
// A compressed data block (zlib, LZ4, LZ4HC or Zstandard, optionally byte-shuffled, as
// its compression attribute "codec[+sh]:uncompressed-size[:item-size]" says, possibly
// in subblocks) is decompressed first, into exactly its declared size, which the memory
// limit for one image bounds before anything is allocated.
#pragma once

#include "BitmapImageRep.h"
#include "ImageBudget.h"

#include <QXmlStreamAttributes>

class XISFImageRep : public images::BitmapImageRep
{
public:
    // Collects what the XML header says, one parser event at a time.
    class ParserDelegate
    {
    public:
        void startElement(const QString &elementName, const QXmlStreamAttributes &attributes);
        void foundCharacters(const QString &characters);
        void endElement();

        qint64 width = 0;
        qint64 height = 0;
        qint64 depth = 0;         // channels
        qint64 bytesPerPixel = 0; // bytes per sample, negative for floating point
        qint64 offset = 0;        // where the pixels start in the file
        qint64 blockSize = -1;    // the data block's length in the file; -1 when not given
        QString compression;      // the block's compression attribute; empty when stored as is
        QString subblocks;        // its subblocks attribute
        bool planar = true;
        images::TextTable metadata{{QStringLiteral("key"), QStringLiteral("value"), QStringLiteral("comment")}};
        std::optional<QStringList> triplet;
    };

    static bool canInitWithData(const QByteArray &data);
    static images::ImageRepList imageRepsWithData(const QByteArray &data);
    // None (with the reason logged) for a short file, a header without geometry, sample
    // format or attachment, an unsupported layout, or pixels outside the file.
    static std::shared_ptr<XISFImageRep> initWithData(const QByteArray &data);
    // The file's length (the end of its last attached block) and the memory of the image
    // once read, as the XML header tells them.
    static images::SizeEstimate estimateSize(const QByteArray &prefix);

    const QByteArray &data() const { return m_data; }
    const images::TextTable &metadata() const { return m_metadata; }

private:
    XISFImageRep() = default;
    QByteArray m_tempData; // converted pixels, when the file's could not be wrapped
    QByteArray m_block;    // the decompressed data block of a compressed image
    QByteArray m_data;     // the file, keeping wrapped pixels alive
    images::TextTable m_metadata;
};
