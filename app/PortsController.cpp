/*
 * Keeps the port table in step with the model. devices holds one name per row and ports the
 * matching combo box, and the two are grown and shrunk together. Every load and every property
 * event about DEVICE_PORT or DEVICE_PORTS rebuilds all cells through reloadData, which calls
 * tableViewViewForRow for each row. Choices the user makes are stored in m_chosen by device name,
 * so a rebuild shows them instead of the device's port; loadPreferences clears them.
 * savePreferences compares each row's combo text with the device's current port and sends only the
 * differences.
 */
#include "PortsController.h"

#include "MainThread.h"
#include "PortsCellView.h"
#include "RecordText.h"
#include "TableDataSource.h"

#include "Assert.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QTableView>

namespace {

const QString kPortProperty = QStringLiteral("DEVICE_PORT");
const QString kPortsProperty = QStringLiteral("DEVICE_PORTS");
const QString kPortItem = QStringLiteral("PORT");

} // namespace

PortsController::PortsController(QObject *parent)
    : OSTRAXController(parent)
    , m_dataSource(new TableDataSource({{QStringLiteral("port"), QStringLiteral("Device and port"), false}}, this))
{
    // The row count comes from devices, so the data source and the cells agree on the rows.
    m_dataSource->numberOfRows = [this] { return numberOfRowsInTableView(); };
}

void PortsController::awakeFromNib()
{
    SOFT_ASSERT(portsTableView, return);
    portsTableView->setModel(m_dataSource);
    portsTableView->setShowGrid(false);
    // Tab moves on to the next field or control, as everywhere else in the sheet; the
    // arrow keys move between rows.
    portsTableView->setTabKeyNavigation(false);
    portsTableView->verticalHeader()->hide();
    portsTableView->horizontalHeader()->hide();
    portsTableView->horizontalHeader()->setStretchLastSection(true);
    portsTableView->setSelectionMode(QAbstractItemView::NoSelection);
    // The row height is taken from a throwaway cell's size hint, so every row fits its cell
    // widget.
    portsTableView->verticalHeader()->setDefaultSectionSize(PortsCellView().sizeHint().height());
}

std::optional<QString> PortsController::currentPort(const QString &deviceName) const
{
    const OSTRAX::DevicePtr device = _ostrax ? _ostrax->devices.value(deviceName) : nullptr;
    const OSTRAX::PropertyPtr property = device ? device->properties.value(kPortProperty) : nullptr;
    if (!property)
        return std::nullopt;
    const auto text = std::dynamic_pointer_cast<OSTRAX::TextItem>(property->items.value(kPortItem));
    if (!text)
        return std::nullopt;
    // A PORT item without a value gives an empty string, not nothing; only a missing device,
    // property or item gives nothing.
    return recordtext::optionalText(ostrax_get_text_item_value(text->item)).value_or(QString());
}

PortsCellView *PortsController::tableViewViewForRow(int row)
{
    if (!_ostrax || row < 0 || row >= devices.size())
        return nullptr;
    const OSTRAX::DevicePtr device = _ostrax->devices.value(devices.at(row));
    const OSTRAX::PropertyPtr property = device ? device->properties.value(kPortProperty) : nullptr;
    if (!property)
        return nullptr;
    auto *cell = new PortsCellView;
    // A remote device's name is long; its end names the server (or its alias).
    cell->textField->setElideMode(Qt::ElideMiddle);
    cell->textField->setText(device->description());
    cell->textField->setToolTip(device->name);
    const StatusImage state = property->stateImage();
    cell->imageView->setImage(state.name, state.image);
    QComboBox *combo = cell->comboBox;
    combo->setProperty("row", row);
    QStringList offered;
    if (const OSTRAX::PropertyPtr list = device->properties.value(kPortsProperty))
        offered = list->itemNames.mid(1); // the first item asks for a refresh
    combo->addItems(offered);
    // Adding items made the first one current: the device's own port goes back in.
    const QString port = m_chosen.value(device->name, currentPort(device->name).value_or(QStringLiteral("undefined")));
    // A port that is not among the offered ones gives index -1, so no item is current, and the
    // edit text below still shows the port.
    combo->setCurrentIndex(offered.indexOf(port));
    combo->setEditText(port);
    const QString name = device->name;
    const auto remember = [this, name, combo] { m_chosen.insert(name, combo->currentText()); };
    connect(combo, &QComboBox::activated, this, remember);
    connect(combo->lineEdit(), &QLineEdit::textEdited, this, remember);
    // Filled only for rows that got a cell; savePreferences skips the others.
    ports[row] = combo;
    return cell;
}

