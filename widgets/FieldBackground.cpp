/*
 * Sets a field's base colour for one of four backgrounds and records which one in a dynamic
 * property. Later questions read that number, not the colour. setFieldBackground writes both the
 * colour and the property. fieldBackground reads the property back and falls back to Text, and
 * isPendingEdit builds on that.
 */
#include "FieldBackground.h"

#include <QApplication>
#include <QPalette>
#include <QVariant>
#include <QWidget>

namespace widgets {

namespace {

constexpr const char *kBackgroundProperty = "bg";

QColor colorFor(const QWidget *field, Bg background)
{
    switch (background) {
    case Bg::Orange:
        return orangeColor();
    case Bg::Red:
        return invalidColor();
    case Bg::Clear:
        return QColor(Qt::transparent);
    case Bg::Text:
        break;
    }
    // Bg::Text takes Base from the application palette for this field's class, not from the
    // field's own palette, which may still hold orange or red from an earlier edit.
    return QApplication::palette(field).color(QPalette::Base);
}

} // namespace

QColor orangeColor()
{
    return QColor::fromRgbF(1.0f, 0.5f, 0.0f);
}

QColor invalidColor()
{
    return QColor::fromRgbF(1.0f, 0.35f, 0.35f);
}

void setFieldBackground(QWidget *field, Bg background)
{
    if (!field)
        return;
    // A new field is built with the background it already has: setting a palette costs
    // its resolution and a change event.
    const QColor color = colorFor(field, background);
    if (field->palette().color(QPalette::Base) != color) {
        QPalette palette = field->palette();
        palette.setColor(QPalette::Base, color);
        field->setPalette(palette);
    }
    field->setProperty(kBackgroundProperty, int(background));
}

Bg fieldBackground(const QWidget *field)
{
    if (!field)
        return Bg::Text;
    bool ok = false;
    const int value = field->property(kBackgroundProperty).toInt(&ok);
    // A missing property, or a number outside Text..Red, counts as Text.
    if (!ok || value < int(Bg::Text) || value > int(Bg::Red))
        return Bg::Text;
    return Bg(value);
}

bool isPendingEdit(const QWidget *field)
{
    const Bg background = fieldBackground(field);
    return background == Bg::Orange || background == Bg::Red;
}

} // namespace widgets
