// BusyWindow.h: the application's main thread as busy as a window with pinned
// widgets makes it, for the benchmarks that put the real bus model in the way of
// driver traffic. A delegate of the model spends a fixed time in every notification,
// the way a property widget's refresh does (100 pinned widgets took 0.55-0.6 ms of
// main thread per update in the application), and reads the record it was told about
// as a widget would. Main thread only.
#pragma once

#include "OSTRAXController.h"

#include <QElapsedTimer>

#include <functional>

class BusyWindow : public OSTRAXController
{
public:
    explicit BusyWindow(int microsecondsPerNotification) : m_cost(qint64(microsecondsPerNotification) * 1000) {}

    void propertyDefined(const OSTRAX::PropertyPtr &property) override
    {
        ++defined;
        if (onDefined)
            onDefined(property);
        spin();
    }
    void propertyChanged(const OSTRAX::PropertyPtr &property) override
    {
        ++changed;
        if (onChanged)
            onChanged(property);
        spin();
    }

    long defined = 0;
    long changed = 0;
    std::function<void(const OSTRAX::PropertyPtr &)> onDefined;
    std::function<void(const OSTRAX::PropertyPtr &)> onChanged;

private:
    void spin() const
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.nsecsElapsed() < m_cost) {
        }
    }

    qint64 m_cost;
};
