// The application's own bus device "Server": INFO describes the application, DRIVERS
// holds one switch per driver, through which any client (this application, or a remote
// one through the local server) switches drivers on and off.
//
// DESIGN
// - The framework calls the device's callbacks on the device's own thread; loads and
//   unloads run there too (they may take seconds), or on whichever thread the driver
//   table or the drivers list uses.
// - serverDeviceMutex guards the two property records and the values in DRIVERS, which
//   a change on the device's thread and a load elsewhere write at the same time. It is
//   never held while a driver loads or a delegate is told.
#include "OSTRAX.h"

#include "AppValues.h"
#include "OSTRAXDelegate.h"
#include "RecordText.h"
#include "ServiceSettings.h"

#include <cstring>
#include <vector>

namespace {

constexpr char kDeviceName[] = "Server";

// Runs a callback's body; nothing may be thrown back into the framework's C code.
template <class Body>
ostrax_result callbackBody(Body body) noexcept
{
    try {
        body();
    } catch (...) {
        qWarning("OSTRAX: a callback of the own device failed");
    }
    return OSTRAX_OK;
}

// A text item whose value is printed as an argument, so a "%" in it stays as it is.
void initTextItem(ostrax_item *item, const char *name, const char *label, const QString &value)
{
    const QByteArray text = value.toUtf8();
    ostrax_init_text_item(item, name, label, "%s", text.constData());
}

} // namespace

void OSTRAX::fillServerDevice()
{
    std::strncpy(device->name, kDeviceName, sizeof device->name - 1);
    device->is_remote = false;
    device->last_result = OSTRAX_OK;
    device->version = OSTRAX_VERSION;
    device->access_token = 0;
    device->attach = &OSTRAX::serverAttach;
    device->enumerate_properties = &OSTRAX::serverEnumerate;
    device->change_property = &OSTRAX::serverChange;
    device->enable_blob = nullptr;
    device->detach = &OSTRAX::serverDetach;
}

ostrax_result OSTRAX::serverAttach(ostrax_device *ownDevice)
{
    return callbackBody([&] {
        OSTRAX *model = shared();
        if (!model || !ownDevice)
            return;
        // Values of this moment; INFO is not updated later.
        ostrax_property *info = ostrax_init_text_property(kDeviceName, "INFO", "Main", "Device info", OSTRAX_STATE_OK,
                                                          OSTRAX_PERM_RO, 5);
        if (info) {
            initTextItem(&info->items[0], "DEVICE_NAME", "Device name", productName());
            initTextItem(&info->items[1], "DEVICE_VERSION", "Device version", appVersion() + u'_' + appBuild());
            initTextItem(&info->items[2], "DEVICE_INTERFACE", "Interface", QStringLiteral("0"));
            initTextItem(&info->items[3], "VERSION", "OSTRAX version",
                         QStringLiteral("%1.%2-%3").arg(OSTRAX_VERSION_MAJOR).arg(OSTRAX_VERSION_MINOR).arg(OSTRAX_BUILD));
            initTextItem(&info->items[4], "SERVICE", "OSTRAX service", serviceNameSetting());
        } else {
            qWarning("OSTRAX: the framework made no INFO property; the own device goes without it");
        }

        std::vector<std::shared_ptr<Driver>> registered;
        {
            std::lock_guard lock(model->driversMutex);
            for (const std::shared_ptr<Driver> &driver : std::as_const(model->drivers))
                registered.push_back(driver);
        }
        ostrax_property *switches = ostrax_init_switch_property(kDeviceName, "DRIVERS", "Main", "Drivers",
                                                                OSTRAX_STATE_OK, OSTRAX_PERM_RW,
                                                                OSTRAX_RULE_ANY_OF_MANY, int32_t(registered.size()));
        if (switches) {
            for (size_t i = 0; i < registered.size(); ++i) {
                const QByteArray name = registered[i]->name.toUtf8();
                const QByteArray label = registered[i]->label.toUtf8();
                ostrax_init_switch_item(&switches->items[i], name.constData(), label.constData(),
                                        registered[i]->state);
            }
            ostrax_property_sort_items(switches, OSTRAX_SORT_BY_LABEL);
        } else {
            qWarning("OSTRAX: the framework made no DRIVERS property; drivers are switched from here only");
        }
        {
            std::lock_guard lock(model->serverDeviceMutex);
            model->infoProperty = info;
            model->driversProperty = switches;
        }
        model->fanOut([&](OSTRAXDelegate *delegate) { delegate->localDeviceAttached(ownDevice); });
        serverEnumerate(ownDevice, nullptr, nullptr);
    });
}

