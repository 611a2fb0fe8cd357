/*
 * Answers questions about scripting agents from device names, property names and the records a
 * device holds: whether a name belongs to an agent or a script, what title an agent's row gets,
 * and what script text and flag switches a property or device carries. The text and flag readers
 * look the item up in the property's item map and cast it to the kind they expect. A missing item
 * and an item of another kind therefore both come back as empty or none.
 */
#include "ScriptingAgent.h"

#include "AppValues.h"
#include "RecordText.h"

namespace scripteditor {

// A prefix test, so a device named with exactly the prefix counts as an agent too.
bool isAgentName(const QString &deviceName)
{
    return deviceName.startsWith(kAgentPrefix);
}

bool isScriptName(const QString &propertyName)
{
    return propertyName.startsWith(kScriptPrefix);
}

bool isSpecialEntry(const QString &propertyName)
{
    return propertyName == kAddScript || propertyName == kOnLoadScript || propertyName == kOnUnloadScript;
}

QString agentTitle(const OSTRAX::Device &device)
{
    // The agents of the family's other programs keep their programs' names even when
    // their server has an alias.
    static const QHash<QString, QString> known = {
        {QStringLiteral("Scripting Agent @ Skyplate"), QStringLiteral("Skyplate")},
        {QStringLiteral("Scripting Agent @ Skyshutter"), QStringLiteral("Skyshutter")},
        {QStringLiteral("Scripting Agent @ Skymount"), QStringLiteral("Skymount")},
        {QStringLiteral("Scripting Agent @ Skytrack"), QStringLiteral("Skytrack")},
        {QStringLiteral("Scripting Agent @ OSTRAX-Dashboard"), QStringLiteral("OSTRAX Dashboard")},
    };
    // The bare prefix with no suffix is this program's own agent.
    if (device.name == kAgentPrefix)
        return productName();
    const auto found = known.constFind(device.name);
    return found != known.cend() ? *found : device.serverName();
}

namespace {

// Null both when the item is missing and when it is not a text item.
std::shared_ptr<OSTRAX::TextItem> scriptItem(const OSTRAX::Property &property)
{
    return std::dynamic_pointer_cast<OSTRAX::TextItem>(property.items.value(kScriptItem));
}

} // namespace

bool hasScriptItem(const OSTRAX::Property &property)
{
    return scriptItem(property) != nullptr;
}

QString scriptText(const OSTRAX::Property &property)
{
    const std::shared_ptr<OSTRAX::TextItem> item = scriptItem(property);
    if (!item)
        return {};
    return recordtext::optionalText(ostrax_get_text_item_value(item->item)).value_or(QString());
}

std::optional<bool> scriptFlag(const OSTRAX::Device &device, const QString &flagProperty, const QString &scriptName)
{
    const OSTRAX::PropertyPtr flags = device.properties.value(flagProperty);
    if (!flags)
        return std::nullopt;
    const auto item = std::dynamic_pointer_cast<OSTRAX::SwitchItem>(flags->items.value(scriptName));
    if (!item)
        return std::nullopt;
    // Written by the framework's delivery thread just before it calls in.
    bool value = false;
    __atomic_load(&item->item->sw.value, &value, __ATOMIC_RELAXED);
    return value;
}

} // namespace scripteditor
