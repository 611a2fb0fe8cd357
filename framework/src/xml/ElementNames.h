// ElementNames.h: the one vocabulary for element kinds, the tags elements carry on the
// wire. The writer builds its tags from it, and every log line that names an element
// (traffic, refused input, dropped content) uses describeElement, so a reader of the
// log meets the same names the peers send.
// Pure functions, any thread.
#pragma once

#include "Element.h"

#include <string>
#include <string_view>

namespace ostrax::xml {

// "def", "set" or "new" for the vector kinds, whose tag is this prefix, the type and
// "Vector" ("defNumberVector"); the whole tag for the others ("delProperty",
// "pingRequest"); empty for Unknown and Rejected, which carry the tag they came with.
std::string_view kindTag(ElementKind kind);

// The element's tag: "setNumberVector", "delProperty"; for Unknown and Rejected the tag
// it came with.
std::string elementTag(const Element &element);

// An element as log lines name it: its tag, "device.name" when it has them, then the
// BLOB mode of an enableBLOB or the uid of a ping.
// "setNumberVector Telescope.EQUATORIAL_EOD_COORD", "enableBLOB CCD.CCD1 Also".
std::string describeElement(const Element &element);

} // namespace ostrax::xml
