// Typed reads of the application's settings, each with the caller's own fallback.
// Nothing is cached: every call reads the store. Any thread.
#pragma once

#include <QColor>
#include <QString>
#include <QVariantList>

namespace platform {
class SettingsStore;
}

// The settings store every read and write goes to.
platform::SettingsStore &userDefaults();

// Booleans: a stored number is true when non-zero, a text by its leading characters
// ("YES", "true", "1" are true). Data, arrays and dictionaries give the fallback.
bool boolDefault(const QString &key, bool fallback);
// Integers: numbers cut toward zero, texts by their leading integer.
qint64 integerDefault(const QString &key, qint64 fallback);
// Doubles: numbers as they are, texts by their leading number.
double doubleDefault(const QString &key, double fallback);
// The stored array, else the fallback.
QVariantList arrayDefault(const QString &key, const QVariantList &fallback);
// A colour archived with archiveColor; anything else gives the fallback.
QColor colorDefault(const QString &key, const QColor &fallback);

// Settings with more than one reader, each read with the one fallback all its readers
// share, so a fresh installation behaves as its preferences show it.
// "enableBLOBTransfer": BLOB data (camera pictures) is delivered unless switched off.
bool enableBLOBTransferSetting();
// "hidePanels": floating panels hide while the application is inactive unless switched off.
bool hidePanelsSetting();

// The archive colours are stored as: a magic text and four doubles (red, green, blue,
// alpha, each 0..1). unarchiveColor returns an invalid colour for anything else.
QByteArray archiveColor(const QColor &color);
QColor unarchiveColor(const QByteArray &data);
