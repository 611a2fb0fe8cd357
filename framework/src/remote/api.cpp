// Remote servers: the C edge.
#include "Guarded.h"
#include "Servers.h"

using namespace ostrax;

extern "C" {

OSTRAX_API ostrax_result ostrax_connect_server(const char *name, const char *host, int32_t port,
                                               ostrax_server_entry **entry)
{
    // Both entry points hand their work to capi::guarded under their exported name and return the
    // ostrax_result it gives back; the lambda captures the caller's arguments by reference.
    return capi::guarded("ostrax_connect_server", [&] { return remote::connectServer(name, host, port, entry); });
}

OSTRAX_API ostrax_result ostrax_disconnect_server(ostrax_server_entry *entry)
{
    return capi::guarded("ostrax_disconnect_server", [&] { return remote::disconnectServer(entry); });
}
}
