// The master token. 0 (the default) leaves the bus open as plain INDI. A non-zero
// token makes TCP clients read-only until they present it; a device with a non-zero
// access_token accepts that token as well. In-process clients are always allowed.
// The token is kept on disk only when the application runs sandboxed, in
// "<cache folder>/master-token" with mode 0600.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrax::core {

// Any thread.
uint64_t masterToken();
// Main thread in the application. Persists when ostrax_is_sandboxed is set (a write
// failure is logged at level 0; the new token holds in memory all the same).
void setMasterToken(uint64_t token);
// ostrax_start: reads the persisted token when sandboxed.
void loadMasterToken();
// ostrax_shutdown: back to 0 in memory (the file stays).
void forgetMasterToken();

// Constant-time comparison: the time taken does not depend on where the values
// differ. For the server's <authenticate> check.
bool tokensEqual(uint64_t presented, uint64_t expected);
// The decimal text a client presented, compared in constant time with expected.
// False for text that is not a plain decimal uint64.
bool tokenTextMatches(std::string_view presented, uint64_t expected);
// Whether a TCP client presenting this token (0: none yet) may change a device whose
// access_token is deviceToken: yes when neither token is set, else when it presented
// the master token or the device's own (whichever is set).
bool tokenGrantsWrite(uint64_t presented, uint64_t deviceToken);

// The framework's own file folder: $OSTRAX_CACHE_BASE, else $XDG_CACHE_HOME/OSTRAX,
// else $HOME/.cache/OSTRAX. Empty when none can be named.
std::string cacheDirectory();

} // namespace ostrax::core
