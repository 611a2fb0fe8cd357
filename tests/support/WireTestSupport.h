// Reading what a server sent: the INDI elements in a captured stream, with their
// attributes, items and item texts, for tests that check exact wire values.
#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QXmlStreamReader>

#include <string>

namespace wiretest {

struct WireItem
{
    QString tag;
    QMap<QString, QString> attributes;
    QString text; // trimmed
};

struct WireElement
{
    QString tag;
    QMap<QString, QString> attributes;
    QList<WireItem> items;

    QString attribute(const QString &key) const { return attributes.value(key); }
    const WireItem *item(const QString &name) const
    {
        for (const WireItem &item : items) {
            if (item.attributes.value("name") == name)
                return &item;
        }
        return nullptr;
    }
};

// The complete top-level elements of stream, in order; a cut element at the end is
// left out.
inline QList<WireElement> parseStream(const std::string &stream)
{
    QList<WireElement> elements;
    QXmlStreamReader reader(QByteArray("<stream>") + QByteArray::fromStdString(stream) + "</stream>");
    int depth = 0;
    WireElement current;
    WireItem item;
    while (!reader.atEnd()) {
        QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            ++depth;
            QMap<QString, QString> attributes;
            for (const QXmlStreamAttribute &a : reader.attributes())
                attributes.insert(a.name().toString(), a.value().toString());
            if (depth == 2) {
                current = WireElement{reader.name().toString(), attributes, {}};
            } else if (depth == 3) {
                item = WireItem{reader.name().toString(), attributes, {}};
            }
        } else if (token == QXmlStreamReader::Characters && depth == 3) {
            item.text += reader.text();
        } else if (token == QXmlStreamReader::EndElement) {
            if (depth == 3) {
                item.text = item.text.trimmed();
                current.items.append(item);
            } else if (depth == 2) {
                elements.append(current);
            }
            --depth;
        }
    }
    return elements;
}

// Elements of one tag (and, when given, one property name).
inline QList<WireElement> elementsOf(const std::string &stream, const QString &tag, const QString &name = {})
{
    QList<WireElement> found;
    for (const WireElement &element : parseStream(stream)) {
        if (element.tag == tag && (name.isEmpty() || element.attribute("name") == name))
            found.append(element);
    }
    return found;
}

} // namespace wiretest
