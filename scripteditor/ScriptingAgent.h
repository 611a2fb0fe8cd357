// The vocabulary of the bus's scripting agents, as the script editor uses it: a device
// whose name begins with "Scripting Agent" holds one text property per script
// ("AGENT_SCRIPTING_SCRIPT_..." with the items "NAME" and "SCRIPT", labelled with the
// script's name), an add property, and four switch properties whose items are named
// like the script properties (execute, delete, run on load, run on unload). The agent
// itself is a driver on the bus; these helpers only read what it publishes. Main thread
// (they read the model and the framework's records live).
#pragma once

#include "OSTRAX.h"

#include <QString>

#include <optional>

namespace scripteditor {

inline const QString kAgentPrefix = QStringLiteral("Scripting Agent");
inline const QString kAddScript = QStringLiteral("AGENT_SCRIPTING_ADD_SCRIPT");
inline const QString kScriptPrefix = QStringLiteral("AGENT_SCRIPTING_SCRIPT_");
inline const QString kExecuteScript = QStringLiteral("AGENT_SCRIPTING_EXECUTE_SCRIPT");
inline const QString kDeleteScript = QStringLiteral("AGENT_SCRIPTING_DELETE_SCRIPT");
inline const QString kOnLoadScript = QStringLiteral("AGENT_SCRIPTING_ON_LOAD_SCRIPT");
inline const QString kOnUnloadScript = QStringLiteral("AGENT_SCRIPTING_ON_UNLOAD_SCRIPT");
inline const QString kAgentDriver = QStringLiteral("ostrax_agent_scripting");
inline const QString kNameItem = QStringLiteral("NAME");
inline const QString kScriptItem = QStringLiteral("SCRIPT");

bool isAgentName(const QString &deviceName);
bool isScriptName(const QString &propertyName);
// The add entry and the two flag properties: listed or selectable, but not scripts
// that can be run, deleted or renamed.
bool isSpecialEntry(const QString &propertyName);

// The title of an agent's row: the program's name for the local agent, the server's
// name (its alias when it has one) for a remote one.
QString agentTitle(const OSTRAX::Device &device);

// The text of the property's "SCRIPT" item, read as UTF-8; empty when there is no such
// text item or its text is not UTF-8.
QString scriptText(const OSTRAX::Property &property);
// Whether the property has a "SCRIPT" text item at all.
bool hasScriptItem(const OSTRAX::Property &property);

// The value of the switch named scriptName in the device's flag property (kOnLoadScript
// or kOnUnloadScript); none when the property or the item is missing.
std::optional<bool> scriptFlag(const OSTRAX::Device &device, const QString &flagProperty, const QString &scriptName);

} // namespace scripteditor
