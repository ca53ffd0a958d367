#include "modbus/modbus_config.h"

#include <string>

namespace gw {
namespace {

void readModbus(Reader& r, ModbusConfig& m) {
  r.boolean("enabled", &m.enabled);
  std::string text;
  if (r.string("listen", &text)) {
    std::uint32_t a;
    if (!parseIpv4(text, &a)) r.error("listen", "not an IPv4 address: \"" + text + "\"");
    m.listen = text;
  }
  r.integer("port", &m.port, 1, 65535);
  std::vector<std::pair<std::string, int>> allow;
  if (r.strings("allow", &allow)) {
    for (const auto& [entry, line] : allow) {
      AllowEntry e;
      std::string addr = entry;
      std::size_t slash = entry.find('/');
      bool ok = true;
      if (slash != std::string::npos) {
        addr = entry.substr(0, slash);
        std::string bits = entry.substr(slash + 1);
        ok = !bits.empty() && bits.size() <= 2 &&
             bits.find_first_not_of("0123456789") == std::string::npos;
        if (ok) e.prefix = std::stoi(bits);
        ok = ok && e.prefix <= 32;
      }
      ok = ok && parseIpv4(addr, &e.network);
      if (!ok) {
        r.error("allow", line, "not an IPv4 address or network (A.B.C.D or A.B.C.D/N): \"" +
                                   entry + "\"");
      } else {
        m.allow.push_back(e);
      }
    }
  }
  r.integer("max_clients", &m.maxClients, 1, 1024);
  r.integer("idle_timeout_s", &m.idleTimeoutS, 0, 86400);
  r.finish();
}

}  // namespace

Table modbus::table(ModbusConfig& m) {
  return {"modbus", false, [&m](Reader& r) { readModbus(r, m); }};
}

bool AllowEntry::matches(std::uint32_t address) const {
  if (prefix <= 0) return true;
  std::uint32_t mask = prefix >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix)) - 1u);
  return (address & mask) == (network & mask);
}

bool ModbusConfig::allows(std::uint32_t address) const {
  if (allow.empty()) return true;
  for (const AllowEntry& e : allow) {
    if (e.matches(address)) return true;
  }
  return false;
}

bool ModbusConfig::operator==(const ModbusConfig& o) const {
  return enabled == o.enabled && listen == o.listen && port == o.port && allow == o.allow &&
         maxClients == o.maxClients && idleTimeoutS == o.idleTimeoutS;
}

}  // namespace gw
