#include "app/adapters.h"

#ifdef QVX_GW_WITH_HTTP
#include "http/http_adapter.h"
#endif
#include "log/log.h"
#ifdef QVX_GW_WITH_MODBUS
#include "modbus/modbus_server.h"
#endif
#ifdef QVX_GW_WITH_MQTT
#include "mqtt/mqtt.h"
#endif

namespace gw {
namespace {

// A side this build does not have: its table is read as in every build, and
// a warning says so when it turns the side on.
template <typename Table>
AdapterEntry notBuilt(const char* name, Table Config::*table) {
  return {name, [name, table](Services&, const Config& c) -> std::unique_ptr<Adapter> {
            if ((c.*table).enabled) {
              log::warn(nullptr, "%s: [%s] is enabled, but this build of the gateway has no %s side",
                        name, name, name);
            }
            return nullptr;
          }};
}

}  // namespace

const std::vector<AdapterEntry>& adapterRegistry() {
  static const std::vector<AdapterEntry> registry = {
#ifdef QVX_GW_WITH_MODBUS
      adapterEntry("modbus", &Config::modbus, modbus::make),
#else
      notBuilt("modbus", &Config::modbus),
#endif
#ifdef QVX_GW_WITH_MQTT
      adapterEntry("mqtt", &Config::mqtt, makeMqtt),
#else
      notBuilt("mqtt", &Config::mqtt),
#endif
#ifdef QVX_GW_WITH_HTTP
      adapterEntry("http", &Config::http, http::makeHttp),
#else
      notBuilt("http", &Config::http),
#endif
  };
  return registry;
}

}  // namespace gw
