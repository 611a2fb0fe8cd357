// The C entry points of the local server.
#include "Guarded.h"
#include "LocalServer.h"

using namespace ostrax;

extern "C" {

// Blocks the calling thread for the server's whole run, and returns OSTRAX_OK only after a
// shutdown has ended every connection.
OSTRAX_API ostrax_result ostrax_server_start(ostrax_client_count_handler client_count)
{
    return capi::guarded("ostrax_server_start", [&] { return server::runServer(client_count); });
}

OSTRAX_API void ostrax_server_shutdown(void)
{
    capi::guarded("ostrax_server_shutdown", [] {
        // Called from inside the client-count handler, this only asks for the stop, because
        // waiting there would never end.
        server::stopServer();
        return OSTRAX_OK;
    });
}
}
