// The four status images of property and light states, looked up by their names
// ("NSStatusAvailable", ...). The images are drawn once, on first use, as small discs.
// Any thread: they are QImages, which widgets turn into pixmaps or icons.
#pragma once

#include <QImage>
#include <QString>

#include <cstdint>

struct StatusImage
{
    QString name;
    QImage image;
};

// The image name for a property or light state: 1 ok "NSStatusAvailable", 2 busy
// "NSStatusPartiallyAvailable", 3 alert "NSStatusUnavailable", anything else
// "NSStatusNone".
QString statusImageName(int32_t state);

// The image of that name (an unknown name gives a null image), 16x16 points drawn at
// twice the resolution.
QImage statusImage(const QString &name);

// The status image of one light item's state.
StatusImage lightStateImage(int32_t state);
