/*
 * Drives the server table of the preferences sheet. Rows for the services the model found by
 * browsing come first, then one row for each configured server given by host and port. A valid
 * edit goes straight into the row's Server or into the aliases map. Invalid text is kept aside in
 * typedHost, typedPort or m_typedAliases, so the field still shows it while the last valid value
 * stays. Server aliases are stored under aliasKey and service aliases under the service name.
 * Saved servers are connected shortly after the table wakes. Confirming the sheet saves the list
 * and the aliases, forgets servers no longer listed and connects the listed ones in the
 * background.
 */
#include "ServicesController.h"

#include "AppValues.h"
#include "BonjourCellView.h"
#include "Defaults.h"
#include "Field.h"
#include "FieldChecks.h"
#include "MainThread.h"
#include "NetworkCellView.h"
#include "RecordText.h"
#include "SettingsStore.h"
#include "StatusImage.h"
#include "TableDataSource.h"

#include "Assert.h"

#include <QAbstractButton>
#include <QApplication>
#include <QHeaderView>
#include <QTableView>

namespace {

// Servers on this port get an alias key made of the host alone.
constexpr qint64 kStandardPort = 7624;
constexpr double kSavedServersDelay = 1.0; // seconds after the table wakes

void showConnected(widgets::StatusIcon *icon, bool connected)
{
    // The status image name picks both the icon and the matching tooltip.
    const QString name = connected ? QStringLiteral("NSStatusAvailable") : QStringLiteral("NSStatusNone");
    icon->setImage(name, statusImage(name));
    icon->setToolTip(connected ? QStringLiteral("Connected") : QStringLiteral("Not connected"));
}

// A saved entry's host and port, or nothing when the entry cannot name a server.
std::optional<std::pair<QString, qint64>> savedServer(const QVariant &entry)
{
    // The entry must be a map whose host passes hostProblem and whose port, integer or string,
    // passes serverPortProblem: {host: "localhost", port: "7624"} and the port 7624 as a number
    // both give ("localhost", 7624).
    if (entry.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariantMap map = entry.toMap();
    const QVariant host = map.value(QStringLiteral("host"));
    const QVariant port = map.value(QStringLiteral("port"));
    if (host.typeId() != QMetaType::QString || !app::hostProblem(host.toString()).isEmpty())
        return std::nullopt;
    QString portText;
    if (port.typeId() == QMetaType::LongLong || port.typeId() == QMetaType::Int
        || port.typeId() == QMetaType::ULongLong || port.typeId() == QMetaType::UInt)
        portText = QString::number(port.toLongLong());
    else if (port.typeId() == QMetaType::QString)
        portText = port.toString();
    // A port of any other type leaves portText empty, so the entry is rejected.
    if (portText.isEmpty() || !app::serverPortProblem(portText).isEmpty())
        return std::nullopt;
    return std::make_pair(host.toString(), app::portNumber(portText));
}

} // namespace

ServicesController::ServicesController(QObject *parent)
    : OSTRAXController(parent)
    , m_dataSource(new TableDataSource({{QStringLiteral("server"), QStringLiteral("Server"), false}}, this))
{
    m_dataSource->numberOfRows = [this] { return numberOfRowsInTableView(); };
}

// Example: ("localhost", 7624) gives "localhost" and ("localhost", 7625) gives "localhost:7625".
// The same key is used for the stored aliases, m_wanted and m_connecting.
QString ServicesController::aliasKey(const QString &host, qint64 port)
{
    return port == kStandardPort ? host : host + u':' + QString::number(port);
}

// ---- launch --------------------------------------------------------------------------------

void ServicesController::awakeFromNib()
{
    if (servicesTableView) {
        servicesTableView->setModel(m_dataSource);
        servicesTableView->setShowGrid(false);
    // Tab moves on to the next field or control, as everywhere else in the sheet; the
    // arrow keys move between rows.
    servicesTableView->setTabKeyNavigation(false);
        servicesTableView->verticalHeader()->hide();
        servicesTableView->horizontalHeader()->hide();
        servicesTableView->horizontalHeader()->setStretchLastSection(true);
        servicesTableView->setSelectionMode(QAbstractItemView::NoSelection);
        servicesTableView->verticalHeader()->setDefaultSectionSize(NetworkCellView().sizeHint().height());
    }
    // The alias table is rebuilt from the stored "aliases" map at each wake, and entries whose
    // value is not a string are dropped.
    QHash<QString, QString> &table = serverAliases();
    table.clear();
    const QVariant stored = userDefaults().value(QStringLiteral("aliases"));
    if (stored.typeId() == QMetaType::QVariantMap) {
        const QVariantMap map = stored.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            if (it.value().typeId() == QMetaType::QString)
                table.insert(it.key(), it.value().toString());
        }
    }
    // Saved servers are connected only while no configured server is listed yet, and only when a
    // "servers" value is stored.
    if (!configuredServers.empty())
        return;
    const QVariant servers = userDefaults().value(QStringLiteral("servers"));
    if (!servers.isValid())
        return;
    QPointer<ServicesController> self(this);
    // The connection starts one second later, and the guard skips it when the controller is gone
    // by then.
    runAfter(kSavedServersDelay, [self, servers] {
        if (self)
            self->connectSavedServers(servers);
    });
}

