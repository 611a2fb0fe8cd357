// Where the help pages are: the documentation site keeps one page per product and
// version, with anchors for its sections. The site's base address is the setting
// "helpBaseAddress", so a mirror or a local copy can stand in for it.
#pragma once

#include <QString>
#include <QUrl>

// The default of "helpBaseAddress".
QString defaultHelpBaseAddress();

// base, then (no separator) version, "/", the product name without "-" in lower case,
// ".html#" and the anchor. Invalid when the text does not parse as a URL.
QUrl helpPageAddress(const QString &base, const QString &version, const QString &product,
                     const QString &anchor);
