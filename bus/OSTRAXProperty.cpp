// Properties and their items, made from the framework's records. Main thread.
#include "OSTRAX.h"

#include "RecordText.h"

namespace {

// The scalars of a record are written by the framework's delivery thread while the
// main thread may read them; both sides use relaxed atomic access.
template <class T>
T readScalar(const T &field)
{
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

// The property's type picks one class for every item; an unknown type gives null, and the
// constructor then keeps the item's name in itemNames but adds nothing to items.
OSTRAX::ItemPtr makeItem(int32_t type, ostrax_item *record)
{
    switch (type) {
    case OSTRAX_TYPE_TEXT:
        return std::make_shared<OSTRAX::TextItem>(record);
    case OSTRAX_TYPE_NUMBER:
        return std::make_shared<OSTRAX::NumberItem>(record);
    case OSTRAX_TYPE_SWITCH:
        return std::make_shared<OSTRAX::SwitchItem>(record);
    case OSTRAX_TYPE_LIGHT:
        return std::make_shared<OSTRAX::LightItem>(record);
    case OSTRAX_TYPE_BLOB:
        return std::make_shared<OSTRAX::BLOBItem>(record);
    default:
        return nullptr;
    }
}

} // namespace

OSTRAX::Property::Property(const DevicePtr &owner, ostrax_property *record)
    : device(owner),
      group(recordtext::field(record->group)),
      name(recordtext::field(record->name)),
      property(record)
{
    // Read once before the loop, so all items of the record get the same class even if the type
    // changes while they are built.
    const int32_t kind = type();
    for (int32_t i = 0; i < record->count; ++i) {
        ostrax_item *itemRecord = &record->items[i];
        const QString itemName = recordtext::field(itemRecord->name);
        // Appended before the item is made, so names of unsupported items and duplicates stay
        // listed. For names A, B, A, itemNames is [A, B, A] and items holds B and the third
        // record's A, since QMap::insert replaces an earlier value.
        itemNames.append(itemName);
        if (ItemPtr item = makeItem(kind, itemRecord))
            items.insert(itemName, std::move(item));
    }
    // The hints are absent when the record's field is empty or not valid UTF-8.
    hints = parseHints(recordtext::optionalField(record->hints));
}

StatusImage OSTRAX::Property::stateImage() const
{
    // The state is read from the record on each call, so the image follows the framework's latest
    // write.
    const QString imageName = statusImageName(state());
    return {imageName, statusImage(imageName)};
}

QString OSTRAX::Property::description() const
{
    return recordtext::field(property->label);
}

int32_t OSTRAX::Property::state() const
{
    return int32_t(readScalar(property->state));
}

int32_t OSTRAX::Property::type() const
{
    return int32_t(readScalar(property->type));
}

OSTRAX::Item::Item(ostrax_item *record)
    : name(recordtext::field(record->name)),
      hints(parseHints(recordtext::optionalField(record->hints))),
      item(record)
{
}

QString OSTRAX::Item::description() const
{
    return recordtext::field(item->label);
}

// proposedValue is a copy taken at construction; later writes to the record's switch value do not
// change it.
OSTRAX::SwitchItem::SwitchItem(ostrax_item *record) : Item(record), proposedValue(readScalar(record->sw.value))
{
}
