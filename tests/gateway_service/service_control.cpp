// Sends a control code to a Windows service through the service manager,
// as an administrator's tool would (Wine's sc has no "control" command):
//
//   quorvex_service_control NAME paramchange|stop|interrogate
//
// Prints the service's state after the call; exit status 0 when the service
// manager took the control, 1 otherwise.
#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s NAME paramchange|stop|interrogate\n", argv[0]);
    return 2;
  }
  DWORD control = std::strcmp(argv[2], "paramchange") == 0 ? SERVICE_CONTROL_PARAMCHANGE
                  : std::strcmp(argv[2], "stop") == 0      ? SERVICE_CONTROL_STOP
                                                           : SERVICE_CONTROL_INTERROGATE;
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service =
      manager ? OpenServiceA(manager, argv[1], SERVICE_PAUSE_CONTINUE | SERVICE_STOP |
                                                   SERVICE_INTERROGATE | SERVICE_QUERY_STATUS)
              : nullptr;
  SERVICE_STATUS status{};
  bool ok = service != nullptr && ControlService(service, control, &status);
  DWORD error = ok ? 0 : GetLastError();
  std::printf("%s %s: %s, state %lu\n", argv[1], argv[2], ok ? "taken" : "refused",
              static_cast<unsigned long>(status.dwCurrentState));
  if (!ok) std::printf("error %lu\n", static_cast<unsigned long>(error));
  if (service) CloseServiceHandle(service);
  if (manager) CloseServiceHandle(manager);
  return ok ? 0 : 1;
}
