// The driver search path and the driver name rule.
#include "DriverSearchPath.h"

#include <ostrax/ostrax.h>

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrax::drivers {

namespace {

// Returns the folder holding the running executable, read from the /proc/self/exe link and given
// without a trailing slash. It is empty when the link cannot be read or holds no slash; for
// example, "/opt/app/bin/dash" gives "/opt/app/bin".
std::string executableFolder()
{
    char path[PATH_MAX];
    // readlink adds no terminating NUL, so the returned length bounds the string, and one byte of
    // the buffer is held back.
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return {};
    std::string executable(path, size_t(length));
    size_t slash = executable.rfind('/');
    return slash == std::string::npos ? std::string() : executable.substr(0, slash);
}

bool isRegularFile(const std::string &path)
{
    struct stat info{};
    // stat follows symbolic links, so a link to a regular file counts, while directories, devices
    // and missing paths do not.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

} // namespace

bool isValidDriverName(std::string_view name)
{
    // The length bound keeps the name and its terminator within OSTRAX_NAME_SIZE bytes, and a
    // leading dot rules out names such as "." and "..".
    if (name.empty() || name.size() >= OSTRAX_NAME_SIZE || name.front() == '.')
        return false;
    // Only ASCII letters, digits, '_', '-' and '.' pass; '/' is not among them, so a name can
    // never reach outside a search folder.
    for (char c : name) {
        bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'
                    || c == '-' || c == '.';
        if (!safe)
            return false;
    }
    return true;
}

std::vector<std::string> driverFolders()
{
    std::vector<std::string> folders;
    if (const char *configured = std::getenv("OSTRAX_DRIVER_PATH")) {
        std::string_view rest(configured);
        // Entries are split on ':', and empty ones (as in "a::b" or a trailing colon) and relative
        // ones are dropped. For example, "/x:rel:/y" yields "/x", then "/y".
        while (!rest.empty()) {
            size_t colon = rest.find(':');
            std::string_view folder = rest.substr(0, colon);
            if (!folder.empty() && folder.front() == '/')
                folders.emplace_back(folder);
            // The last entry has no colon after it, so substr above already took it whole.
            if (colon == std::string_view::npos)
                break;
            rest.remove_prefix(colon + 1);
        }
    }
    std::string own = executableFolder();
    // Without an executable folder, both built-in folders are left out and only the environment
    // entries remain.
    if (!own.empty()) {
        folders.push_back(own + "/../lib/ostrax-dashboard/drivers");
        folders.push_back(own + "/drivers");
    }
    return folders;
}

std::optional<std::string> findDriverLibrary(std::string_view name)
{
    if (!isValidDriverName(name))
        return std::nullopt;
    // The folder list is rebuilt on every call, so a change to OSTRAX_DRIVER_PATH applies from the
    // next lookup.
    for (const std::string &folder : driverFolders()) {
        std::string candidate = folder + "/" + std::string(name) + ".so";
        if (isRegularFile(candidate))
            return candidate;
    }
    return std::nullopt;
}

std::string baseName(std::string_view path)
{
    // Trailing slashes are dropped but a lone "/" is kept: "/usr/bin/" gives "bin", "/" gives "/",
    // and a path with no slash comes back whole.
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

} // namespace ostrax::drivers
