// Windows side of the stop and reload requests: three auto-reset events
// (stop, reload, and the named reload event of the configuration) that
// waitRequest waits for. The console's control handler runs on a thread of
// its own and sets the stop event.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "os/os.h"
#include "os/service.h"
#include "os/system.h"
#include "os/win32_text.h"

namespace gw::os {
namespace {

HANDLE g_stop = nullptr;
HANDLE g_reload = nullptr;
HANDLE g_named = nullptr;  // set by acceptReloads; kept for the process's life

bool ensureEvents() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_stop = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    g_reload = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  });
  return g_stop != nullptr && g_reload != nullptr;
}

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      requestStop();
      return TRUE;
    case CTRL_LOGOFF_EVENT:
      // A service outlives the users' sessions.
      if (inService()) return TRUE;
      [[fallthrough]];
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends when this handler returns: it waits for the orderly
      // stop instead, whose return from main ends the process (the system
      // ends it after its own time-out, some seconds, in any case).
      requestStop();
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

// The event's name: one per configuration file, from its full, long,
// lower-case path (Windows' file names ignore case), hashed because a name
// holds no backslash. Global\ reaches a service in session 0 from a user's
// console; Local\ is where a process without the right to make global
// objects makes it.
std::wstring eventName(const std::string& configPath, bool global) {
  std::wstring given = win32::wide(configPath, CP_ACP);
  std::wstring path = win32::fullPath(given);
  if (path.empty()) path = given;
  wchar_t longer[32768];
  DWORD n = GetLongPathNameW(path.c_str(), longer, 32768);
  if (n > 0 && n < 32768) path.assign(longer, n);
  if (!path.empty()) CharLowerBuffW(&path[0], static_cast<DWORD>(path.size()));
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (wchar_t c : path) {
    h ^= static_cast<std::uint16_t>(c);
    h *= 1099511628211ull;
  }
  wchar_t name[96];
  std::swprintf(name, 96, L"%ls\\quorvex-gateway-reload-%016llx", global ? L"Global" : L"Local",
                static_cast<unsigned long long>(h));
  return name;
}

}  // namespace

bool installHandlers(std::string* error) {
  if (!ensureEvents()) {
    if (error) *error = "cannot make the stop and reload events: " + systemErrorText(GetLastError());
    return false;
  }
  if (!SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
    if (error) *error = "cannot handle the console's Ctrl-C: " + systemErrorText(GetLastError());
    return false;
  }
  // The log is UTF-8.
  SetConsoleOutputCP(CP_UTF8);
  return true;
}

Request waitRequest(int timeoutMs) {
  if (!ensureEvents()) return Request::None;
  HANDLE events[3] = {g_stop, g_reload, g_named};
  DWORD count = g_named ? 3 : 2;
  DWORD r = WaitForMultipleObjects(count, events, FALSE,
                                   timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
  if (r == WAIT_OBJECT_0) {
    // A stop wins over reloads that came with it.
    for (DWORD i = 1; i < count; ++i) WaitForSingleObject(events[i], 0);
    return Request::Stop;
  }
  if (r == WAIT_OBJECT_0 + 1 || r == WAIT_OBJECT_0 + 2) {
    if (WaitForSingleObject(g_stop, 0) == WAIT_OBJECT_0) return Request::Stop;
    for (DWORD i = 1; i < count; ++i) WaitForSingleObject(events[i], 0);  // one reload for all
    return Request::Reload;
  }
  return Request::None;
}

void requestStop() {
  if (ensureEvents()) SetEvent(g_stop);
}

void requestReload() {
  if (ensureEvents()) SetEvent(g_reload);
}

bool acceptReloads(const std::string& configPath, std::string* error) {
  if (g_named) return true;
  HANDLE h = CreateEventW(nullptr, FALSE, FALSE, eventName(configPath, true).c_str());
  if (h == nullptr && GetLastError() == ERROR_ACCESS_DENIED) {
    h = CreateEventW(nullptr, FALSE, FALSE, eventName(configPath, false).c_str());
  }
  if (h == nullptr) {
    if (error) *error = "cannot make the reload event: " + systemErrorText(GetLastError());
    return false;
  }
  g_named = h;
  return true;
}

int sendReload(const std::string& configPath, std::string* error) {
  int asked = 0;
  DWORD denied = 0;
  for (bool global : {true, false}) {
    HANDLE h = OpenEventW(EVENT_MODIFY_STATE, FALSE, eventName(configPath, global).c_str());
    if (h == nullptr) {
      if (GetLastError() == ERROR_ACCESS_DENIED) denied = ERROR_ACCESS_DENIED;
      continue;
    }
    if (SetEvent(h)) ++asked;
    CloseHandle(h);
  }
  if (asked == 0 && error) {
    *error = denied ? "the gateway of " + configPath +
                          " runs, but this user may not ask it (an administrator's console may)"
                    : "no running quorvex-gateway was started with --config " + configPath;
  }
  return asked;
}

}  // namespace gw::os
