// The protocol adapters of quorvex-gateway, in start order. Each side adds
// its one line here.
#include "main/gateway.h"

namespace gw {

const std::vector<AdapterEntry>& adapterRegistry() {
  static const std::vector<AdapterEntry> registry = {
  };
  return registry;
}

}  // namespace gw
