// OSTRAXDelegate: how the model tells the controllers about the bus. Registered
// delegates are called one after another in the order they were registered, and each
// is called even when an earlier one has handled the event.
#pragma once

#include "LogColor.h"
#include "OSTRAX.h"

class OSTRAXDelegate
{
public:
    virtual ~OSTRAXDelegate() = default;

    // Main thread: the client is attached (once, during start).
    virtual void clientAttached() = 0;
    // Main thread: a property was defined, changed or deleted. Notifications of one
    // property never overlap and arrive in the bus's order.
    virtual void propertyDefined(const OSTRAX::PropertyPtr &property) = 0;
    virtual void propertyChanged(const OSTRAX::PropertyPtr &property) = 0;
    virtual void propertyDeleted(const OSTRAX::PropertyPtr &property) = 0;
    // The drivers list found a driver; on the thread that registered it, not always
    // the main one.
    virtual void driverFound(const std::shared_ptr<OSTRAX::Driver> &driver) = 0;
    // The list of servers changed; not always on the main thread.
    virtual void serversChanged() = 0;
    // Framework thread: the life of the application's own device "Server". Nothing to
    // do by default.
    virtual void localDeviceAttached(ostrax_device *device) { Q_UNUSED(device); }
    virtual void localDeviceEnumerated(ostrax_device *device, ostrax_client *client, ostrax_property *property)
    {
        Q_UNUSED(device);
        Q_UNUSED(client);
        Q_UNUSED(property);
    }
    virtual void localDeviceChanged(ostrax_device *device, ostrax_client *client, ostrax_property *property)
    {
        Q_UNUSED(device);
        Q_UNUSED(client);
        Q_UNUSED(property);
    }
    virtual void localDeviceDetached(ostrax_device *device) { Q_UNUSED(device); }
    // Main thread: a logged text, its colour and whether it is to be spoken.
    virtual void messageReceived(const QString &text, LogColor color, bool speak) = 0;
};