void ServicesController::connectSavedServers(const QVariant &value)
{
    // Anything other than a list is ignored, and a list entry that is not a valid server is
    // skipped.
    if (value.typeId() != QMetaType::QVariantList)
        return;
    for (const QVariant &entry : value.toList()) {
        const auto server = savedServer(entry);
        if (!server)
            continue; // only hand edits make such entries
        const auto &[host, port] = *server;
        // The body runs on the main thread, where configuredServers, m_wanted and
        // connectInBackground belong. Marking the key as wanted keeps the end of the attempt from
        // forgetting the server.
        runOnMainSync([&] {
            configuredServers.push_back(std::make_shared<Server>(host, port));
            m_wanted.insert(aliasKey(host, port));
            // Each on a job of its own: a host that does not answer delays no other.
            connectInBackground(host, port);
        });
    }
}

// ---- connections ---------------------------------------------------------------------------

ostrax_server_entry *ServicesController::modelEntry(const QString &host, qint64 port) const
{
    // Returns null without a model, or when none of the model's configured servers has this host
    // text and port; the search is linear.
    if (!_ostrax)
        return nullptr;
    for (ostrax_server_entry *entry : _ostrax->configuredServers) {
        if (recordtext::field(entry->host) == host && entry->port == port)
            return entry;
    }
    return nullptr;
}

void ServicesController::connectInBackground(const QString &host, qint64 port)
{
    SOFT_ASSERT(platform::isMainThread(), return);
    OSTRAX *model = _ostrax;
    const QString key = aliasKey(host, port);
    // No second attempt is made for a server the model already holds, one being connected now, or
    // one the model keeps waiting.
    if (!model || modelEntry(host, port) || m_connecting.contains(key))
        return;
    const auto waiting = model->waitingServers();
    if (std::find(waiting.begin(), waiting.end(), std::make_pair(host, port)) != waiting.end())
        return;
    // The key is removed again on the main thread when the attempt ends, whether it succeeded or
    // not.
    m_connecting.insert(key);
    QPointer<ServicesController> self(this);
    runInBackground([self, model, host, port, key] {
        // The model keeps a server it cannot reach waiting and tries it again until it
        // comes up or is forgotten; the user hears of the first failure.
        const ostrax_result result = model->connectConfiguredServer(host, port);
        // An already existing connection counts as no failure and logs nothing.
        if (result != OSTRAX_OK && result != OSTRAX_ALREADY_EXISTS)
            model->log(QStringLiteral("Failed to connect server ") + key + QStringLiteral(", trying again"),
                       LogColor::SystemRed, false);
        // The bookkeeping goes back to the main thread and is skipped when the controller is gone.
        runOnMainSync([&] {
            if (!self)
                return;
            self->m_connecting.remove(key);
            // Removed from the list while this attempt waited for its turn: the model
            // took it up after it was forgotten, so it goes again.
            if (!self->m_wanted.contains(key))
                model->forgetConfiguredServer(host, port);
        });
    });
}

// ---- the table -----------------------------------------------------------------------------

int ServicesController::numberOfRowsInTableView() const
{
    // Services come first, then configured servers; without a model only the configured servers
    // count.
    const size_t services = _ostrax ? _ostrax->services.size() : 0;
    return int(services + configuredServers.size());
}

