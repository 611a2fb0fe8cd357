#include "HelpPages.h"

#include "AppValues.h"

QString defaultHelpBaseAddress()
{
    // Encoded, so a folder with blanks or other characters still gives a valid address.
    return QUrl::fromLocalFile(mainBundle().resourcePath + QStringLiteral("/help/")).toString(QUrl::FullyEncoded);
}

QUrl helpPageAddress(const QString &base, const QString &version, const QString &product,
                     const QString &anchor)
{
    QString page = product;
    page.remove(u'-');
    const QString text = base + version + u'/' + page.toLower() + QStringLiteral(".html#") + anchor;
    const QUrl url(text, QUrl::StrictMode);
    // A URL needs at least a scheme; a bare word parses as a relative path.
    if (!url.isValid() || url.scheme().isEmpty())
        return {};
    return url;
}
