// Devices and groups of the bus model. Main thread.
#include "OSTRAX.h"

#include "AppValues.h"
#include "RecordText.h"

QString OSTRAX::Device::serverName() const
{
    const qsizetype at = name.indexOf(u'@');
    if (at < 0)
        return name;
    // "<device> @ <server>": the server part starts behind the "@" and its blank.
    const QString server = name.mid(at + 2);
    return serverAliases().value(server, server);
}

QString OSTRAX::Device::description() const
{
    const qsizetype at = name.indexOf(u'@');
    if (at < 0)
        return name;
    // Cutting at at - 1 drops the blank before "@"; "CCD @ obs" becomes "CCD @ " plus the server's
    // display name.
    return name.left(std::max<qsizetype>(at - 1, 0)) + QStringLiteral(" @ ") + serverName();
}

OSTRAX::PropertyPtr OSTRAX::Device::getOrCreateProperty(ostrax_property *record)
{
    const QString propertyName = recordtext::field(record->name);
    // A property already filed under this name is returned as it is, even when the record passed
    // in differs.
    if (PropertyPtr existing = properties.value(propertyName))
        return existing;
    PropertyPtr property(new Property(shared_from_this(), record));
    file(property);
    return property;
}

void OSTRAX::Device::file(const PropertyPtr &property)
{
    properties.insert(property->name, property);
    // operator[] inserts a null slot for a group name seen for the first time, which is then
    // filled.
    GroupPtr &group = groups[property->group];
    if (!group)
        group.reset(new Group(property->group));
    group->properties.insert(property->name, property);
    if (property->name == u"CONNECTION")
        connectionProperty = property;
}
