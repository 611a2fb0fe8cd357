// FITS files held in memory, read through CFITSIO. The first image HDU with axes becomes
// the bitmap (8- or 16-bit, gray or RGB from the first three planes of a cube; other
// sample types scaled into 16 bits); every other HDU becomes an extension carrying its
// header rows and, for tables, its cells as text. Pixels that a truncated or hostile file
// only promises are refused before anything is allocated for them.
#pragma once

#include "BitmapImageRep.h"
#include "ImageBudget.h"

#include <QString>

namespace images {
class LargeBuffer;
}

class FITSImageRep : public images::BitmapImageRep
{
public:
    static bool canInitWithData(const QByteArray &data);
    static images::ImageRepList imageRepsWithData(const QByteArray &data);
    // The main representation with the others in extensions(); none (with the reason
    // logged) when CFITSIO cannot open the data or no image HDU with axes gives a bitmap.
    static std::shared_ptr<FITSImageRep> initWithData(const QByteArray &data);
    // The file's length as its headers tell it, and the memory its HDUs take once read
    // (pixels, the picture of the first image with axes, table cells as texts).
    static images::SizeEstimate estimateSize(const QByteArray &prefix);
    ~FITSImageRep() override;

    const QByteArray &data() const { return m_data; } // set on the main representation only
    // A heading row ("key", "value", "comment"), then the header's keywords in order.
    const images::TextTable &metadata() const { return m_metadata; }
    // For a table HDU: the column names, then one row of cell texts per table row.
    const std::optional<images::TextTable> &tabledata() const { return m_tabledata; }
    qint64 bufferSize() const { return m_bufferSize; } // 0 when the HDU gives no pixels
    const std::vector<std::shared_ptr<const FITSImageRep>> &extensions() const { return m_extensions; }
    // EXTNAME as written, a string value with its quotes ("'SCI     '").
    const std::optional<QString> &name() const { return m_name; }

private:
    friend class FitsReader;
    FITSImageRep();

    QByteArray m_data;
    images::TextTable m_metadata;
    std::optional<images::TextTable> m_tabledata;
    qint64 m_bufferSize = 0;
    std::unique_ptr<images::LargeBuffer> m_buffer;
    std::vector<std::shared_ptr<const FITSImageRep>> m_extensions;
    std::optional<QString> m_name;
    uchar m_emptyPixel = 0; // the one black pixel of an HDU without pixels
};
