// Element kinds by their wire tags.
#include "ElementNames.h"

#include "Values.h"

namespace ostrax::xml {

// Vector kinds yield only their prefix, because their full tag also depends on the item type;
// elementTag adds the rest.
std::string_view kindTag(ElementKind kind)
{
    switch (kind) {
    case ElementKind::DefVector: return "def";
    case ElementKind::SetVector: return "set";
    case ElementKind::NewVector: return "new";
    case ElementKind::DelProperty: return "delProperty";
    case ElementKind::Message: return "message";
    case ElementKind::GetProperties: return "getProperties";
    case ElementKind::EnableBlob: return "enableBLOB";
    case ElementKind::Authenticate: return "authenticate";
    case ElementKind::PingRequest: return "pingRequest";
    case ElementKind::PingReply: return "pingReply";
    // These carry the tag they arrived with in element.tag, so no fixed tag exists for them.
    case ElementKind::Unknown:
    case ElementKind::Rejected: return {};
    }
    return {};
}

std::string elementTag(const Element &element)
{
    switch (element.kind) {
    case ElementKind::DefVector:
    case ElementKind::SetVector:
    case ElementKind::NewVector: {
        // The tag is built as prefix, then typeText of the item type, then "Vector".
        std::string tag(kindTag(element.kind));
        tag.append(typeText(element.type)).append("Vector");
        return tag;
    }
    case ElementKind::Unknown:
    case ElementKind::Rejected: return element.tag;
    default: return std::string(kindTag(element.kind));
    }
}

std::string describeElement(const Element &element)
{
    std::string text = elementTag(element);
    // Device and name are appended independently, so a getProperties with a name but no device
    // reads "getProperties.NAME".
    if (!element.device.empty())
        text.append(" ").append(element.device);
    if (!element.name.empty())
        text.append(".").append(element.name);
    // Only enableBLOB and the two ping kinds get a suffix; a ping with an empty uid still ends in
    // a space.
    if (element.kind == ElementKind::EnableBlob)
        text.append(" ").append(blobModeText(element.blobMode));
    else if (element.kind == ElementKind::PingRequest || element.kind == ElementKind::PingReply)
        text.append(" ").append(element.uid);
    return text;
}

} // namespace ostrax::xml
