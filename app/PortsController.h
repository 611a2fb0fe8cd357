// PortsController: the device port table of the preferences sheet. Every device that
// defines "DEVICE_PORT" (text item "PORT") has a row with the state of that property,
// the device's name and a combo box holding its port and the ports it offers (the items
// of "DEVICE_PORTS" after the first, "REFRESH"). The refresh button asks every listed
// device to look for ports again; confirming the sheet sends each changed port to its
// device and then asks the device to save its configuration. Main thread; the requests
// go out from background queues.
//
// Each row is a cell widget built at every reload, so every row's combo box exists
// after a reload and belongs to exactly one row. A choice the user made since the sheet
// opened survives reloads caused by the devices' updates.
#pragma once

#include "OSTRAXController.h"

#include <QHash>
#include <QPointer>
#include <QStringList>
#include <QVector>

class PortsCellView;
class QAbstractButton;
class QComboBox;
class QTableView;
class TableDataSource;

class PortsController : public OSTRAXController
{
    Q_OBJECT
public:
    explicit PortsController(QObject *parent = nullptr);

    QPointer<QTableView> portsTableView;
    QPointer<QAbstractButton> refreshButton;
    QStringList devices;                // one device name per row
    QVector<QPointer<QComboBox>> ports; // the row's combo box; null while it has none

    TableDataSource *dataSource() const { return m_dataSource; }

    int numberOfRowsInTableView() const { return int(devices.size()); }
    // The row's cell: null when the device or its DEVICE_PORT property is gone.
    PortsCellView *tableViewViewForRow(int row);

    // Asks every listed device to refresh its list of ports.
    void refreshAction();

    void awakeFromNib() override;
    void propertyDefined(const OSTRAX::PropertyPtr &property) override;
    void propertyChanged(const OSTRAX::PropertyPtr &property) override;
    void propertyDeleted(const OSTRAX::PropertyPtr &property) override;
    // Lists the devices that have DEVICE_PORT, in the model's order, and forgets the
    // user's earlier choices.
    void loadPreferences() override;
    // For every row whose port differs from the device's: the port, then a
    // configuration save once the port request has gone out.
    void savePreferences() override;

private:
    void reloadData();
    // The device's DEVICE_PORT "PORT" text, or nothing when the device, the property or
    // a text item "PORT" is missing.
    std::optional<QString> currentPort(const QString &deviceName) const;

    TableDataSource *m_dataSource;
    QHash<QString, QString> m_chosen; // device name -> the port the user chose or typed
};
