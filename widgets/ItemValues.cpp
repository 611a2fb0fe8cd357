/*
 * Reads single fields of the framework's item and property records at call time, with scalars
 * going through relaxed; nothing is kept between calls.
 */
#include "ItemValues.h"

#include "RecordText.h"

namespace widgets {

namespace {

template <class T>
T relaxed(const T &field)
{
    // GCC's generic __atomic_load copies the whole field without tearing, with relaxed order, so
    // it orders no other read.
    T value;
    __atomic_load(&field, &value, __ATOMIC_RELAXED);
    return value;
}

} // namespace

QString textValue(const OSTRAX::Item &item)
{
    return recordtext::optionalText(ostrax_get_text_item_value(item.item)).value_or(QString());
}

double numberValue(const OSTRAX::Item &item)
{
    return relaxed(item.item->number.value);
}

double numberTarget(const OSTRAX::Item &item)
{
    return relaxed(item.item->number.target);
}

QString numberFormat(const OSTRAX::Item &item)
{
    return recordtext::field(item.item->number.format);
}

bool isSexagesimalFormat(const QString &format)
{
    // Only the last character counts: "%010.6m" is sexagesimal, "%g" is not.
    return format.endsWith(u'm');
}

bool switchValue(const OSTRAX::Item &item)
{
    return relaxed(item.item->sw.value);
}

int32_t lightValue(const OSTRAX::Item &item)
{
    return int32_t(relaxed(item.item->light.value));
}

QString blobUrl(const OSTRAX::Item &item)
{
    return recordtext::field(item.item->blob.url);
}

int32_t permission(const OSTRAX::Property &property)
{
    return int32_t(relaxed(property.property->perm));
}

bool isReadOnly(const OSTRAX::Property &property)
{
    return permission(property) == OSTRAX_PERM_RO;
}

int32_t switchRule(const OSTRAX::Property &property)
{
    return int32_t(relaxed(property.property->rule));
}

std::shared_ptr<OSTRAX::NumberItem> numberItem(const OSTRAX::Property &property, const QString &name)
{
    // value() gives an empty pointer for a missing name, and the cast gives an empty one for an
    // item of another kind.
    return std::dynamic_pointer_cast<OSTRAX::NumberItem>(property.items.value(name));
}

} // namespace widgets
