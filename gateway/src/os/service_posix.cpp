// POSIX side of the service calls (os/service.h): the systemd unit runs the
// gateway, its journal takes standard error.
#include "os/service.h"

namespace gw::os {
namespace {

const char kNotHere[] =
    "a Windows service option; on Linux the systemd unit quorvex-gateway.service runs the "
    "gateway (docs/gateway/operations.md)";

}  // namespace

bool installService(const std::string&, const std::string&, std::string* error) {
  if (error) *error = kNotHere;
  return false;
}

bool uninstallService(const std::string&, std::string* error) {
  if (error) *error = kNotHere;
  return false;
}

bool runService(const std::string&, const std::function<int()>&, int*, std::string* error) {
  if (error) *error = kNotHere;
  return false;
}

void serviceRunning() {}

bool inService() { return false; }

void eventLog(Event, const std::string&) {}

std::string defaultServiceLogFile() { return {}; }

}  // namespace gw::os
