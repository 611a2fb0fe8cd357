// The framework's global variables. They are plain C objects the application reads
// and writes directly; framework code reads ostrax_log_message_handler,
// ostrax_subprocess_given_up_handler and ostrax_is_sandboxed with atomic loads. They
// live in the core, the package every other one uses, because the core's log and
// token read them.
#include <ostrax/ostrax.h>

extern "C" {
OSTRAX_API ostrax_log_handler ostrax_log_message_handler = nullptr;
OSTRAX_API ostrax_subprocess_handler ostrax_subprocess_given_up_handler = nullptr;
OSTRAX_API bool ostrax_is_sandboxed = false;
// Owned by the local server: 0 means 7624, negative any free port; the bound port
// while a server runs.
OSTRAX_API int32_t ostrax_server_tcp_port = 0;
// Owned by the subprocess drivers; zero-filled, so no entry is started.
OSTRAX_API ostrax_subprocess_entry ostrax_available_subprocesses[OSTRAX_MAX_SUBPROCESSES] = {};
}
