/*
 * Reads each setting from the one SettingsStore and converts whatever type it was stored as into
 * the type the caller asks for. An absent key or an unconvertible type gives the caller's
 * fallback. Numbers and booleans convert into each other, and texts go through textreading's
 * leading-character parsers. Colours are stored as a QDataStream archive that archiveColor writes
 * and unarchiveColor checks field by field before using it.
 */
#include "Defaults.h"

#include "SettingsStore.h"
#include "TextReading.h"

#include <QDataStream>
#include <QIODevice>

#include <cmath>
#include <limits>

namespace {

const QByteArray kColorMagic = QByteArrayLiteral("OSTRAXColor1");

// Bool counts as a number, so integerDefault turns true into 1 and doubleDefault turns it into
// 1.0.
bool isNumber(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Bool:
        return true;
    default:
        return false;
    }
}

// Clamps instead of casting directly, because converting a double outside qint64's range is
// undefined, and NaN gives 0. For example, 3.9 gives 3, -3.9 gives -3 and 1e19 gives the qint64
// maximum.
qint64 truncatedInteger(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= 9.2233720368547758e18)
        return std::numeric_limits<qint64>::max();
    if (value <= -9.2233720368547758e18)
        return std::numeric_limits<qint64>::min();
    return qint64(std::trunc(value));
}

} // namespace

platform::SettingsStore &userDefaults()
{
    return platform::SettingsStore::instance();
}

bool enableBLOBTransferSetting()
{
    return boolDefault(QStringLiteral("enableBLOBTransfer"), true);
}

bool hidePanelsSetting()
{
    return boolDefault(QStringLiteral("hidePanels"), true);
}

bool boolDefault(const QString &key, bool fallback)
{
    const QVariant value = userDefaults().value(key);
    // An invalid QVariant means the key was never stored.
    if (!value.isValid())
        return fallback;
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    if (isNumber(value))
        return value.toDouble() != 0.0;
    if (value.typeId() == QMetaType::QString)
        return textreading::booleanReading(value.toString());
    return fallback;
}

qint64 integerDefault(const QString &key, qint64 fallback)
{
    const QVariant value = userDefaults().value(key);
    if (!value.isValid())
        return fallback;
    // Floating values are checked before the general number case, so they are truncated and
    // clamped here rather than converted by QVariant::toLongLong.
    if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float)
        return truncatedInteger(value.toDouble());
    if (isNumber(value))
        return value.toLongLong();
    if (value.typeId() == QMetaType::QString)
        return textreading::leadingInteger(value.toString());
    return fallback;
}

double doubleDefault(const QString &key, double fallback)
{
    const QVariant value = userDefaults().value(key);
    if (!value.isValid())
        return fallback;
    if (isNumber(value))
        return value.toDouble();
    if (value.typeId() == QMetaType::QString)
        return textreading::leadingDouble(value.toString());
    return fallback;
}

QVariantList arrayDefault(const QString &key, const QVariantList &fallback)
{
    const QVariant value = userDefaults().value(key);
    // A QStringList is accepted too and becomes a list of string variants.
    if (value.typeId() == QMetaType::QVariantList || value.typeId() == QMetaType::QStringList)
        return value.toList();
    return fallback;
}

QColor colorDefault(const QString &key, const QColor &fallback)
{
    const QVariant value = userDefaults().value(key);
    if (value.typeId() != QMetaType::QByteArray)
        return fallback;
    // Bytes that are not such an archive come back as an invalid colour, so the fallback is used.
    const QColor color = unarchiveColor(value.toByteArray());
    return color.isValid() ? color : fallback;
}

QByteArray archiveColor(const QColor &color)
{
    QByteArray data;
    QDataStream stream(&data, QIODevice::WriteOnly);
    // The stream version is fixed on both sides so unarchiveColor reads the doubles as they were
    // written. Converting to RGB first stores HSV or CMYK colours as red, green and blue.
    stream.setVersion(QDataStream::Qt_6_0);
    const QColor rgb = color.toRgb();
    stream << kColorMagic << rgb.redF() << rgb.greenF() << rgb.blueF() << rgb.alphaF();
    return data;
}

QColor unarchiveColor(const QByteArray &data)
{
    QDataStream stream(data);
    stream.setVersion(QDataStream::Qt_6_0);
    QByteArray magic;
    stream >> magic;
    if (stream.status() != QDataStream::Ok || magic != kColorMagic)
        return {};
    double red = 0, green = 0, blue = 0, alpha = 0;
    stream >> red >> green >> blue >> alpha;
    if (stream.status() != QDataStream::Ok)
        return {};
    // NaN fails both comparisons, so a damaged archive cannot yield a colour.
    const auto inRange = [](double v) { return v >= 0.0 && v <= 1.0; };
    if (!inRange(red) || !inRange(green) || !inRange(blue) || !inRange(alpha))
        return {};
    return QColor::fromRgbF(float(red), float(green), float(blue), float(alpha));
}
