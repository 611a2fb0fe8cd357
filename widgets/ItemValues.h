// The values a property widget shows, read live from the framework's records: item
// values, number formats and targets, the property's permission and switch rule. The
// framework writes scalars on its delivery thread just before it calls in, so they are
// read with relaxed atomic loads, as the model reads them. Nothing is cached. Main
// thread, while the property is defined.
#pragma once

#include "OSTRAX.h"

namespace widgets {

// The item's text value, read as UTF-8; empty when it has none.
QString textValue(const OSTRAX::Item &item);
double numberValue(const OSTRAX::Item &item);
// The value last asked for; the same as the value for devices that do not keep one.
double numberTarget(const OSTRAX::Item &item);
// The number's printf format, read as UTF-8.
QString numberFormat(const OSTRAX::Item &item);
// A format ending in "m" asks for sexagesimal text ("%010.6m").
bool isSexagesimalFormat(const QString &format);
bool switchValue(const OSTRAX::Item &item);
int32_t lightValue(const OSTRAX::Item &item);
// The BLOB's URL as the record holds it, read as UTF-8; empty when there is none.
QString blobUrl(const OSTRAX::Item &item);

int32_t permission(const OSTRAX::Property &property);
bool isReadOnly(const OSTRAX::Property &property);
int32_t switchRule(const OSTRAX::Property &property);

// A number item of the property under that name, or none (missing, or of another kind).
std::shared_ptr<OSTRAX::NumberItem> numberItem(const OSTRAX::Property &property, const QString &name);

} // namespace widgets
