// The requests to stop and to reload. On Linux these are SIGTERM/SIGINT and
// SIGHUP. On Windows a stop is Ctrl-C, Ctrl-Break or the console closing
// (or the service manager's STOP), a reload a named event that
// `quorvex-gateway --reload --config PATH` sets (or the service manager's
// PARAMCHANGE).
#pragma once

#include <string>

namespace gw::os {

enum class Request { None, Stop, Reload };

// Installs the handlers (POSIX: SIGTERM, SIGINT: stop; SIGHUP: reload; SIGPIPE
// ignored, so that a client that goes away cannot end the process.
// Windows: the console's control events: stop) and makes the console show
// UTF-8. Call once, before any thread starts. False with a reason when it
// fails.
bool installHandlers(std::string* error);

// Waits up to timeoutMs for the next request; None when none came. Requests
// that arrive while nobody waits are kept (several reloads count as one).
Request waitRequest(int timeoutMs);

// Makes waitRequest return Stop / Reload, as the signals do (tests, the
// Windows service's handler).
void requestStop();
void requestReload();

// Lets `--reload --config configPath` reach this process (Windows: creates
// the named event of the configuration's full path; POSIX: nothing, the
// gateway is found by its command line). False with a reason when it fails.
bool acceptReloads(const std::string& configPath, std::string* error);

// Asks the running gateways started with configPath (the same file, however
// named) to reload. POSIX: SIGHUP to each process of that program whose
// command line has --config naming the same file; Windows: sets the named
// event. The number of gateways asked, 0 with *error when none was.
int sendReload(const std::string& configPath, std::string* error);

}  // namespace gw::os
