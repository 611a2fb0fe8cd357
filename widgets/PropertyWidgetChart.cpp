// PropertyWidget: the all-sky chart of a writable "MOUNT_EQUATORIAL_COORDINATES". The
// chart shows the mount's place among the stars from the mount's own site, follows it
// while it slews, and turns a picked or searched object into the RA and DEC targets,
// which Set then sends to the mount.
//
// The chart block (frames y-up, in the content view): the selected object's name
// (7, 27, 377, 20), the chart of 1024 x 1024 points in a scroll area (7, 55, 377, 290),
// "+", "-", "Pos", "Sel" and the search field along the bottom. The chart gets its
// zoom, rotation and first position 0.1 s after it is built, once the build that made
// it has finished. Main thread.
#include "PropertyWidget.h"

#include "ElidedLabel.h"
#include "ItemValues.h"
#include "MapView.h"

#include "Defaults.h"
#include "Dispatch.h"
#include "Sexagesimal.h"

#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>

#include <cmath>

using namespace widgets;

namespace {

constexpr int kSmallSystemFontPixels = 11;

const QString kGeographic = QStringLiteral("GEOGRAPHIC_COORDINATES");
const QString kHorizontal = QStringLiteral("MOUNT_HORIZONTAL_COORDINATES");

// The device's property of that name, when it has one.
OSTRAX::PropertyPtr deviceProperty(const OSTRAX::Property &p, const QString &name)
{
    return p.device ? p.device->properties.value(name) : nullptr;
}

} // namespace

void PropertyWidget::buildChartBlock()
{
    auto *label = new ElidedLabel(QStringLiteral("No selection"));
    QFont small = font();
    small.setPixelSize(kSmallSystemFontPixels);
    label->setFont(small);
    contentView()->setChildFrame(label, QRectF(7, 27, 377, 20));
    entryNameLabel = label;

    auto *scroll = new QScrollArea;
    scroll->setWidgetResizable(false);
    auto *chart = new MapView(QRectF(0, 0, 1024, 1024));
    scroll->setWidget(chart);
    contentView()->setChildFrame(scroll, QRectF(7, 55, 377, 290));
    chart->delegate = this;
    mapView = chart;

    addPushButton(QStringLiteral("+"), QRectF(5, 5, 25, 20), &PropertyWidget::zoomInAction);
    addPushButton(QStringLiteral("-"), QRectF(35, 5, 25, 20), &PropertyWidget::zoomOutAction);
    addPushButton(QStringLiteral("Pos"), QRectF(65, 5, 50, 20), &PropertyWidget::centerPositionAction);
    addPushButton(QStringLiteral("Sel"), QRectF(120, 5, 50, 20), &PropertyWidget::centerSelectionAction);

    QLineEdit *search = addLineEdit(QRectF(175, 5, 100, 20));
    search->setClearButtonEnabled(true);
    search->setPlaceholderText(QStringLiteral("Search"));
    // The whole text goes at once, on Return.
    connect(search, &QLineEdit::returnPressed, chart, [chart, search] { chart->searchAction(search); });
    chart->objectSearch = search;

    // The chart's start waits until this build is over and the widget holds its property.
    QPointer<PropertyWidget> self(this);
    runAfter(0.1, [self] {
        runOnMainAsync([self] {
            if (!self || !self->mapView || !self->property)
                return;
            self->mapView->setZoom(doubleDefault(QStringLiteral("zoom"), 10));
            self->mapView->setRotation(doubleDefault(QStringLiteral("rotation"), 0));
            self->updateChartPosition(*self->property);
        });
    });
}

void PropertyWidget::updateChartPosition(const OSTRAX::Property &p)
{
    const auto raItem = numberItem(p, QStringLiteral("RA"));
    const auto decItem = numberItem(p, QStringLiteral("DEC"));
    if (!raItem || !decItem)
        return;
    const MapEntryPtr entry = MapEntry::initWithCoordinates(numberValue(*raItem), numberValue(*decItem));

    if (const OSTRAX::PropertyPtr site = deviceProperty(p, kGeographic)) {
        const auto latitude = numberItem(*site, QStringLiteral("LATITUDE"));
        const auto longitude = numberItem(*site, QStringLiteral("LONGITUDE"));
        const auto elevation = numberItem(*site, QStringLiteral("ELEVATION"));
        if (latitude && longitude) {
            const double lat = numberValue(*latitude), lon = numberValue(*longitude);
            const double elev = elevation ? numberValue(*elevation) : 0;
            if (mapView)
                mapView->updateLocation(lat, lon, elev);
            entry->updateStar(lat, lon, elev);
        }
    }
    // The mount's own altitude and azimuth, where it reports them, are what it knows.
    if (const OSTRAX::PropertyPtr horizontal = deviceProperty(p, kHorizontal)) {
        const auto alt = numberItem(*horizontal, QStringLiteral("ALT"));
        const auto az = numberItem(*horizontal, QStringLiteral("AZ"));
        if (alt && az) {
            entry->alt = numberValue(*alt);
            entry->az = numberValue(*az);
        }
    }
    if (!mapView)
        return;
    mapView->setPosition(entry);
    mapView->overlay->redraw();
    // A place that is no place is drawn nowhere and not scrolled to; the view stays.
    if (!std::isfinite(entry->alt) || !std::isfinite(entry->az))
        return;
    // While the mount moves the chart follows it; once it stands, the user's view stays.
    if (p.state() == OSTRAX_STATE_BUSY || !mapView->center())
        mapView->setCenter(entry);
}

void PropertyWidget::zoomChart(double step)
{
    if (!mapView)
        return;
    mapView->setZoom(std::log2(mapView->frameWidth()) + step);
}

void PropertyWidget::centerPositionAction()
{
    if (!mapView)
        return;
    mapView->setCenter(mapView->position());
}

void PropertyWidget::centerSelectionAction()
{
    if (!mapView)
        return;
    mapView->setCenter(mapView->selection());
}

void PropertyWidget::selectedWithEntry(const MapEntryPtr &entry)
{
    if (!entry) {
        if (entryNameLabel)
            entryNameLabel->setText(QString());
        return;
    }
    if (entryNameLabel)
        entryNameLabel->setText(entry->name ? *entry->name : QStringLiteral("HIP") + QString::number(entry->id));
    // The apparent place of date, which is what the mount points at.
    const std::pair<QString, double> places[] = {{QStringLiteral("RA"), entry->ra},
                                                 {QStringLiteral("DEC"), entry->dec}};
    for (const auto &[itemName, value] : places)
        setPendingTarget(itemName, formatSexagesimal(value, QStringLiteral(":"), QStringLiteral(":")));
}

void PropertyWidget::addHistoryWithEntry(const MapEntryPtr &entry)
{
    Q_UNUSED(entry);
}
