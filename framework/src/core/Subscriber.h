// A client as the bus sees it: where its events go, what it is interested in, and its
// BLOB modes. Two kinds: InProcessClient (a C client with callbacks and a delivery
// thread) and Sink (a plugged-in ClientSink). Everything here except post() is
// guarded by the bus mutex; post() is called with that mutex held.
#pragma once

#include "Event.h"

#include <ostrax/ostrax.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ostrax::core {

enum class DeviceKind { InProcess, Subprocess, Remote };

class Subscriber
{
public:
    virtual ~Subscriber() = default;

    // Bus mutex held: queue the event and return.
    virtual void post(const Event &event) = 0;

    // The record device callbacks receive as the requester.
    virtual ostrax_client *client() = 0;

    bool isInProcess() const { return m_inProcess; }
    bool isLocalDevicesOnly() const { return m_localDevicesOnly; }

    // Whether event goes to this client, given the kind of its device.
    bool accepts(const Event &event, DeviceKind kind) const;

    // Interest as INDI's getProperties gives it: an empty device means every device,
    // an empty name every property of the device. In-process clients want all.
    void addInterest(std::string device, std::string name);
    bool isInterested(const std::string &device, const std::string &name) const;
    bool isInterestedInDevice(const std::string &device) const;

    // The mode set for (device, name), else for the device, else NEVER.
    ostrax_blob_mode blobMode(const std::string &device, const std::string &name) const;
    void setBlobMode(const std::string &device, const std::string &name, ostrax_blob_mode mode);
    // Every property name (empty for device-wide) with a mode set on device.
    std::vector<std::string> blobModeNames(const std::string &device) const;

protected:
    Subscriber(bool inProcess, bool localDevicesOnly);

private:
    bool m_inProcess;
    bool m_localDevicesOnly;
    bool m_wantsAll;
    std::vector<std::pair<std::string, std::string>> m_interests;
    std::map<std::pair<std::string, std::string>, ostrax_blob_mode> m_blobModes;
};

} // namespace ostrax::core
