// Interest and BLOB-mode filtering of events per client.
#include "Subscriber.h"

#include <algorithm>

namespace ostrax::core {

Subscriber::Subscriber(bool inProcess, bool localDevicesOnly)
    : m_inProcess(inProcess), m_localDevicesOnly(localDevicesOnly), m_wantsAll(inProcess)
{
}

void Subscriber::addInterest(std::string device, std::string name)
{
    if (device.empty()) {
        m_wantsAll = true;
        return;
    }
    if (name.empty()) {
        // A whole-device interest covers the property-level ones already held.
        std::erase_if(m_interests, [&](const auto &interest) { return interest.first == device; });
    } else if (isInterested(device, name)) {
        return;
    }
    m_interests.emplace_back(std::move(device), std::move(name));
}

bool Subscriber::isInterested(const std::string &device, const std::string &name) const
{
    if (m_wantsAll)
        return true;
    return std::any_of(m_interests.begin(), m_interests.end(), [&](const auto &interest) {
        return interest.first == device && (interest.second.empty() || interest.second == name);
    });
}

bool Subscriber::isInterestedInDevice(const std::string &device) const
{
    if (m_wantsAll)
        return true;
    return std::any_of(m_interests.begin(), m_interests.end(),
                       [&](const auto &interest) { return interest.first == device; });
}

ostrax_blob_mode Subscriber::blobMode(const std::string &device, const std::string &name) const
{
    auto exact = m_blobModes.find({device, name});
    if (exact != m_blobModes.end())
        return exact->second;
    auto whole = m_blobModes.find({device, std::string()});
    if (whole != m_blobModes.end())
        return whole->second;
    return OSTRAX_BLOB_NEVER; // INDI's default: BLOBs only for those who ask
}

void Subscriber::setBlobMode(const std::string &device, const std::string &name, ostrax_blob_mode mode)
{
    if (name.empty()) {
        // A device-wide mode replaces the property-level ones, as enableBLOB without a
        // name does on an INDI server.
        std::erase_if(m_blobModes, [&](const auto &entry) { return entry.first.first == device; });
    }
    m_blobModes[{device, name}] = mode;
}

std::vector<std::string> Subscriber::blobModeNames(const std::string &device) const
{
    std::vector<std::string> names;
    for (const auto &entry : m_blobModes) {
        if (entry.first.first == device)
            names.push_back(entry.first.second);
    }
    return names;
}

bool Subscriber::accepts(const Event &event, DeviceKind kind) const
{
    if (event.kind == EventKind::Attach || event.kind == EventKind::Detach)
        return m_inProcess;
    if (m_localDevicesOnly && kind == DeviceKind::Remote)
        return false;
    const std::string name = event.property ? event.property->name : std::string();
    bool deviceWide = event.kind == EventKind::Message || name.empty();
    if (deviceWide ? !isInterestedInDevice(event.device) : !isInterested(event.device, name))
        return false;
    if (event.kind == EventKind::Delete)
        return true;
    bool isBlobUpdate = event.kind == EventKind::Update && event.property->type == OSTRAX_TYPE_BLOB;
    ostrax_blob_mode mode = blobMode(event.device, name);
    if (isBlobUpdate)
        return mode != OSTRAX_BLOB_NEVER;
    // "Only" is a wire mode: a connection that asked for it wants BLOBs and nothing
    // else of that device or property. In-process clients take it as ALSO.
    return m_inProcess || mode != OSTRAX_BLOB_ONLY;
}

} // namespace ostrax::core
