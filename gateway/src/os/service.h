// The gateway as a Windows service: installing and removing it, running
// under the service manager (whose STOP and SHUTDOWN are the orderly stop
// and PARAMCHANGE a reload, through os/os.h), and the Windows event log.
// On Linux the systemd unit runs the gateway: these calls say so, and the
// event log is the journal (standard error).
#pragma once

#include <functional>
#include <string>

namespace gw::os {

// Registers the service `name` that runs this program with
// --service --config configPath (its full path), started with the system,
// and the event log's source of that name. False with a reason.
bool installService(const std::string& name, const std::string& configPath, std::string* error);

// Stops the service when it runs, then removes it and its event source.
bool uninstallService(const std::string& name, std::string* error);

// Runs body as the service `name` once the service manager started this
// process: the service is "start pending" until serviceRunning(), "stop
// pending" after a STOP or SHUTDOWN, and "stopped" with body's result when
// body returns. False with a reason (and body not run) when this process
// was not started by the service manager.
bool runService(const std::string& name, const std::function<int()>& body, int* status,
                std::string* error);

// Tells the service manager that the service runs (nothing outside a
// service).
void serviceRunning();

// Whether this process runs as a service.
bool inService();

// A line in the Windows event log (Application, the service's source);
// nothing outside a service.
enum class Event { Info, Warning, Error };
void eventLog(Event kind, const std::string& text);

// Where the service's log file goes when [log] names none:
// %ProgramData%\Quorvex\quorvex-gateway.log (the folder made); "" on
// systems whose service manager takes standard error (systemd's journal).
std::string defaultServiceLogFile();

}  // namespace gw::os
