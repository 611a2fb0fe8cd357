// Where the help pages are: the user guide installed with the program, one folder per
// version under the resources' "help" folder, one page per product, with anchors for
// its sections. The setting "helpBaseAddress" can point elsewhere (a web copy, say).
#pragma once

#include <QString>
#include <QUrl>

// The default of "helpBaseAddress": the installed guide's folder as a file:// address,
// ending in "/".
QString defaultHelpBaseAddress();

// base, then (no separator) version, "/", the product name without "-" in lower case,
// ".html#" and the anchor. Invalid when the text does not parse as a URL.
QUrl helpPageAddress(const QString &base, const QString &version, const QString &product,
                     const QString &anchor);