void PortsController::reloadData()
{
    m_dataSource->reloadData();
    // All combo pointers are dropped first because the old cells are replaced; a row whose cell
    // cannot be built keeps a null pointer.
    for (QPointer<QComboBox> &combo : ports)
        combo = nullptr;
    if (!portsTableView)
        return;
    for (int row = 0; row < numberOfRowsInTableView(); ++row) {
        if (PortsCellView *cell = tableViewViewForRow(row))
            portsTableView->setIndexWidget(m_dataSource->index(row, 0), cell);
    }
}

void PortsController::refreshAction()
{
    SOFT_ASSERT(_ostrax, return);
    for (const QString &name : std::as_const(devices))
        _ostrax->changeDeviceSwitchItem(name, kPortsProperty, QStringLiteral("REFRESH"), true);
}

void PortsController::propertyDefined(const OSTRAX::PropertyPtr &property)
{
    if (property->name == kPortProperty) {
        // A repeated definition adds no second row, and ports grows with devices to keep their
        // indexes matched.
        if (!devices.contains(property->device->name)) {
            devices.append(property->device->name);
            ports.append(nullptr);
        }
        reloadData();
    } else if (property->name == kPortsProperty) {
        reloadData();
    }
}

void PortsController::propertyChanged(const OSTRAX::PropertyPtr &property)
{
    if (property->name == kPortProperty || property->name == kPortsProperty)
        reloadData();
}

void PortsController::propertyDeleted(const OSTRAX::PropertyPtr &property)
{
    // An empty property name removes the device's row, just as the loss of DEVICE_PORT does.
    if (property->name == kPortProperty || property->name.isEmpty()) {
        const qsizetype row = devices.indexOf(property->device->name);
        if (row >= 0) {
            devices.removeAt(row);
            ports.removeAt(row);
            reloadData();
        }
    } else if (property->name == kPortsProperty) {
        reloadData();
    }
}

void PortsController::loadPreferences()
{
    SOFT_ASSERT(platform::isMainThread(), return);
    // Rows, combo boxes and remembered choices all start over, so the sheet shows the devices' own
    // ports.
    devices.clear();
    ports.clear();
    m_chosen.clear();
    if (_ostrax) {
        for (auto it = _ostrax->devices.cbegin(); it != _ostrax->devices.cend(); ++it) {
            if (it.value()->properties.contains(kPortProperty)) {
                devices.append(it.key());
                ports.append(nullptr);
            }
        }
    }
    reloadData();
}

void PortsController::savePreferences()
{
    SOFT_ASSERT(platform::isMainThread() && _ostrax, return);
    // ports has one entry per device row, so at(row) stays in range.
    for (int row = 0; row < numberOfRowsInTableView(); ++row) {
        const QPointer<QComboBox> &combo = ports.at(row);
        if (!combo)
            continue;
        const QString name = devices.at(row);
        // A device without a port item has nothing to set: the "undefined" shown for
        // it is no port.
        const std::optional<QString> current = currentPort(name);
        const QString chosen = combo->currentText();
        // Example: a device whose PORT reads A and whose combo box still shows A sends nothing; if
        // the combo box shows B, the device gets B and then the save request.
        if (!current || chosen == *current)
            continue;
        OSTRAX *model = _ostrax;
        // The save follows the port request's return, so the device saves the new port
        // rather than the old one.
        model->changeDeviceTextItems(name, kPortProperty, {{kPortItem, chosen}}, [model, name] {
            model->changeDeviceSwitchItem(name, QStringLiteral("CONFIG"), QStringLiteral("SAVE"), true);
        });
    }
}
