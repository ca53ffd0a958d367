// The Modbus side's table, [modbus], and what it is read into.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/reader.h"

namespace gw {

// ---- [modbus] -------------------------------------------------------------
// An allowed client: an IPv4 address, or a network with a prefix length.
struct AllowEntry {
  std::uint32_t network = 0;  // host order
  int prefix = 32;
  bool matches(std::uint32_t addressHostOrder) const;
  bool operator==(const AllowEntry& o) const { return network == o.network && prefix == o.prefix; }
};

struct ModbusConfig {
  bool enabled = true;           // enabled
  std::string listen = "127.0.0.1";  // listen: IPv4 address to listen on
  int port = 502;                // port, 1..65535
  std::vector<AllowEntry> allow; // allow: ["A.B.C.D", "A.B.C.0/24"]; empty: any client
  int maxClients = 32;           // max_clients, 1..1024
  int idleTimeoutS = 60;         // idle_timeout_s, 0..86400: close silent clients (0: never)
  bool allows(std::uint32_t addressHostOrder) const;
  bool operator==(const ModbusConfig& o) const;
  bool operator!=(const ModbusConfig& o) const { return !(*this == o); }
};

namespace modbus {

// The [modbus] table, read into m.
Table table(ModbusConfig& m);

}  // namespace modbus
}  // namespace gw