ServicesController::RowObject ServicesController::rowObject(int row) const
{
    // Example: with 2 services and 3 configured servers, rows 0 and 1 are services, rows 2 to 4
    // are the servers at index row - 2, and row 5 or row -1 gives null.
    const int services = _ostrax ? int(_ostrax->services.size()) : 0;
    if (row < 0)
        return nullptr;
    if (row < services)
        return _ostrax->services[size_t(row)];
    if (size_t(row - services) < configuredServers.size())
        return configuredServers[size_t(row - services)];
    return nullptr;
}

QWidget *ServicesController::tableViewViewForRow(int row)
{
    const int services = _ostrax ? int(_ostrax->services.size()) : 0;
    const RowObject object = rowObject(row);
    if (!object)
        return nullptr;
    // An invalid alias the user typed is shown, marked, ahead of the stored one. Every later edit
    // goes through aliasEdit for the same row object.
    const auto showAlias = [this, &object](Field *field) {
        const auto typed = m_typedAliases.find(object);
        if (typed != m_typedAliases.end()) {
            field->setText(typed->second);
            app::markField(field, app::aliasProblem(typed->second));
        } else {
            const auto alias = aliases.find(object);
            field->setText(alias != aliases.end() ? alias->second : QString());
        }
        field->onChange = [this, object, field] { aliasEdit(object, field); };
    };
    if (row < services) {
        const std::shared_ptr<NetService> &service = _ostrax->services[size_t(row)];
        auto *cell = new BonjourCellView;
        cell->serviceField->setText(service->name());
        // A service counts as connected while the model's servers hold an entry for it.
        showConnected(cell->imageView, _ostrax->servers.count(service) != 0);
        showAlias(cell->aliasField);
        // Service rows cannot be removed, so focusing a service's alias clears the selection and
        // disables the remove button.
        cell->aliasField->onBecomeFirstResponder = [this] {
            selectedRow = -1;
            if (removeButton)
                removeButton->setEnabled(false);
        };
        return cell;
    }
    const ServerPtr server = configuredServers[size_t(row - services)];
    auto *cell = new NetworkCellView;
    ostrax_server_entry *entry = modelEntry(server->host, server->port);
    // A server counts as connected only when the model has an entry for this host and port and
    // reports it as connected.
    showConnected(cell->imageView, entry && entry->connected);
    Field *host = cell->hostField;
    // Text the user typed that is not valid yet is shown instead of the stored host; the port
    // field below works the same way.
    host->setText(server->typedHost.value_or(server->host));
    app::markField(host, app::hostProblem(host->text()));
    host->onChange = [this, server, host] { editHost(server, host); };
    Field *port = cell->portField;
    port->setText(server->typedPort.value_or(QString::number(server->port)));
    app::markField(port, app::serverPortProblem(port->text()));
    port->onChange = [this, server, port] { editPort(server, port); };
    showAlias(cell->aliasField);
    for (Field *field : {host, port, cell->aliasField.data()}) {
        // Focusing any field of a server row selects that row for removeAction.
        field->onBecomeFirstResponder = [this, row] {
            selectedRow = row;
            if (removeButton)
                removeButton->setEnabled(true);
        };
    }
    return cell;
}

void ServicesController::reloadData()
{
    // The field that has the focus comes back with it after the rebuild, so the user
    // types on when a server appears or goes meanwhile.
    const RowObject focusedObject = [this]() -> RowObject {
        QWidget *focus = QApplication::focusWidget();
        if (!servicesTableView || !focus || !servicesTableView->isAncestorOf(focus))
            return nullptr;
        for (int row = 0; row < m_dataSource->rowCount(); ++row) {
            QWidget *cell = servicesTableView->indexWidget(m_dataSource->index(row, 0));
            if (cell && cell->isAncestorOf(focus))
                return rowObject(row);
        }
        return nullptr;
    }();
    QWidget *focus = QApplication::focusWidget();
    // The field is found again by its object name inside the new cell, and the cursor goes back to
    // where it was.
    const QString focusedField = focus ? focus->objectName() : QString();
    const int cursor = qobject_cast<Field *>(focus) ? qobject_cast<Field *>(focus)->cursorPosition() : 0;

    m_dataSource->reloadData();
    // The remove button starts disabled after each rebuild; focusing a server field enables it
    // again.
    if (removeButton)
        removeButton->setEnabled(false);
    if (!servicesTableView)
        return;
    for (int row = 0; row < numberOfRowsInTableView(); ++row) {
        QWidget *cell = tableViewViewForRow(row);
        if (!cell)
            continue;
        servicesTableView->setIndexWidget(m_dataSource->index(row, 0), cell);
        if (focusedObject && rowObject(row) == focusedObject) {
            if (auto *field = cell->findChild<Field *>(focusedField)) {
                field->setFocus();
                field->setCursorPosition(cursor);
            }
        }
    }
}

