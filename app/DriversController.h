// DriversController: the driver table of the preferences sheet, one row per driver of
// the drivers list with a check box for "loaded". Opening the sheet copies each
// driver's state; ticking and unticking only changes that copy; confirming loads and
// unloads each driver whose box differs from its state. The table follows drivers
// registered later. Main thread, except the loading and unloading, which run on a
// background queue.
//
// The choices are kept by driver name, not by row: a driver registered while the sheet
// is open moves the rows behind it, and a choice must stay with its driver. A driver
// the user has not touched since the sheet opened (one registered meanwhile) shows its
// real state and is left as it is on confirmation.
#pragma once

#include "OSTRAXController.h"

#include <QMap>
#include <QPointer>

#include <atomic>

class QTableView;
class TableDataSource;

class DriversController : public OSTRAXController
{
    Q_OBJECT
public:
    explicit DriversController(QObject *parent = nullptr);

    // The loaded state the user chose, by driver name; no entry: not chosen.
    QMap<QString, bool> state;
    QPointer<QTableView> driversTableView;

    // The table's data source, made here and given to the table in awakeFromNib.
    TableDataSource *dataSource() const { return m_dataSource; }

    // ---- data source, main thread --------------------------------------------------------
    int numberOfRowsInTableView() const;
    // "driver_loaded": the row's choice, else the driver's state; any other column: the
    // description, " (", the version, ")". None for a row without a driver.
    QVariant tableViewObjectValue(const QString &columnIdentifier, int row) const;
    // "driver_loaded" only: a Boolean is the row's choice, anything else forgets it.
    void tableViewSetObjectValue(const QVariant &value, const QString &columnIdentifier, int row);

    void awakeFromNib() override;
    // Any thread: the table is reloaded on the main queue, once for all the drivers found
    // before that reload runs.
    void driverFound(const std::shared_ptr<OSTRAX::Driver> &driver) override;
    // Main thread: copies every driver's state and reloads.
    void loadPreferences() override;
    // Main thread: takes the choices as they are now and loads and unloads on a
    // background queue, in row order; returns at once. Each attempt logs its own
    // failure and updates the bus's DRIVERS list.
    void savePreferences() override;

private:
    // The driver shown in row, or null.
    std::shared_ptr<OSTRAX::Driver> driverAt(int row) const;
    void reloadData();

    TableDataSource *m_dataSource;
    // Any thread: a reload is queued and has not run yet.
    std::atomic<bool> m_reloadQueued{false};
};
