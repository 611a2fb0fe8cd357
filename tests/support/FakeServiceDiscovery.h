// A ServiceDiscovery the test drives in place of avahi-daemon. It records what the code
// under test browses for, resolves and publishes; the test announces and withdraws
// services and answers resolutions. Like the real one, it delivers every event on the
// main thread through the main queue, never before the starting call has returned.
// The code under test may call it from any thread; the test's own calls are made on
// the main thread.
#pragma once

#include "Dispatch.h"
#include "ServiceDiscovery.h"

#include <QStringList>

#include <memory>
#include <mutex>
#include <vector>

class FakeServiceDiscovery : public platform::ServiceDiscovery
{
public:
    struct Browse
    {
        QString type, domain;
        ServiceHandler found, removed;
        std::atomic<bool> live{true};
    };
    struct Resolution
    {
        Service service;
        std::function<void(const Address &)> resolved;
        ErrorHandler failed;
        std::atomic<bool> live{true};
    };
    struct Publication
    {
        Service service;
        int port = 0;
        std::function<void(const QString &)> willPublish;
        ErrorHandler failed;
        std::atomic<bool> live{true};
    };

    // Installs a new fake as the process's backend (before anything else installs one).
    static std::shared_ptr<FakeServiceDiscovery> install()
    {
        auto fake = std::make_shared<FakeServiceDiscovery>();
        platform::installServiceDiscovery(fake);
        return fake;
    }

    std::unique_ptr<Operation> browse(const QString &type, const QString &domain, ServiceHandler found,
                                      ServiceHandler removed) override
    {
        auto browse = std::make_shared<Browse>();
        browse->type = type;
        browse->domain = domain;
        browse->found = std::move(found);
        browse->removed = std::move(removed);
        std::lock_guard lock(m_mutex);
        m_browses.push_back(browse);
        note(QStringLiteral("browse ") + type);
        return std::make_unique<Handle<Browse>>(browse);
    }

    std::unique_ptr<Operation> resolve(const Service &service, std::function<void(const Address &)> resolved,
                                       ErrorHandler failed) override
    {
        auto resolution = std::make_shared<Resolution>();
        resolution->service = service;
        resolution->resolved = std::move(resolved);
        resolution->failed = std::move(failed);
        std::lock_guard lock(m_mutex);
        m_resolutions.push_back(resolution);
        note(QStringLiteral("resolve ") + service.name);
        return std::make_unique<Handle<Resolution>>(resolution);
    }

    std::unique_ptr<Operation> publish(const Service &service, int port,
                                       std::function<void(const QString &)> willPublish, ErrorHandler failed) override
    {
        auto publication = std::make_shared<Publication>();
        publication->service = service;
        publication->port = port;
        publication->willPublish = std::move(willPublish);
        publication->failed = std::move(failed);
        {
            std::lock_guard lock(m_mutex);
            m_publications.push_back(publication);
            note(QStringLiteral("publish %1 %2 %3").arg(service.name, service.type).arg(port));
        }
        dispatch::runOnMainAsync([this, publication] {
            if (publication->live && publication->willPublish)
                publication->willPublish(publication->service.name);
        });
        return std::make_unique<Handle<Publication>>(publication, [this](const Publication &p) {
            std::lock_guard lock(m_mutex);
            note(QStringLiteral("withdraw %1").arg(p.service.name));
        });
    }

    // ---- the test's side (main thread) ----------------------------------------------

    // A service appears to every live browse of its type.
    void announce(const Service &service)
    {
        for (const auto &browse : browsesOf(service.type))
            dispatch::runOnMainAsync([browse, service] {
                if (browse->live)
                    browse->found(service);
            });
    }
    void withdraw(const Service &service)
    {
        for (const auto &browse : browsesOf(service.type))
            dispatch::runOnMainAsync([browse, service] {
                if (browse->live)
                    browse->removed(service);
            });
    }
    static Service service(const QString &name, const QString &type, bool own = false)
    {
        Service s;
        s.name = name;
        s.type = type;
        s.domain = QStringLiteral("local");
        s.own = own;
        return s;
    }

    // Answers every live resolution of the named service; false when none waits.
    bool answer(const QString &name, const Address &address)
    {
        const auto pending = resolutionsOf(name);
        for (const auto &resolution : pending)
            dispatch::runOnMainAsync([resolution, address] {
                if (resolution->live)
                    resolution->resolved(address);
            });
        return !pending.empty();
    }
    bool refuse(const QString &name, const Error &error)
    {
        const auto pending = resolutionsOf(name);
        for (const auto &resolution : pending)
            dispatch::runOnMainAsync([resolution, error] {
                if (resolution->live)
                    resolution->failed(error);
            });
        return !pending.empty();
    }
    // Fails every live publication.
    void failPublications(const Error &error)
    {
        for (const auto &publication : publications(true))
            dispatch::runOnMainAsync([publication, error] {
                if (publication->live)
                    publication->failed(error);
            });
    }

    std::vector<std::shared_ptr<Publication>> publications(bool liveOnly = false) const
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::shared_ptr<Publication>> result;
        for (const auto &publication : m_publications)
            if (!liveOnly || publication->live)
                result.push_back(publication);
        return result;
    }
    std::vector<std::shared_ptr<Resolution>> resolutionsOf(const QString &name, bool liveOnly = true) const
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::shared_ptr<Resolution>> result;
        for (const auto &resolution : m_resolutions)
            if (resolution->service.name == name && (!liveOnly || resolution->live))
                result.push_back(resolution);
        return result;
    }
    // What the code asked for, in order: "browse <type>", "resolve <name>",
    // "publish <name> <type> <port>", "withdraw <name>".
    QStringList requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    template <class Record>
    class Handle : public Operation
    {
    public:
        explicit Handle(std::shared_ptr<Record> record, std::function<void(const Record &)> cancelled = {})
            : m_record(std::move(record)), m_cancelled(std::move(cancelled))
        {
        }
        ~Handle() override
        {
            m_record->live = false;
            if (m_cancelled)
                m_cancelled(*m_record);
        }

    private:
        std::shared_ptr<Record> m_record;
        std::function<void(const Record &)> m_cancelled;
    };

    std::vector<std::shared_ptr<Browse>> browsesOf(const QString &type) const
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::shared_ptr<Browse>> result;
        for (const auto &browse : m_browses)
            if (browse->live && browse->type == type)
                result.push_back(browse);
        return result;
    }
    void note(const QString &request) { m_requests.append(request); } // with m_mutex held

    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<Browse>> m_browses;             // guarded by m_mutex
    std::vector<std::shared_ptr<Resolution>> m_resolutions;     // guarded by m_mutex
    std::vector<std::shared_ptr<Publication>> m_publications;   // guarded by m_mutex
    QStringList m_requests;                                     // guarded by m_mutex
};
