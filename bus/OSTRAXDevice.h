// OSTRAX::Device and OSTRAX::Group: one device of the bus and one group of its
// properties. Main thread only. Included by OSTRAX.h.
#pragma once

// One bus device. A remote device's name is "<device> @ <server>".
class OSTRAX::Device : public std::enable_shared_from_this<OSTRAX::Device>
{
public:
    QString name;
    QMap<QString, PropertyPtr> properties; // keyed by property name
    QMap<QString, GroupPtr> groups;        // keyed by group name
    bool connected = false;
    bool disconnected = true;
    bool busyAgent = false;
    std::weak_ptr<Property> connectionProperty; // "CONNECTION", once defined; weak, so a
                                                // deleted device is not kept by its own property
    bool isControlling = false;
    bool isControlled = false;

    // The display name of the server part: the alias of that server when one is set,
    // else the server part itself; a name without "@" is returned unchanged.
    QString serverName() const;
    // The name with its server part replaced by serverName.
    QString description() const;

    // The property of the record's name, or a new one made from the record and filed
    // under its name and in its group. Only a new "CONNECTION" becomes
    // connectionProperty.
    PropertyPtr getOrCreateProperty(ostrax_property *record);

private:
    friend class OSTRAX;
    explicit Device(const QString &deviceName) : name(deviceName) {}
    // Files property under its name and group, replacing whatever held the name.
    void file(const PropertyPtr &property);
};

// The properties of one group of a device; the device owns them, the group only lists them.
class OSTRAX::Group
{
public:
    QString name;
    QMap<QString, PropertyPtr> properties; // keyed by property name

    QString description() const { return name; }

private:
    friend class OSTRAX::Device;
    explicit Group(const QString &groupName) : name(groupName) {}
};
