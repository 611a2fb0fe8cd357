// FITS and RAW encoders for the camera simulator.
#include "FrameFiles.h"

#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>

namespace ostrax::simulators {

namespace {

// A FITS file is made of 2880-byte blocks, each holding 36 cards of 80 characters; the header and
// the data are each padded to whole blocks.
constexpr size_t kFitsBlock = 2880;
constexpr size_t kCard = 80;

// One 80-character header card: the keyword in columns 1-8, "= " in 9-10, and the
// value, right-aligned to column 30 for numbers and logicals, quoted from column 11
// for strings; then " / comment".
class Header
{
public:
    // Written as T or F, right-aligned so that it ends in column 30.
    void logical(const char *key, bool value, const char *comment = nullptr)
    {
        fixed(key, value ? "T" : "F", comment);
    }
    void integer(const char *key, long long value, const char *comment = nullptr)
    {
        char text[32];
        // to_chars writes no terminator, so result.ptr marks the end; 32 characters hold any long
        // long.
        auto result = std::to_chars(text, text + sizeof text, value);
        fixed(key, std::string(text, result.ptr), comment);
    }
    void real(const char *key, double value, const char *comment = nullptr)
    {
        char text[32];
        // to_chars gives the shortest text that reads back as the same double, e.g. 3.75 or 1e+20.
        auto result = std::to_chars(text, text + sizeof text, value);
        std::string written(text, result.ptr);
        // 1 becomes 1.0, while 1e+20 already reads as a real and only has its exponent letter
        // raised to 1E+20.
        if (written.find_first_of(".eE") == std::string::npos)
            written += ".0"; // a FITS real needs its point
        for (char &c : written)
            c = c == 'e' ? 'E' : c;
        fixed(key, written, comment);
    }
    void string(const char *key, const std::string &value, const char *comment = nullptr)
    {
        std::string quoted = "'";
        // it's becomes 'it''s   ': the quote is doubled, then the value is padded to eight
        // characters inside the quotes.
        for (char c : value) {
            quoted += c;
            if (c == '\'')
                quoted += '\''; // quotes inside are doubled
        }
        // 9 is the opening quote plus the eight-character minimum.
        while (quoted.size() < 9)
            quoted += ' '; // at least eight characters between the quotes
        quoted += '\'';
        card(key, quoted, comment);
    }
    void end()
    {
        std::string line = "END";
        line.resize(kCard, ' ');
        m_text += line;
        // Rounds up to a whole block: a header of 20 cards (1600 characters) is padded to 2880.
        m_text.resize((m_text.size() + kFitsBlock - 1) / kFitsBlock * kFitsBlock, ' ');
    }
    const std::string &text() const { return m_text; }

private:
    void fixed(const char *key, const std::string &value, const char *comment)
    {
        // Pads on the left to 20 characters, so the value ends at column 30 (8 for the keyword, 2
        // for "= ", 20 for the value); a longer value is cut only by the card's resize to 80.
        card(key, std::string(20 - std::min<size_t>(20, value.size()), ' ') + value, comment);
    }
    void card(const char *key, const std::string &value, const char *comment)
    {
        std::string line = key;
        line.resize(8, ' ');
        line += "= " + value;
        if (comment)
            line += std::string(" / ") + comment;
        // Truncates anything past 80 characters, a long comment included, and pads shorter lines
        // with spaces.
        line.resize(kCard, ' ');
        m_text += line;
    }
    std::string m_text;
};

void putLittle32(unsigned char *out, uint32_t value)
{
    // Least significant byte first.
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::vector<unsigned char> rawHeader(const char *signature, int width, int height, size_t pixelBytes)
{
    // 12 bytes: a four-byte signature, then width and height as little-endian 32-bit values.
    std::vector<unsigned char> out(12);
    std::memcpy(out.data(), signature, 4);
    putLittle32(out.data() + 4, uint32_t(width));
    putLittle32(out.data() + 8, uint32_t(height));
    // Reserved up front so that appending the pixels does not reallocate.
    out.reserve(12 + pixelBytes);
    return out;
}

} // namespace

std::vector<unsigned char> fitsFile(const MonoFrame &frame, const FitsInfo &info)
{
    Header header;
    header.logical("SIMPLE", true, "conforms to FITS standard");
    // Stored as signed 16-bit; the BZERO below restores the unsigned range 0 to 65535.
    header.integer("BITPIX", 16, "16-bit samples");
    header.integer("NAXIS", 2);
    header.integer("NAXIS1", frame.width, "width");
    header.integer("NAXIS2", frame.height, "height");
    header.integer("BZERO", 32768, "unsigned samples");
    header.integer("BSCALE", 1);
    header.real("EXPTIME", info.exposure, "seconds");
    if (!info.dateObs.empty())
        header.string("DATE-OBS", info.dateObs, "UTC start of the exposure");
    if (!info.instrument.empty())
        header.string("INSTRUME", info.instrument);
    if (info.pixelSize > 0) {
        header.real("XPIXSZ", info.pixelSize, "micrometres");
        header.real("YPIXSZ", info.pixelSize, "micrometres");
    }
    header.integer("XBINNING", 1);
    header.integer("YBINNING", 1);
    header.string("IMAGETYP", "Light Frame");
    // Rows go top first, as in the RAW frames; FITS readers assume bottom first unless told.
    header.string("ROWORDER", "TOP-DOWN");
    if (info.bayer) {
        header.string("BAYERPAT", "RGGB", "colour filter mosaic");
        header.integer("XBAYROFF", 0);
        header.integer("YBAYROFF", 0);
    }
    header.end();

    const size_t dataBytes = frame.samples.size() * 2;
    const size_t padded = (dataBytes + kFitsBlock - 1) / kFitsBlock * kFitsBlock;
    // Zero-filled, so the padding after the last sample consists of zero bytes.
    std::vector<unsigned char> out(header.text().size() + padded, 0);
    std::memcpy(out.data(), header.text().data(), header.text().size());
    unsigned char *data = out.data() + header.text().size();
    // Sample 0 is stored as 0x8000 and 65535 as 0x7FFF; readers add 32768 back.
    for (uint16_t sample : frame.samples) {
        // Signed big-endian with BZERO 32768: flipping the top bit is the subtraction.
        uint16_t stored = sample ^ 0x8000;
        *data++ = static_cast<unsigned char>(stored >> 8);
        *data++ = static_cast<unsigned char>(stored);
    }
    return out;
}

std::vector<unsigned char> raw16File(const MonoFrame &frame)
{
    // Two bytes per sample, low byte first.
    std::vector<unsigned char> out = rawHeader("RAW2", frame.width, frame.height, frame.samples.size() * 2);
    for (uint16_t sample : frame.samples) {
        out.push_back(static_cast<unsigned char>(sample));
        out.push_back(static_cast<unsigned char>(sample >> 8));
    }
    return out;
}

std::vector<unsigned char> raw8File(const MonoFrame &frame)
{
    std::vector<unsigned char> out = rawHeader("RAW1", frame.width, frame.height, frame.samples.size());
    for (uint16_t sample : frame.samples)
        out.push_back(toEightBits(sample));
    return out;
}

std::vector<unsigned char> rgbFile(const RgbFrame &frame)
{
    // One byte per sample, so the reserved size equals the sample count.
    std::vector<unsigned char> out = rawHeader("RAW3", frame.width, frame.height, frame.samples.size());
    for (uint16_t sample : frame.samples)
        out.push_back(toEightBits(sample));
    return out;
}

std::string fitsDateNow()
{
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Milliseconds within the current second, 0 to 999, printed after the decimal point.
    auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    // gmtime_r fills the caller's tm instead of shared static storage.
    gmtime_r(&seconds, &utc);
    char text[64];
    // tm counts years from 1900 and months from 0, hence the offsets. The text carries no zone
    // suffix and is UTC.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, int(milliseconds));
    return text;
}

} // namespace ostrax::simulators
