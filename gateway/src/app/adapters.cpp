// The protocol adapters of quorvex-gateway, in start order. Each side adds
// its one line here.
#include "app/gateway.h"
#include "http/http_adapter.h"
#include "modbus/modbus_server.h"
#include "mqtt/mqtt.h"

namespace gw {

const std::vector<AdapterEntry>& adapterRegistry() {
  static const std::vector<AdapterEntry> registry = {
      {"modbus", modbus::make},
      {"mqtt", makeMqtt},
      {"http", http::makeHttp},
  };
  return registry;
}

}  // namespace gw
