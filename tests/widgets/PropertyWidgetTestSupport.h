// Shared by the property widget tests: a view that holds widgets the way the property
// views do (through PropertyWidgetHost), and a controller that refreshes and clears
// widgets by name on the model's notifications, as the dashboard and the control panel
// do. The model runs against the real framework in this process.
#pragma once

#include "PropertyWidget.h"
#include "PropertyWidgetHost.h"

#include "EventJournal.h"
#include "OSTRAXController.h"

#include <QHash>
#include <QPointer>
#include <QWidget>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <vector>

// A 16-bit FITS image (BZERO 32768) of width x height pixels, each from pixel(x, y) in
// 0..65535, written card by card as a camera driver writes it.
inline QByteArray makeFitsImage(int width, int height, const std::function<double(int, int)> &pixel)
{
    QByteArray header;
    const auto card = [&header](const QByteArray &text) { header.append(text.leftJustified(80, ' ', true)); };
    card("SIMPLE  =                    T");
    card("BITPIX  =                   16");
    card("NAXIS   =                    2");
    card("NAXIS1  = " + QByteArray::number(width).rightJustified(20));
    card("NAXIS2  = " + QByteArray::number(height).rightJustified(20));
    card("BZERO   =                32768");
    card("BSCALE  =                    1");
    card("END");
    header.append(QByteArray((2880 - header.size() % 2880) % 2880, ' '));
    QByteArray data(qsizetype(width) * height * 2, '\0');
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double value = std::clamp(pixel(x, y), 0.0, 65535.0);
            const qint16 stored = qint16(int(std::lround(value)) - 32768);
            qToBigEndian(stored, data.data() + (qsizetype(y) * width + x) * 2);
        }
    }
    data.append(QByteArray((2880 - data.size() % 2880) % 2880, '\0'));
    return header + data;
}

// A star field: a sky gradient with a little noise and a few round stars.
inline QByteArray makeStarField(int width, int height, unsigned seed = 1)
{
    std::vector<std::array<double, 3>> stars; // x, y, peak
    unsigned state = seed;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return double(state >> 8) / double(1u << 24);
    };
    for (int i = 0; i < 40; ++i)
        stars.push_back({next() * width, next() * height, 2000 + 30000 * next() * next()});
    return makeFitsImage(width, height, [&](int x, int y) {
        double value = 1200 + 300.0 * y / height + 40 * next();
        for (const auto &star : stars) {
            const double dx = x - star[0], dy = y - star[1];
            value += star[2] * std::exp(-(dx * dx + dy * dy) / 3.0);
        }
        return value;
    });
}

// A view of widgets stacked one under the other; it counts its layouts.
class TestHost : public QWidget, public PropertyWidgetHost
{
public:
    explicit TestHost(widgets::HostKind kind = widgets::HostKind::ControlPanel, bool showButtons = true)
        : m_kind(kind), m_showButtons(showButtons)
    {
        resize(420, 800);
    }

    widgets::HostKind hostKind() const override { return m_kind; }
    bool isLocked() const override { return locked; }
    bool isShowingButtons() const override { return m_showButtons; }
    void addWidget(PropertyWidget *widget) override
    {
        widget->setParent(this);
        widget->show();
        widgetList.push_back(widget);
    }
    void removeWidget(PropertyWidget *widget) override
    {
        std::erase(widgetList, widget);
        widget->hide();
        widget->deleteLater();
    }
    void layoutWidgets() override
    {
        ++layouts;
        int y = 0;
        for (PropertyWidget *widget : widgetList) {
            if (!widget)
                continue;
            widget->move(0, y);
            y += int(widget->frameSizeF().height()) + 5;
        }
    }

    // A widget made for this view and added to it, not yet built.
    PropertyWidget *make(OSTRAX *model, const QString &name, PropertyWidgetHost *dashboard = nullptr)
    {
        auto *widget = new PropertyWidget(this, model, name, dashboard);
        addWidget(widget);
        return widget;
    }

    bool locked = false;
    int layouts = 0;
    std::vector<QPointer<PropertyWidget>> widgetList;

private:
    widgets::HostKind m_kind;
    bool m_showButtons;
};

// Refreshes every registered widget whose name is the property's, and clears it when
// the property is deleted; counts the notifications per widget name.
class WidgetRefresher : public OSTRAXController
{
public:
    static QString widgetName(const OSTRAX::PropertyPtr &property)
    {
        return property->name + QStringLiteral(" @ ") + property->device->name;
    }

    void propertyDefined(const OSTRAX::PropertyPtr &property) override { ++defined[widgetName(property)]; }
    void propertyChanged(const OSTRAX::PropertyPtr &property) override
    {
        const QString name = widgetName(property);
        for (const QPointer<PropertyWidget> &widget : widgets) {
            if (widget && widget->name == name && widget->property)
                widget->refreshValues(property);
        }
        ++changed[name];
    }
    void propertyDeleted(const OSTRAX::PropertyPtr &property) override
    {
        const QString name = widgetName(property);
        for (const QPointer<PropertyWidget> &widget : widgets) {
            if (widget && widget->name == name)
                widget->clearProperty();
        }
        ++deleted[name];
    }

    void messageReceived(const QString &text, LogColor color, bool speak) override
    {
        Q_UNUSED(speak);
        messages.append({text, color});
    }

    std::vector<QPointer<PropertyWidget>> widgets;
    QList<std::pair<QString, LogColor>> messages; // what the model logged, in order
    QHash<QString, int> defined;
    QHash<QString, int> changed;
    QHash<QString, int> deleted;
};

// The model of this test process, started once, with the refresher as its delegate.
class TestBus
{
public:
    OSTRAX *model()
    {
        if (!m_model) {
            dispatch::initMainQueue();
            m_model = new OSTRAX; // never deleted, like the application's
            refresher.setOstrax(m_model);
            m_model->start(false, false);
        }
        return m_model;
    }

    // The property once the model has told its definition; none after the timeout.
    OSTRAX::PropertyPtr waitForProperty(const QString &device, const QString &name, int timeout = 10000)
    {
        const QString key = name + QStringLiteral(" @ ") + device;
        const int before = refresher.defined.value(key);
        OSTRAX::PropertyPtr found;
        testsupport::processEventsUntil(
            [&] {
                const OSTRAX::DevicePtr d = model()->devices.value(device);
                found = d ? d->properties.value(name) : nullptr;
                return found && refresher.defined.value(key) >= std::max(before, 1);
            },
            timeout);
        return found;
    }

    // Waits until the widget name has had more than `count` change notifications.
    bool waitForChanges(const QString &widgetName, int count, int timeout = 10000)
    {
        return testsupport::processEventsUntil([&] { return refresher.changed.value(widgetName) > count; }, timeout);
    }

    WidgetRefresher refresher;

private:
    OSTRAX *m_model = nullptr;
};
