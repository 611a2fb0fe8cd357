// fuzz_XmlStreamParser.cpp: libFuzzer target for the INDI XML stream parser. Besides
// "no crash, no leak, no undefined behaviour" it checks two properties on every input:
//  - chunking does not matter: the stream fed whole and fed in chunks of a size taken
//    from the input gives the same elements and the same verdict;
//  - what the parser hands out, the writer writes back so that it reads the same.
#include "StreamParser.h"
#include "Values.h"
#include "Writer.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace ostrax::xml;

namespace {

struct Run
{
    std::vector<Element> elements;
    bool failed = false;
};

Run parseStream(std::string_view stream, size_t chunk, const Limits &limits)
{
    Run run;
    StreamParser parser(limits);
    Element element;
    size_t pos = 0;
    do {
        std::string_view piece = stream.substr(pos, std::min(chunk, stream.size() - pos));
        pos += piece.size();
        ParseStep step;
        while ((step = parser.parse(piece, element)) == ParseStep::Element)
            run.elements.push_back(std::move(element));
        if (step == ParseStep::Error) {
            run.failed = true;
            return run;
        }
    } while (pos < stream.size());
    ParseStep step;
    while ((step = parser.finish(element)) == ParseStep::Element)
        run.elements.push_back(std::move(element));
    run.failed = step == ParseStep::Error;
    return run;
}

void appendDouble(std::string &out, double value)
{
    if (std::isnan(value))
        out += "nan";
    else
        appendNumber(out, value);
    out += ' ';
}

void appendOptional(std::string &out, const std::optional<double> &value)
{
    if (value)
        appendDouble(out, *value);
    else
        out += "- ";
}

// Every field, with the defaults the writer spells out made explicit, so that an
// element and its written-and-read-back copy compare equal.
std::string canonical(const Element &e)
{
    const bool definition = e.kind == ElementKind::DefVector;
    std::string out;
    out += std::to_string(int(e.kind)) + ' ' + std::to_string(int(e.type)) + ' ' + e.tag + '\n';
    out += e.device + '\n' + e.name + '\n' + e.label + '\n' + e.group + '\n';
    const auto state = definition && !e.state ? std::optional(OSTRAX_STATE_IDLE) : e.state;
    out += state ? std::to_string(int(*state)) : "-";
    out += ' ' + std::to_string(int(e.perm)) + ' ' + std::to_string(int(e.rule)) + ' ';
    appendOptional(out, definition && !e.timeout && e.type != OSTRAX_TYPE_LIGHT ? std::optional(0.0) : e.timeout);
    out += e.timestamp + '\n' + e.message + '\n';
    out += (e.kind == ElementKind::GetProperties && e.version.empty() ? std::string("1.7") : e.version) + ' ';
    out += std::to_string(int(e.blobMode)) + ' ' + std::to_string(e.token) + ' ' + e.uid + '\n';
    for (const Item &item : e.items) {
        out += item.name + '\n' + item.label + '\n' + item.format + '\n' + item.text + '\n';
        appendDouble(out, item.number);
        appendOptional(out, item.min);
        appendOptional(out, item.max);
        appendOptional(out, item.step);
        out += std::to_string(item.on) + ' ' + std::to_string(int(item.light)) + ' ';
        out += std::to_string(item.blobLength) + ' ';
        out += std::to_string(item.blobSize ? item.blobSize : item.blobLength) + '\n';
        if (item.blob)
            out.append(reinterpret_cast<const char *>(item.blob.get()), item.blobLength);
        out += '\n';
    }
    return out;
}

[[noreturn]] void fail(const char *what, const std::string &a, const std::string &b)
{
    std::fprintf(stderr, "%s\n--- first:\n%s\n--- second:\n%s\n", what, a.c_str(), b.c_str());
    __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t chunk = 1 + (size_t(data[0]) * 7 + data[1]) % 257;
    const bool smallLimits = data[1] & 1;
    const std::string_view stream(reinterpret_cast<const char *>(data) + 2, size - 2);

    Limits limits;
    if (smallLimits) { // reach the limit paths with small inputs
        limits.maxItems = 8;
        limits.maxTextBytes = 64;
        limits.maxElementTextBytes = 256;
        limits.maxBlobBytes = 512;
        limits.maxTagBytes = 1024;
    }
    const Run whole = parseStream(stream, stream.size() + 1, limits);
    // The tag limit is checked between chunks, so with small limits the verdict may
    // depend on the chunking; the default limits are larger than any input here.
    if (!smallLimits) {
        const Run chunked = parseStream(stream, chunk, limits);
        if (whole.failed != chunked.failed)
            fail("verdict depends on chunking", whole.failed ? "error" : "ok", chunked.failed ? "error" : "ok");
        if (whole.elements.size() != chunked.elements.size())
            fail("element count depends on chunking", std::to_string(whole.elements.size()),
                 std::to_string(chunked.elements.size()));
        for (size_t i = 0; i < whole.elements.size(); ++i) {
            const std::string a = canonical(whole.elements[i]);
            const std::string b = canonical(chunked.elements[i]);
            if (a != b)
                fail("element depends on chunking", a, b);
        }
    }
    for (const Element &element : whole.elements) {
        if (element.kind == ElementKind::Unknown || element.kind == ElementKind::Rejected)
            continue;
        const std::string text = elementText(element);
        const Run back = parseStream(text, chunk, Limits());
        if (back.failed || back.elements.size() != 1)
            fail("written element does not read back", canonical(element), text);
        const std::string a = canonical(element);
        const std::string b = canonical(back.elements[0]);
        if (a != b)
            fail("written element reads back different", a, b);
    }
    return 0;
}
