// Windows side of the service calls (os/service.h): the service control
// manager's API and the event log.
#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>

#include "os/os.h"
#include "os/service.h"
#include "os/system.h"
#include "os/win32_text.h"

namespace gw::os {
namespace {

using win32::wide;

// Connects the gateway to the service control manager. runService leaves the name and body in
// globals, because the dispatcher's callback takes no context of ours, and blocks while
// serviceMain registers onControl, runs body and reports its result. Controls arrive in onControl,
// which passes them on through requestStop and requestReload, and state changes go to the manager
// through report, under g_statusLock. installService and uninstallService work apart from this,
// from an ordinary process, and share only the event source's registry key with each other.
std::wstring g_name;
// Borrowed from runService's caller; it stays valid because runService does not return while the
// dispatcher runs.
const std::function<int()>* g_body = nullptr;
int g_result = 0;
std::atomic<bool> g_inService{false};
SERVICE_STATUS_HANDLE g_handle = nullptr;
std::mutex g_statusLock;  // the handler's thread and the service's report
SERVICE_STATUS g_status{};

std::string lastError() { return systemErrorText(GetLastError()); }

void report(DWORD state, int result = 0) {
  std::lock_guard<std::mutex> g(g_statusLock);
  // No handle means not a service, or not registered yet, so serviceRunning does nothing in a
  // console run.
  if (g_handle == nullptr) return;
  // Once stopping, a late "running" does not undo it.
  if (state == SERVICE_RUNNING && g_status.dwCurrentState == SERVICE_STOP_PENDING) return;
  g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_status.dwCurrentState = state;
  // While the start is pending no controls are accepted, so a STOP can be delivered only after
  // serviceRunning.
  g_status.dwControlsAccepted =
      state == SERVICE_RUNNING || state == SERVICE_STOP_PENDING
          ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE
          : 0;
  // A non-zero result travels in the service-specific field, which the manager reads only with
  // this Win32 code: body returning 3 gives ERROR_SERVICE_SPECIFIC_ERROR and 3.
  g_status.dwWin32ExitCode = result == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  g_status.dwServiceSpecificExitCode = static_cast<DWORD>(result);
  bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  // The manager takes a growing check point as progress. A start reports 1, running resets it to
  // 0, and the stop begins at 1 again.
  g_status.dwCheckPoint = pending ? g_status.dwCheckPoint + 1 : 0;
  // A start waits for the first sweep's set-up; a stop for the sweep in
  // progress and every unit's close.
  g_status.dwWaitHint = pending ? 30000 : 0;
  SetServiceStatus(g_handle, &g_status);
}

DWORD WINAPI onControl(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      // Reported before the stop is requested: the other way round, body could return and report
      // STOPPED first, and this call would then put the state back to pending.
      report(SERVICE_STOP_PENDING);
      requestStop();
      return NO_ERROR;
    case SERVICE_CONTROL_PARAMCHANGE:
      requestReload();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  g_handle = RegisterServiceCtrlHandlerExW(g_name.c_str(), onControl, nullptr);
  if (g_handle == nullptr) return;
  // Set before body runs, so that inService and eventLog already answer as a service inside it.
  g_inService = true;
  report(SERVICE_START_PENDING);
  // Body runs on the thread the dispatcher started for the service, not on the one that called
  // runService.
  g_result = (*g_body)();
  report(SERVICE_STOPPED, g_result);
}

std::wstring eventSourceKey(const std::wstring& name) {
  return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + name;
}

// Closes a service manager's handle when it goes.
struct Handle {
  // May be null after a failed open. Where a function holds both, the service is declared after
  // the manager and so closes first.
  SC_HANDLE h;
  ~Handle() {
    if (h) CloseServiceHandle(h);
  }
};

std::string managerError(const std::string& what) {
  DWORD e = GetLastError();
  if (e == ERROR_ACCESS_DENIED) return what + ": access denied (run it in an administrator's console)";
  return what + ": " + systemErrorText(e);
}

}  // namespace

bool installService(const std::string& name, const std::string& configPath, std::string* error) {
  std::wstring given = wide(configPath, CP_ACP);
  std::wstring full = win32::fullPath(given);
  wchar_t exe[32768];
  DWORD m = GetModuleFileNameW(nullptr, exe, 32768);
  // GetModuleFileNameW returns the buffer's size when it had to cut the path, so 32768 counts as a
  // failure too.
  if (full.empty() || m == 0 || m >= 32768) {
    *error = "cannot tell the full paths of the program and the configuration: " + lastError();
    return false;
  }
  std::wstring wname = wide(name, CP_ACP);
  // The manager stores this as one command line, so the quotes keep a path with spaces a single
  // argument. The configuration's path is made full because a service does not start in the
  // installer's working directory.
  std::wstring command = L"\"" + std::wstring(exe) + L"\" --service --config \"" + full + L"\"";
  // The default name is left out of the command line; another name is passed along with
  // --service-name.
  if (name != "quorvex-gateway") command += L" --service-name \"" + wname + L"\"";
  Handle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE)};
  if (!manager.h) {
    *error = managerError("cannot open the service manager");
    return false;
  }
  Handle service{CreateServiceW(manager.h, wname.c_str(), L"Quorvex gateway", SERVICE_ALL_ACCESS,
                                SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                                nullptr, nullptr)};
  if (!service.h) {
    *error = GetLastError() == ERROR_SERVICE_EXISTS
                 ? "a service " + name + " exists (quorvex-gateway --uninstall-service removes it)"
                 : managerError("cannot create the service " + name);
    return false;
  }
  std::wstring text = L"Keeps the VORTX units of " + full +
                      L" connected and serves them over Modbus TCP, MQTT and HTTP.";
  SERVICE_DESCRIPTIONW description{&text[0]};
  // The service exists from here on, so a failure to set the description or the event source does
  // not fail the installation.
  ChangeServiceConfig2W(service.h, SERVICE_CONFIG_DESCRIPTION, &description);
  // The event log's source: its lines carry the text itself (no message
  // file), which the Event Viewer shows below its note on the description.
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, eventSourceKey(wname).c_str(), 0, nullptr, 0,
                      KEY_SET_VALUE, nullptr, &key, nullptr) == ERROR_SUCCESS) {
    DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                   sizeof types);
    RegCloseKey(key);
  }
  return true;
}

