// Master token: atomic value, file persistence, constant-time checks.
#include "Token.h"

#include "Locking.h"
#include "Log.h"

#include <ostrax/ostrax.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrax::core {

namespace {

std::atomic<uint64_t> g_token{0};

// Serialises file writes, so two quick sets cannot leave the older value on disk.
std::mutex &fileMutex()
{
    static std::mutex *mutex = new std::mutex;
    return *mutex;
}

bool sandboxed()
{
    return __atomic_load_n(&ostrax_is_sandboxed, __ATOMIC_ACQUIRE);
}

std::string tokenPath()
{
    std::string folder = cacheDirectory();
    return folder.empty() ? std::string() : folder + "/master-token";
}

// mkdir -p with 0700 for the folders it creates.
bool makeFolders(const std::string &path)
{
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            return true;
    }
}

// Writes the token next to its final place, then renames it over, so a crash never
// leaves half a token. Returns an error text, empty on success.
std::string writeToken(const std::string &path, uint64_t token)
{
    std::string folder = path.substr(0, path.rfind('/'));
    if (!makeFolders(folder))
        return "cannot create " + folder + ": " + std::strerror(errno);
    std::string temporary = path + ".XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC); // mode 0600; R4: never inherited by a driver
    if (fd < 0)
        return "cannot write " + folder + ": " + std::strerror(errno);
    char text[24];
    auto [end, error] = std::to_chars(text, text + sizeof text - 1, token);
    *end++ = '\n';
    size_t length = size_t(end - text);
    bool written = ::fchmod(fd, 0600) == 0 && ::write(fd, text, length) == ssize_t(length) && ::fsync(fd) == 0;
    int saved = errno;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        if (written)
            saved = errno;
        ::unlink(temporary.c_str());
        return "cannot write " + path + ": " + std::strerror(saved);
    }
    return {};
}

} // namespace

std::string cacheDirectory()
{
    if (const char *base = std::getenv("OSTRAX_CACHE_BASE"); base && *base)
        return base;
    if (const char *xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg)
        return std::string(xdg) + "/OSTRAX";
    if (const char *home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.cache/OSTRAX";
    return {};
}

uint64_t masterToken()
{
    return g_token.load(std::memory_order_acquire);
}

void setMasterToken(uint64_t token)
{
    std::string problem;
    {
        Guard guard(fileMutex());
        g_token.store(token, std::memory_order_release);
        if (!sandboxed())
            return;
        std::string path = tokenPath();
        if (path.empty())
            problem = "no cache folder to keep the master token in";
        else if (token == 0)
            ::unlink(path.c_str()); // 0 is the default: nothing to keep
        else
            problem = writeToken(path, token);
    }
    if (!problem.empty())
        logLine(OSTRAX_LOG_ERROR, "Token", problem);
}

void loadMasterToken()
{
    if (!sandboxed())
        return;
    std::string problem;
    {
        Guard guard(fileMutex());
        std::string path = tokenPath();
        int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            return; // never set: the bus stays open
        char text[32] = {};
        ssize_t length = ::read(fd, text, sizeof text - 1);
        struct stat info{};
        if (::fstat(fd, &info) == 0 && (info.st_mode & 077) != 0)
            ::fchmod(fd, 0600); // a secret must not stay readable by others
        ::close(fd);
        uint64_t token = 0;
        auto [end, error] = std::from_chars(text, text + (length > 0 ? length : 0), token);
        if (error == std::errc() && (*end == '\n' || *end == '\0'))
            g_token.store(token, std::memory_order_release);
        else
            problem = "ignoring unreadable " + path;
    }
    if (!problem.empty())
        logLine(OSTRAX_LOG_ERROR, "Token", problem);
}

void forgetMasterToken()
{
    g_token.store(0, std::memory_order_release);
}

bool tokensEqual(uint64_t presented, uint64_t expected)
{
    // Accumulate the difference of every byte; no early exit the compiler could keep.
    volatile uint8_t difference = 0;
    for (int shift = 0; shift < 64; shift += 8)
        difference = difference | uint8_t(((presented ^ expected) >> shift) & 0xFF);
    return difference == 0;
}

bool tokenTextMatches(std::string_view presented, uint64_t expected)
{
    uint64_t value = 0;
    auto [end, error] = std::from_chars(presented.data(), presented.data() + presented.size(), value);
    bool parsed = error == std::errc() && end == presented.data() + presented.size() && !presented.empty();
    bool equal = tokensEqual(value, expected); // computed either way: no timing hint
    return parsed && equal;
}

bool tokenGrantsWrite(uint64_t presented, uint64_t deviceToken)
{
    uint64_t master = masterToken();
    if (master == 0 && deviceToken == 0)
        return true;
    bool byMaster = master != 0 && tokensEqual(presented, master);
    bool byDevice = deviceToken != 0 && tokensEqual(presented, deviceToken);
    return byMaster || byDevice;
}

} // namespace ostrax::core
