// ServicesController: the server table of the preferences sheet. It lists the bus
// servers found over Bonjour, then the servers the user connects by host and port, each
// with a display alias that names that server's devices ("Device @ alias"). Edits only
// touch the controller's lists; confirming the sheet stores the servers and aliases,
// disconnects removed servers and connects new ones. At launch it reads the aliases
// and, a second later on a background queue, connects the saved servers. Main thread,
// but for the connection attempts, which the model makes on background queues so the
// window never waits for an unreachable host.
//
// The saved list is the user's list, connected or not: a server that cannot be reached
// now (a rig computer still booting) stays listed, the model keeps trying it, and it is
// never dropped behind the user's back.
#pragma once

#include "OSTRAXController.h"

#include <QPointer>
#include <QSet>

#include <map>
#include <memory>
#include <optional>
#include <vector>

class Field;
class QAbstractButton;
class QTableView;
class TableDataSource;

class ServicesController : public OSTRAXController
{
    Q_OBJECT
public:
    // A server the user connects by host and port; two are the same row only when they
    // are the same object.
    class Server
    {
    public:
        Server(const QString &serverHost, qint64 serverPort) : host(serverHost), port(serverPort) {}
        QString host;
        qint64 port;
        // Text typed into the row that cannot work: shown (and marked) again when the
        // row is rebuilt, never stored. None while the field shows host or port.
        std::optional<QString> typedHost;
        std::optional<QString> typedPort;
    };
    using ServerPtr = std::shared_ptr<Server>;
    // A row's object: a found service (NetService) or a Server.
    using RowObject = std::shared_ptr<const void>;

    explicit ServicesController(QObject *parent = nullptr);

    QPointer<QTableView> servicesTableView;
    QPointer<QAbstractButton> addButton;
    QPointer<QAbstractButton> removeButton;
    std::vector<ServerPtr> configuredServers; // the table's manual servers, in row order
    std::map<RowObject, QString> aliases;     // alias of a row's object
    qint64 selectedRow = -1; // row of the manual server whose field last took the focus

    // The alias key of a manual server: the host alone for port 7624, else host:port.
    // A found service's key is its Bonjour name.
    static QString aliasKey(const QString &host, qint64 port);

    TableDataSource *dataSource() const { return m_dataSource; }
    int numberOfRowsInTableView() const;
    // The row's cell; null for a row beyond the lists.
    QWidget *tableViewViewForRow(int row);
    // A new row localhost:7624, its host field focused and selected.
    void addAction();
    // Removes the manual server of selectedRow, if that is one.
    void removeAction();

    // Reads the aliases; a second later, on a background queue, connects the saved
    // servers (unless the table already has manual servers).
    void awakeFromNib() override;
    // The table from the saved servers and the model's connections, with their aliases.
    void loadPreferences() override;
    // saveServers, then the model's servers follow the table: removed ones are
    // forgotten (disconnected, or no longer tried), new ones configured in the
    // background.
    void savePreferences() override;
    // Writes "servers" and "aliases" and replaces the application's alias table.
    void saveServers();
    // Any thread: the table is reloaded on the main thread.
    void serversChanged() override;

    // Background queue: connects each well-formed entry of a saved "servers" value.
    void connectSavedServers(const QVariant &value);
    // The first field of the table whose text cannot work, or null.
    Field *firstInvalidField() const;

private:
    RowObject rowObject(int row) const;
    void reloadData();
    void aliasEdit(const RowObject &object, Field *field);
    void editHost(const ServerPtr &server, Field *field);
    void editPort(const ServerPtr &server, Field *field);
    // Main thread. Configures host:port in the model from a background queue: connected
    // at once or kept waiting and tried again until it connects; nothing when it is
    // configured already or on its way. The first failure is logged.
    void connectInBackground(const QString &host, qint64 port);
    // The model's entry for host:port, or null.
    ostrax_server_entry *modelEntry(const QString &host, qint64 port) const;

    TableDataSource *m_dataSource;
    std::map<RowObject, QString> m_typedAliases; // alias texts that cannot work
    QSet<QString> m_connecting;                  // alias keys on their way to the model
    QSet<QString> m_wanted;                      // alias keys of the saved servers
};