void ServicesController::serversChanged()
{
    QPointer<ServicesController> self(this);
    // The rebuild is posted to the main thread, and the guard skips it when the controller is
    // gone.
    runOnMainAsync([self] {
        if (self)
            self->reloadData();
    });
}

void ServicesController::aliasEdit(const RowObject &object, Field *field)
{
    const QString text = field->text();
    const QString problem = app::aliasProblem(text);
    app::markField(field, problem);
    // An invalid alias is kept only as typed text, and the stored alias stays until a valid one
    // replaces it.
    if (!problem.isEmpty()) {
        m_typedAliases[object] = text;
        return;
    }
    m_typedAliases.erase(object);
    // A valid but empty alias removes the row's alias.
    if (text.isEmpty())
        aliases.erase(object);
    else
        aliases[object] = text;
}

void ServicesController::editHost(const ServerPtr &server, Field *field)
{
    const QString problem = app::hostProblem(field->text());
    app::markField(field, problem);
    // A valid host replaces the server's host at once. Invalid text is kept as typedHost, and the
    // last valid host stays.
    if (problem.isEmpty()) {
        server->host = field->text();
        server->typedHost.reset();
    } else {
        server->typedHost = field->text();
    }
}

void ServicesController::editPort(const ServerPtr &server, Field *field)
{
    const QString problem = app::serverPortProblem(field->text());
    app::markField(field, problem);
    // Example: typing "76x" keeps the port at 7624 and stores "76x" as typed text; typing 7625
    // then sets the port and drops the typed text.
    if (problem.isEmpty()) {
        server->port = app::portNumber(field->text());
        server->typedPort.reset();
    } else {
        server->typedPort = field->text();
    }
}

void ServicesController::addAction()
{
    // A new row starts as localhost on the standard port and is not connected until the sheet is
    // confirmed.
    configuredServers.push_back(std::make_shared<Server>(QStringLiteral("localhost"), kStandardPort));
    reloadData();
    // The user types the host next.
    if (!servicesTableView)
        return;
    // Configured servers come after the services, so the last row is the new one.
    QWidget *cell = servicesTableView->indexWidget(m_dataSource->index(numberOfRowsInTableView() - 1, 0));
    if (auto *row = qobject_cast<NetworkCellView *>(cell)) {
        servicesTableView->scrollTo(m_dataSource->index(numberOfRowsInTableView() - 1, 0));
        row->hostField->setFocus();
        // The host text is selected, so the user's typing replaces it.
        row->hostField->selectAll();
    }
}

void ServicesController::removeAction()
{
    const qint64 services = _ostrax ? qint64(_ostrax->services.size()) : 0;
    // Example: with 2 services, selectedRow 3 removes configured server 1. A service row or no
    // selection (-1) gives an index out of range and removes nothing.
    const qint64 index = selectedRow - services;
    if (index >= 0 && size_t(index) < configuredServers.size()) {
        const ServerPtr removed = configuredServers[size_t(index)];
        // The server's stored and typed aliases go with it.
        aliases.erase(removed);
        m_typedAliases.erase(removed);
        configuredServers.erase(configuredServers.begin() + index);
    }
    reloadData();
}

Field *ServicesController::firstInvalidField() const
{
    if (!servicesTableView)
        return nullptr;
    for (int row = 0; row < m_dataSource->rowCount(); ++row) {
        QWidget *cell = servicesTableView->indexWidget(m_dataSource->index(row, 0));
        if (!cell)
            continue;
        // Returns the first marked field in row order, and within a row in the cell's child order.
        for (Field *field : cell->findChildren<Field *>()) {
            if (app::isMarked(field))
                return field;
        }
    }
    return nullptr;
}

