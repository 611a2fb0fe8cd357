// Which ServiceDiscovery backend the process uses.
#include "ServiceDiscovery.h"

#include <mutex>

namespace platform {
namespace {

std::mutex installMutex;
// Guarded by installMutex. Never destroyed: the daemon's event thread may still post
// while the process exits.
std::shared_ptr<ServiceDiscovery> &installed()
{
    static auto *backend = new std::shared_ptr<ServiceDiscovery>;
    return *backend;
}

} // namespace

std::shared_ptr<ServiceDiscovery> serviceDiscovery()
{
    std::lock_guard lock(installMutex);
    return installed();
}

std::shared_ptr<ServiceDiscovery> installServiceDiscovery(std::shared_ptr<ServiceDiscovery> backend)
{
    std::lock_guard lock(installMutex);
    if (!installed())
        installed() = std::move(backend);
    return installed();
}

} // namespace platform
