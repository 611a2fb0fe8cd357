// Element.h: one complete INDI XML element as the codec reads and writes it. A plain
// value type with no behaviour: the stream parser fills it, the writer reads it, and
// the bus turns it into snapshots. One struct serves every kind; the comments on each
// field say which kinds use it, and the other fields stay at their defaults.
#pragma once

#include <ostrax/ostrax.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrax::xml {

enum class ElementKind : uint8_t {
    DefVector,     // defTextVector ... defBLOBVector: a definition
    SetVector,     // setXVector: an update from a device
    NewVector,     // newXVector: a change request from a client
    DelProperty,   // delProperty: name empty = the whole device
    Message,       // message: device may be empty
    GetProperties, // getProperties: a client subscribing, or a driver snooping
    EnableBlob,    // enableBLOB
    Authenticate,  // authenticate token="N": our own element, never sent by INDI peers
    // pingRequest uid="X": a driver asks for a pingReply with the same uid. Drivers
    // built on the 1.9 INDI library send one after every BLOB and stop sending
    // BLOBs until the reply comes, so whoever hosts a driver must answer it.
    PingRequest,
    PingReply,     // pingReply uid="X"
    Unknown,       // any other element under the root; `tag` names it. Ignore it.
    Rejected,      // a known element whose content was unusable (no device on a
                   // vector, an enableBLOB mode other than Never/Also/Only...);
                   // `tag` names it and `dropped` says why. Log it and ignore it.
};

// BLOB bytes, shared and immutable. It may point into any owner's buffer (use the
// aliasing constructor of shared_ptr), so the bus can hand its own buffers to the
// writer without a copy. Null when the item carries no data.
using BlobBytes = std::shared_ptr<const unsigned char>;

struct Item
{
    std::string name;  // cut to OSTRAX_NAME_SIZE - 1 bytes at a UTF-8 boundary
    std::string label; // definitions: the label, or the name when none was sent
    // Number definitions: the printf format ("%.2f", "%010.6m"), passed through as
    // sent. BLOBs: the file format (".fits", ".fits.fz"). Cut like names.
    std::string format;

    std::string text;    // Text: the value, trimmed of surrounding white space
    double number = 0;   // Number: the value (decimal or sexagesimal on the wire)
    // Number limits. Definitions always carry them (0 when absent on the wire);
    // setNumberVector and newNumberVector may carry them, and then they are set.
    std::optional<double> min, max, step;
    bool on = false;                                  // Switch
    ostrax_property_state light = OSTRAX_STATE_IDLE;  // Light

    // BLOB value: `blobLength` bytes at `blob`. On the wire `len` gives the decoded
    // length; it is trusted, and a payload that decodes to more is cut to it (the
    // CCD simulator pads .fits.fz payloads with zeros). A payload that decodes to
    // less keeps what came.
    BlobBytes blob;
    uint64_t blobLength = 0;
    // The `size` attribute: the uncompressed size, which differs from blobLength
    // for compressed formats. 0 when absent; the writer then writes blobLength.
    uint64_t blobSize = 0;
};

struct Element
{
    ElementKind kind = ElementKind::Unknown;
    // Vectors: the item type (tag defNumberVector -> OSTRAX_TYPE_NUMBER); else NONE.
    ostrax_property_type type = OSTRAX_TYPE_NONE;
    // Unknown and Rejected: the tag as sent, cut like names; others leave it empty.
    std::string tag;

    std::string device; // vectors, delProperty, message, getProperties, enableBLOB
    std::string name;   // property name; empty = all (getProperties, enableBLOB, delProperty)
    std::string label;  // definitions: the label, or the name when none was sent
    std::string group;  // definitions: "" when none was sent
    // Definitions and updates. Absent on the wire: nullopt. An update without a
    // state leaves the state unchanged; a definition without one is Idle.
    std::optional<ostrax_property_state> state;
    ostrax_property_perm perm = OSTRAX_PERM_RO;    // definitions; lights are always ro
    ostrax_switch_rule rule = OSTRAX_RULE_NONE;    // switch definitions
    std::optional<double> timeout;                 // definitions and updates, seconds
    std::string timestamp;  // as sent, cut to OSTRAX_TIMESTAMP_SIZE - 1 bytes
    std::string message;    // the message attribute of any element that has one

    std::string version;    // getProperties: "1.7"; empty when absent
    ostrax_blob_mode blobMode = OSTRAX_BLOB_NEVER; // enableBLOB
    uint64_t token = 0;                            // authenticate
    std::string uid;                               // pingRequest, pingReply

    std::vector<Item> items; // vectors, in wire order

    // What the parser left out of this element because it broke a limit or was
    // malformed ("item CCD1: BLOB of 68719476736 bytes exceeds the 536870912-byte
    // limit"). The element itself is still usable; the caller logs these.
    std::vector<std::string> dropped;
};

} // namespace ostrax::xml
