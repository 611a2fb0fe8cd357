// OSTRAXController: a controller bound to the model. Setting its `ostrax` outlet
// registers it as one of the model's delegates; every event it does not override is
// ignored. Lives on the main thread.
#pragma once

#include "BaseController.h"
#include "OSTRAXDelegate.h"

class OSTRAXController : public BaseController, public OSTRAXDelegate
{
    Q_OBJECT
public:
    explicit OSTRAXController(QObject *parent = nullptr);

    // The model; null until the outlet is set.
    OSTRAX *ostrax() const { return _ostrax; }
    // Main thread. Stores the model and appends this controller to its delegates. Each
    // call appends once more, so a controller set twice hears every event twice; the
    // composition root sets each outlet once.
    void setOstrax(OSTRAX *model);

    void clientAttached() override {}
    void propertyDefined(const OSTRAX::PropertyPtr &) override {}
    void propertyChanged(const OSTRAX::PropertyPtr &) override {}
    void propertyDeleted(const OSTRAX::PropertyPtr &) override {}
    void driverFound(const std::shared_ptr<OSTRAX::Driver> &) override {}
    void messageReceived(const QString &, LogColor, bool) override {}
    void serversChanged() override {}

protected:
    OSTRAX *_ostrax = nullptr;
};
