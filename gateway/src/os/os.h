// What the gateway needs of the operating system beyond sockets and threads:
// the requests to stop and to reload. On Linux these are SIGTERM/SIGINT and
// SIGHUP; a Windows service build provides the same calls from its service
// control handler (stop) and a control code or named event (reload).
#pragma once

#include <string>

namespace gw::os {

enum class Request { None, Stop, Reload };

// Installs the handlers (SIGTERM, SIGINT: stop; SIGHUP: reload) and ignores
// SIGPIPE, so that a client that goes away cannot end the process. Call once,
// before any thread starts. False with a reason when it fails.
bool installHandlers(std::string* error);

// Waits up to timeoutMs for the next request; None when none came. Requests
// that arrive while nobody waits are kept (several reloads count as one).
Request waitRequest(int timeoutMs);

// Makes waitRequest return Stop / Reload, as the signals do (tests, the
// Windows service's handler).
void requestStop();
void requestReload();

}  // namespace gw::os