ostrax_result OSTRAX::serverEnumerate(ostrax_device *ownDevice, ostrax_client *client, ostrax_property *property)
{
    return callbackBody([&] {
        OSTRAX *model = shared();
        if (!model || !ownDevice)
            return;
        {
            std::lock_guard lock(model->serverDeviceMutex);
            // A request for nothing in particular matches both.
            if (model->infoProperty && ostrax_property_match(model->infoProperty, property))
                ostrax_define_property(ownDevice, model->infoProperty, nullptr);
            if (model->driversProperty && ostrax_property_match(model->driversProperty, property))
                ostrax_define_property(ownDevice, model->driversProperty, nullptr);
        }
        model->fanOut([&](OSTRAXDelegate *delegate) { delegate->localDeviceEnumerated(ownDevice, client, property); });
    });
}

ostrax_result OSTRAX::serverChange(ostrax_device *ownDevice, ostrax_client *client, ostrax_property *property)
{
    return callbackBody([&] {
        OSTRAX *model = shared();
        if (!model || !ownDevice || !property)
            return;
        // What each switch asks for, taken under the lock; the loads run without it.
        std::vector<std::pair<std::shared_ptr<Driver>, bool>> wanted;
        bool changed = false;
        {
            std::lock_guard lock(model->serverDeviceMutex);
            ostrax_property *switches = model->driversProperty;
            if (switches && ostrax_property_match(switches, property)) {
                changed = true;
                ostrax_property_copy_values(switches, property, false);
                for (int32_t i = 0; i < switches->count; ++i) {
                    const ostrax_item &item = switches->items[i];
                    if (std::shared_ptr<Driver> driver = model->driverNamed(recordtext::field(item.name)))
                        wanted.emplace_back(std::move(driver), item.sw.value);
                }
            }
        }
        for (const auto &[driver, on] : wanted) {
            if (on && !driver->state)
                model->loadDriver(driver);
            else if (!on && driver->state)
                model->unloadDriver(driver);
        }
        if (changed) {
            std::lock_guard lock(model->serverDeviceMutex);
            if (model->driversProperty)
                ostrax_update_property(ownDevice, model->driversProperty, nullptr);
        }
        model->fanOut([&](OSTRAXDelegate *delegate) { delegate->localDeviceChanged(ownDevice, client, property); });
    });
}

ostrax_result OSTRAX::serverDetach(ostrax_device *ownDevice)
{
    return callbackBody([&] {
        OSTRAX *model = shared();
        if (!model || !ownDevice)
            return;
        model->fanOut([&](OSTRAXDelegate *delegate) { delegate->localDeviceDetached(ownDevice); });
        std::lock_guard lock(model->serverDeviceMutex);
        ostrax_release_property(model->infoProperty);
        ostrax_release_property(model->driversProperty);
        model->infoProperty = nullptr;
        model->driversProperty = nullptr;
    });
}

void OSTRAX::bringDriversInLine()
{
    OSTRAX *model = shared();
    if (!model)
        return;
    {
        std::lock_guard lock(model->serverDeviceMutex);
        ostrax_property *switches = model->driversProperty;
        if (!switches)
            return;
        for (int32_t i = 0; i < switches->count; ++i) {
            ostrax_item &item = switches->items[i];
            if (const std::shared_ptr<Driver> driver = model->driverNamed(recordtext::field(item.name)))
                ostrax_set_switch(switches, &item, driver->state);
        }
    }
    runInBackground([model] {
        std::lock_guard lock(model->serverDeviceMutex);
        if (model->driversProperty)
            ostrax_update_property(model->device, model->driversProperty, nullptr);
    });
}
