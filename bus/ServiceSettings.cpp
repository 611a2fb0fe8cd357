/*
 * Both settings read the user defaults anew at each call and fall back to a fixed value when the
 * stored value is missing or is not text.
 */
#include "ServiceSettings.h"

#include "AppValues.h"
#include "Defaults.h"
#include "SettingsStore.h"

namespace {

QString textSetting(const QString &key, const QString &fallback)
{
    const QVariant value = userDefaults().value(key);
    // A stored value of any other type, a number for instance, counts as unset and is not
    // converted.
    return value.typeId() == QMetaType::QString ? value.toString() : fallback;
}

} // namespace

QString serviceNameSetting()
{
    return textSetting(QStringLiteral("ostraxServiceName"), productName());
}

QString serviceTypeSetting()
{
    return textSetting(QStringLiteral("ostraxServiceType"), QStringLiteral("_ostrax._tcp"));
}
