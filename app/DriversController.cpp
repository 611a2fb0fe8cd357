/*
 * Backs the sheet's driver table with a callback data source: rows come from the bus model's
 * driver names, and the loaded column shows a choice kept per driver name, which loadPreferences
 * seeds from each driver's live state and edits change. savePreferences hands the choices to a
 * background task that loads or unloads each driver whose live state differs. driverFound may be
 * called from any thread and folds its reload requests through an atomic flag into one reload on
 * the main queue.
 */
#include "DriversController.h"

#include "MainThread.h"
#include "TableDataSource.h"

#include "Assert.h"

#include <QHeaderView>
#include <QTableView>

namespace {

const QString kLoadedColumn = QStringLiteral("driver_loaded");

} // namespace

DriversController::DriversController(QObject *parent)
    : OSTRAXController(parent)
    , m_dataSource(new TableDataSource({{kLoadedColumn, QStringLiteral("Loaded"), true},
                                        {QStringLiteral("driver_name"), QStringLiteral("Driver"), false}},
                                       this))
{
    // The data source holds no rows itself; each of its queries calls back into this controller.
    m_dataSource->numberOfRows = [this] { return numberOfRowsInTableView(); };
    m_dataSource->objectValue = [this](const QString &column, int row) { return tableViewObjectValue(column, row); };
    m_dataSource->setObjectValue = [this](const QVariant &value, const QString &column, int row) {
        tableViewSetObjectValue(value, column, row);
    };
}

void DriversController::awakeFromNib()
{
    SOFT_ASSERT(driversTableView, return);
    driversTableView->setModel(m_dataSource);
    driversTableView->setShowGrid(false);
    // Tab moves on to the next field or control, as everywhere else in the sheet; the
    // arrow keys move between rows.
    driversTableView->setTabKeyNavigation(false);
    driversTableView->verticalHeader()->hide();
    driversTableView->setSelectionBehavior(QAbstractItemView::SelectRows);
    driversTableView->setSelectionMode(QAbstractItemView::SingleSelection);
    // The first column fits its content; the driver column takes the remaining width.
    driversTableView->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    driversTableView->horizontalHeader()->setStretchLastSection(true);
}

std::shared_ptr<OSTRAX::Driver> DriversController::driverAt(int row) const
{
    // Rows index driverNames; the name then picks the driver from the map, and a name with no
    // entry there also gives null.
    if (!_ostrax || row < 0 || row >= _ostrax->driverNames.size())
        return nullptr;
    return _ostrax->drivers.value(_ostrax->driverNames.at(row));
}

int DriversController::numberOfRowsInTableView() const
{
    return _ostrax ? int(_ostrax->drivers.size()) : 0;
}

QVariant DriversController::tableViewObjectValue(const QString &columnIdentifier, int row) const
{
    const std::shared_ptr<OSTRAX::Driver> driver = driverAt(row);
    if (!driver)
        return {};
    if (columnIdentifier == kLoadedColumn)
        return state.contains(driver->name) ? state.value(driver->name) : driver->state.load();
    return driver->description() + QStringLiteral(" (") + driver->version + u')';
}

void DriversController::tableViewSetObjectValue(const QVariant &value, const QString &columnIdentifier, int row)
{
    if (columnIdentifier != kLoadedColumn)
        return;
    const std::shared_ptr<OSTRAX::Driver> driver = driverAt(row);
    if (!driver)
        return;
    // A null or non-Boolean value removes the choice, so the row falls back to showing the live
    // state.
    if (value.typeId() == QMetaType::Bool)
        state.insert(driver->name, value.toBool());
    else
        state.remove(driver->name);
}

void DriversController::driverFound(const std::shared_ptr<OSTRAX::Driver> &)
{
    // A reload reads every row: one per driver of a long list would never catch up.
    if (m_reloadQueued.exchange(true))
        return;
    // Held as a QPointer so that a reload queued before the controller was destroyed does nothing.
    QPointer<DriversController> self(this);
    runOnMainAsync([self] {
        if (!self)
            return;
        // Cleared before reloading, so a driver found during this reload queues another one.
        self->m_reloadQueued = false;
        self->reloadData();
    });
}

void DriversController::reloadData()
{
    m_dataSource->reloadData();
}

void DriversController::loadPreferences()
{
    SOFT_ASSERT(platform::isMainThread(), return);
    state.clear();
    // Every driver present now gets an entry equal to its live state; drivers registered later
    // have none until ticked.
    for (int row = 0; row < numberOfRowsInTableView(); ++row) {
        if (const std::shared_ptr<OSTRAX::Driver> driver = driverAt(row))
            state.insert(driver->name, driver->state.load());
    }
    reloadData();
}

void DriversController::savePreferences()
{
    SOFT_ASSERT(platform::isMainThread(), return);
    // The choices and the drivers as they are now; the user may open the sheet again
    // while the loads run.
    std::vector<std::pair<std::shared_ptr<OSTRAX::Driver>, bool>> wanted;
    for (int row = 0; row < numberOfRowsInTableView(); ++row) {
        const std::shared_ptr<OSTRAX::Driver> driver = driverAt(row);
        // The shared_ptr copies keep each driver alive for the background task.
        if (driver && state.contains(driver->name))
            wanted.emplace_back(driver, state.value(driver->name));
    }
    if (wanted.empty())
        return;
    OSTRAX *model = _ostrax;
    runInBackground([model, wanted = std::move(wanted)] {
        for (const auto &[driver, loaded] : wanted) {
            // The live state is compared when the task runs, so a driver already in the chosen
            // state is neither loaded nor unloaded.
            if (loaded && !driver->state)
                model->loadDriver(driver);
            else if (!loaded && driver->state)
                model->unloadDriver(driver);
        }
    });
}
