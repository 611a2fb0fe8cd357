/*
 * Binds a controller to the model: setOstrax stores the model and appends the controller to its
 * delegates.
 */
#include "OSTRAXController.h"

#include "Assert.h"
#include "Dispatch.h"
#include "MainThread.h"

OSTRAXController::OSTRAXController(QObject *parent) : BaseController(parent) {}

void OSTRAXController::setOstrax(OSTRAX *model)
{
    SOFT_ASSERT(platform::isMainThread(), return);
    SOFT_ASSERT(model, return);
    _ostrax = model;
    model->delegates.push_back(this);
}