// ---- preferences ---------------------------------------------------------------------------

void ServicesController::loadPreferences()
{
    SOFT_ASSERT(platform::isMainThread(), return);
    configuredServers.clear();
    aliases.clear();
    m_typedAliases.clear();
    const QHash<QString, QString> &table = serverAliases();
    // Adds each host and port pair only once, taking its alias from the table under aliasKey.
    const auto add = [&](const QString &host, qint64 port) {
        for (const ServerPtr &server : configuredServers) {
            if (server->host == host && server->port == port)
                return;
        }
        auto server = std::make_shared<Server>(host, port);
        const auto alias = table.find(aliasKey(host, port));
        if (alias != table.end())
            aliases[server] = alias.value();
        configuredServers.push_back(server);
    };
    // The saved list first (connected or not), then servers configured otherwise.
    for (const QVariant &entry : arrayDefault(QStringLiteral("servers"), {})) {
        if (const auto server = savedServer(entry))
            add(server->first, server->second);
    }
    if (_ostrax) {
        for (ostrax_server_entry *entry : _ostrax->configuredServers)
            add(recordtext::field(entry->host), entry->port);
        for (const auto &[host, port] : _ostrax->waitingServers())
            add(host, port);
        // Service aliases are looked up by the service's name.
        for (const std::shared_ptr<NetService> &service : _ostrax->services) {
            const auto alias = table.find(service->name());
            if (alias != table.end())
                aliases[service] = alias.value();
        }
    }
    reloadData();
}

void ServicesController::saveServers()
{
    QHash<QString, QString> &table = serverAliases();
    // The alias table is rebuilt from scratch: only the aliases of listed servers and of the
    // services the model lists now are stored.
    table.clear();
    QVariantList servers;
    // m_wanted becomes exactly the listed servers' keys, which the attempts started by
    // connectInBackground check when they end.
    m_wanted.clear();
    for (const ServerPtr &server : configuredServers) {
        m_wanted.insert(aliasKey(server->host, server->port));
        // Ports are stored as numbers, which savedServer accepts on the next launch.
        servers.append(QVariantMap{{QStringLiteral("host"), server->host},
                                   {QStringLiteral("port"), qlonglong(server->port)}});
        const auto alias = aliases.find(server);
        if (alias != aliases.end())
            table.insert(aliasKey(server->host, server->port), alias->second);
    }
    if (_ostrax) {
        for (const std::shared_ptr<NetService> &service : _ostrax->services) {
            const auto alias = aliases.find(service);
            if (alias != aliases.end())
                table.insert(service->name(), alias->second);
        }
    }
    QVariantMap stored;
    for (auto it = table.cbegin(); it != table.cend(); ++it)
        stored.insert(it.key(), it.value());
    userDefaults().setValue(QStringLiteral("servers"), servers);
    userDefaults().setValue(QStringLiteral("aliases"), stored);
    // The devices of an aliased server are shown by the new name at once.
    if (_ostrax)
        _ostrax->sendServersChanged();
}

void ServicesController::savePreferences()
{
    SOFT_ASSERT(platform::isMainThread() && _ostrax, return);
    // Saving comes first, so m_wanted already holds the new list when the forgetting and
    // connecting below happen.
    saveServers();
    const auto listed = [this](const QString &host, qint64 port) {
        return std::any_of(configuredServers.begin(), configuredServers.end(),
                           [&](const ServerPtr &server) { return server->host == host && server->port == port; });
    };
    // Connected or still being tried: what the table no longer lists goes.
    std::vector<std::pair<QString, qint64>> configured = _ostrax->waitingServers();
    for (ostrax_server_entry *entry : _ostrax->configuredServers)
        configured.emplace_back(recordtext::field(entry->host), entry->port);
    // Example: a server whose host was edited from A to B leaves A unlisted, so A is forgotten
    // here and B is connected below.
    for (const auto &[host, port] : configured) {
        if (!listed(host, port))
            _ostrax->forgetConfiguredServer(host, port);
    }
    // connectInBackground skips servers that are connected, being connected or waiting, so only
    // new ones get an attempt.
    for (const ServerPtr &server : configuredServers)
        connectInBackground(server->host, server->port);
}
