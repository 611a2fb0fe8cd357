// The model root: its records, the shared instance, devices and the log.
#include "OSTRAX.h"

#include "MainThread.h"
#include "OSTRAXDelegate.h"
#include "SystemLog.h"

#include "Assert.h"

#include <cstdlib>

namespace {

std::atomic<OSTRAX *> sharedModel{nullptr};

// The framework's records are C structures; calloc gives them their size and the zero
// bytes every field that nobody fills must start with.
template <class Record>
Record *zeroFilledRecord()
{
    void *memory = std::calloc(1, sizeof(Record));
    Q_CHECK_PTR(memory);
    return static_cast<Record *>(memory);
}

} // namespace

OSTRAX::OSTRAX()
    : client(zeroFilledRecord<ostrax_client>()), device(zeroFilledRecord<ostrax_device>()),
      indiBrowser(NetServiceBrowser::create()), ostraxBrowser(NetServiceBrowser::create())
{
}

OSTRAX *OSTRAX::shared()
{
    return sharedModel.load(std::memory_order_acquire);
}

OSTRAX::DevicePtr OSTRAX::getOrCreateDevice(const QString &name)
{
    SOFT_ASSERT(platform::isMainThread(), {});
    DevicePtr &slot = devices[name];
    if (!slot)
        slot.reset(new Device(name));
    return slot;
}

void OSTRAX::log(const QString &text, std::optional<LogColor> color, bool speak)
{
    for (const QString &line : text.split(u'\n'))
        platform::writeSystemLog(line);
    runOnMainAsync([this, text, color, speak] { deliverMessage(text, color, speak); });
}

void OSTRAX::deliverMessage(const QString &text, std::optional<LogColor> color, bool speak)
{
    SOFT_ASSERT(platform::isMainThread(), return);
    const LogColor shown = color.value_or(LogColor::ControlText);
    fanOut([&](OSTRAXDelegate *delegate) { delegate->messageReceived(text, shown, speak); });
}

void OSTRAX::fanOut(const std::function<void(OSTRAXDelegate *)> &call)
{
    // A copy: a delegate registered during the fan-out hears the next event, not this one.
    const std::vector<OSTRAXDelegate *> list = delegates;
    for (OSTRAXDelegate *delegate : list)
        call(delegate);
}

void OSTRAX::setShared(OSTRAX *model)
{
    sharedModel.store(model, std::memory_order_release);
}
