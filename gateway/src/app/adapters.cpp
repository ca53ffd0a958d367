#include "app/adapters.h"

#ifdef QVX_GW_WITH_HTTP
#include "http/http_adapter.h"
#endif
#ifdef QVX_GW_WITH_MODBUS
#include "modbus/modbus_server.h"
#endif
#ifdef QVX_GW_WITH_MQTT
#include "mqtt/mqtt.h"
#endif

namespace gw {

const std::vector<AdapterEntry>& adapterRegistry() {
  static const std::vector<AdapterEntry> registry = {
#ifdef QVX_GW_WITH_MODBUS
      {"modbus", modbus::make},
#endif
#ifdef QVX_GW_WITH_MQTT
      {"mqtt", makeMqtt},
#endif
#ifdef QVX_GW_WITH_HTTP
      {"http", http::makeHttp},
#endif
  };
  return registry;
}

}  // namespace gw