bool uninstallService(const std::string& name, std::string* error) {
  std::wstring wname = wide(name, CP_ACP);
  Handle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (!manager.h) {
    *error = managerError("cannot open the service manager");
    return false;
  }
  // Asks only for the rights used below: stop, poll the status, delete.
  Handle service{OpenServiceW(manager.h, wname.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE)};
  if (!service.h) {
    *error = GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST
                 ? "there is no service " + name
                 : managerError("cannot open the service " + name);
    return false;
  }
  SERVICE_STATUS status{};
  // Fails when the service is not running, for example, and the wait is then skipped.
  if (ControlService(service.h, SERVICE_CONTROL_STOP, &status)) {
    // The orderly stop: up to 60 s.
    for (int i = 0; i < 600 && status.dwCurrentState != SERVICE_STOPPED; ++i) {
      Sleep(100);
      if (!QueryServiceStatus(service.h, &status)) break;
    }
  }
  // Only marks the service for deletion; the manager drops it once it has stopped and its open
  // handles are closed, including the one held here until return.
  if (!DeleteService(service.h)) {
    *error = managerError("cannot remove the service " + name);
    return false;
  }
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, eventSourceKey(wname).c_str());
  return true;
}

bool runService(const std::string& name, const std::function<int()>& body, int* status,
                std::string* error) {
  g_name = wide(name, CP_ACP);
  g_body = &body;
  // The null entry ends the table.
  SERVICE_TABLE_ENTRYW table[] = {{&g_name[0], serviceMain}, {nullptr, nullptr}};
  // Blocks until the service has stopped, so g_result is final when this succeeds.
  if (!StartServiceCtrlDispatcherW(table)) {
    *error = GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
                 ? "--service is the service manager's option (quorvex-gateway "
                   "--install-service --config FILE installs the service)"
                 : "cannot reach the service manager: " + lastError();
    return false;
  }
  *status = g_result;
  return true;
}

void serviceRunning() { report(SERVICE_RUNNING); }

bool inService() { return g_inService; }

void eventLog(Event kind, const std::string& text) {
  if (!g_inService) return;
  // Made at the first event and kept for the process's life. The check of g_inService above
  // ensures that g_name is already set.
  static HANDLE source = RegisterEventSourceW(nullptr, g_name.c_str());
  if (source == nullptr) return;
  std::wstring line = wide(text, CP_UTF8);
  const wchar_t* strings[1] = {line.c_str()};
  WORD type = kind == Event::Error     ? EVENTLOG_ERROR_TYPE
              : kind == Event::Warning ? EVENTLOG_WARNING_TYPE
                                       : EVENTLOG_INFORMATION_TYPE;
  DWORD id = kind == Event::Error ? 3 : kind == Event::Warning ? 2 : 1;
  ReportEventW(source, type, 0, id, nullptr, 1, 0, strings, nullptr);
}

std::string defaultServiceLogFile() {
  wchar_t data[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"ProgramData", data, MAX_PATH);
  // When the buffer is too small, n is the size needed rather than a length, so such a value falls
  // back to the usual folder.
  std::wstring folder = n > 0 && n < MAX_PATH ? std::wstring(data, n) : L"C:\\ProgramData";
  folder += L"\\Quorvex";
  CreateDirectoryW(folder.c_str(), nullptr);  // an existing one is fine
  std::wstring file = folder + L"\\quorvex-gateway.log";
  // A length of -1 converts up to the terminator, which narrow then drops.
  return win32::narrow(file.c_str(), -1, CP_ACP);
}

}  // namespace gw::os
