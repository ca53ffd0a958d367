// The core's tables: [scan], [[unit]], [log] and [history], and the checks
// across units.
#include "config/config.h"

#include <cstdlib>
#include <map>

#include "model/identity_text.h"

namespace gw {
namespace {

constexpr long long kMaxMs = 3600000;

void readScan(Reader& r, ScanConfig& s) {
  r.integer("period_ms", &s.periodMs, 10, kMaxMs);
  r.integer("threads", &s.threads, 0, 256);
  r.integer("timeout_ms", &s.timeoutMs, 10, 60000);
  bool first = r.integer("backoff_first_ms", &s.backoffFirstMs, 10, kMaxMs);
  bool max = r.integer("backoff_max_ms", &s.backoffMaxMs, 10, kMaxMs);
  if ((first || max) && s.backoffMaxMs < s.backoffFirstMs) {
    r.error(max ? "backoff_max_ms" : "backoff_first_ms",
            "backoff_max_ms (" + std::to_string(s.backoffMaxMs) +
                ") must not be below backoff_first_ms (" + std::to_string(s.backoffFirstMs) + ")");
  }
  r.boolean("discover", &s.discover);
  r.integer("search_wait_ms", &s.searchWaitMs, 10, 60000);
  r.integer("failures_offline", &s.failuresOffline, 1, 100);
  r.finish();
}

void readUnit(Reader& r, std::vector<UnitConfig>& units) {
  UnitConfig& u = units.emplace_back();
  u.line = r.tableLine();
  u.position = static_cast<int>(units.size());
  u.keyLines = r.keyLines();
  std::vector<std::string> ways;
  std::string text;
  if (r.string("ip", &text)) {
    std::uint32_t a;
    if (!parseIpv4(text, &a)) r.error("ip", "not an IPv4 address: \"" + text + "\"");
    u.way = UnitWay::Ip;
    u.address = text;
  }
  if (r.has("ip")) ways.push_back("ip");
  if (r.string("mac", &text)) {
    if (!parseMac(text, u.mac)) {
      r.error("mac", "not a MAC address (00:11:22:33:44:55): \"" + text + "\"");
    }
    u.way = UnitWay::Mac;
  }
  if (r.has("mac")) ways.push_back("mac");
  if (r.string("host", &text)) {
    if (text.size() > 255) r.error("host", "longer than 255 characters");
    u.way = UnitWay::Host;
    u.address = text;
  }
  if (r.has("host")) ways.push_back("host");
  if (r.string("via", &text)) {
    if (text.size() > 255) r.error("via", "longer than 255 characters");
    u.way = UnitWay::Via;
    u.address = text;
  }
  if (r.has("via")) ways.push_back("via");
  bool via = r.has("via");
  for (const char* k : {"config_port", "data_port", "cp_port"}) {
    if (r.has(k) && !via) r.error(k, "only with via (a unit reached through a router)");
  }
  r.integer("config_port", &u.configPort, 1, 65535);
  r.integer("data_port", &u.dataPort, 0, 65535);
  r.integer("cp_port", &u.cpPort, 1, 65535);
  int value = 0;
  if (r.integer("id", &value, 0, 15)) u.id = value;
  if (r.integer("model", &value, 0, 10)) u.model = value;
  if (r.string("name", &text, true)) {
    if (!validUnitName(text)) {
      r.error("name", "\"" + text +
                          "\" is not a unit name (1 to 64 letters, digits, '-' and '_')");
    }
    u.name = text;
  }
  r.integer("modbus_unit", &u.modbusUnit, 1, 247);
  if (ways.size() > 1) {
    r.error(ways[1], "give only one of ip, mac, host and via (also found: " + ways[0] + ")");
  } else if (ways.empty()) {
    if (r.has("id") && r.has("model")) {
      u.way = UnitWay::IdModel;
    } else {
      r.errorAtTable("give one of ip, mac, host or via (or id and model of a searched unit)");
    }
  }
  r.finish();
}

void readLog(Reader& r, LogConfig& l) {
  if (r.string("level", &l.level)) {
    if (l.level != "error" && l.level != "warn" && l.level != "info" && l.level != "debug") {
      r.error("level", "must be \"error\", \"warn\", \"info\" or \"debug\" (got \"" + l.level +
                           "\")");
    }
  }
  if (r.string("file", &l.file)) l.file = besideConfig(r.file(), l.file);
  r.integer("file_max_mb", &l.fileMaxMb, 1, 1024);
  r.integer("file_keep", &l.fileKeep, 1, 100);
  r.finish();
}

void readHistory(Reader& r, HistoryConfig& h) {
  r.boolean("enabled", &h.enabled);
  if (r.string("path", &h.path)) h.path = besideConfig(r.file(), h.path);
  r.integer("flush_ms", &h.flushMs, 10, 60000);
  r.integer("retention_days", &h.retentionDays, 0, 36500);
  r.integer("max_mb", &h.maxMb, 0, 1048576);
  r.integer("queue_size", &h.queueSize, 1000, 10000000);
  r.integer("audit_wait_ms", &h.auditWaitMs, 0, 60000);
  r.finish();
}

// The history file without a path: in the state directory systemd gives the
// service ($STATE_DIRECTORY, the first of its list), else beside the
// configuration.
std::string defaultHistoryPath(const std::string& configFile) {
  const char* state = std::getenv("STATE_DIRECTORY");
  if (state != nullptr && *state != '\0') {
    std::string dir(state);
    return dir.substr(0, dir.find(':')) + "/history.db";
  }
  return besideConfig(configFile, "history.db");
}

// Checks across units: names, modbus_unit numbers, the same unit twice.
void checkUnits(CoreConfig& c, std::vector<ConfigError>& errors) {
  if (c.units.size() > 255) {
    errors.push_back({c.file, c.units[255].line, "unit",
                      "at most 255 units (the library's table holds 255 reached directly)"});
  }
  struct Numbered {
    const UnitConfig* unit;
    bool written;  // modbus_unit given, not its place in the list
  };
  std::map<int, Numbered> numbers;
  std::map<std::string, const UnitConfig*> names;
  std::map<std::string, const UnitConfig*> keys;
  for (UnitConfig& u : c.units) {
    bool written = u.modbusUnit != 0;
    if (!written) u.modbusUnit = u.position <= 247 ? u.position : 0;
    if (u.modbusUnit != 0) {
      auto [it, fresh] = numbers.emplace(u.modbusUnit, Numbered{&u, written});
      const Numbered& first = it->second;
      std::string number = "modbus_unit " + std::to_string(u.modbusUnit);
      // The message goes to a modbus_unit that is written: this unit's, else
      // the first one's, which took this unit's place.
      if (!fresh && written) {
        errors.push_back({c.file, u.lineOf("modbus_unit"), "unit.modbus_unit",
                          number + " is already used by the unit at line " +
                              std::to_string(first.unit->line) +
                              (first.written ? "" : " (its place in the list)")});
      } else if (!fresh) {
        errors.push_back({c.file, first.unit->lineOf("modbus_unit"), "unit.modbus_unit",
                          number + " is the place in the list of the unit at line " +
                              std::to_string(u.line) + ", which has no modbus_unit of its own"});
      }
    }
    if (!u.name.empty()) {
      auto [it, fresh] = names.emplace(u.name, &u);
      if (!fresh) {
        errors.push_back({c.file, u.lineOf("name"), "unit.name",
                          "name \"" + u.name + "\" is already used by the unit at line " +
                              std::to_string(it->second->line)});
      }
    }
    if (u.way != UnitWay::IdModel) {
      auto [it, fresh] = keys.emplace(u.key(), &u);
      if (!fresh) {
        std::string way = wayName(u.way);
        errors.push_back({c.file, u.lineOf(way), "unit." + way,
                          "the same unit as at line " + std::to_string(it->second->line)});
      }
    }
  }
}

}  // namespace

Table scanTable(CoreConfig& c) {
  return {"scan", false, [&c](Reader& r) { readScan(r, c.scan); }};
}

Table unitTable(CoreConfig& c) {
  return {"unit", true, [&c](Reader& r) { readUnit(r, c.units); }};
}

Table logTable(CoreConfig& c) {
  return {"log", false, [&c](Reader& r) { readLog(r, c.log); }};
}

Table historyTable(CoreConfig& c) {
  return {"history", false, [&c](Reader& r) { readHistory(r, c.history); }};
}

void finishCore(CoreConfig& c, std::vector<ConfigError>& errors) {
  checkUnits(c, errors);
  if (c.history.path.empty()) c.history.path = defaultHistoryPath(c.file);
}

void finishBuiltCore(CoreConfig& c, std::vector<ConfigError>& errors) {
  for (std::size_t i = 0; i < c.units.size(); ++i) {
    UnitConfig& u = c.units[i];
    u.position = static_cast<int>(i) + 1;
    if (!u.name.empty() && !validUnitName(u.name)) {
      errors.push_back({c.file, 0, "unit.name", "\"" + u.name + "\" is not a unit name"});
    }
  }
  finishCore(c, errors);
}

const char* wayName(UnitWay w) {
  switch (w) {
    case UnitWay::Ip: return "ip";
    case UnitWay::Mac: return "mac";
    case UnitWay::Host: return "host";
    case UnitWay::Via: return "via";
    case UnitWay::IdModel: return "id/model";
  }
  return "?";
}

std::string UnitConfig::key() const {
  std::string k = wayName(way);
  k += '|';
  k += way == UnitWay::Mac ? macText(mac) : address;
  if (way == UnitWay::Via) {
    k += '|' + std::to_string(configPort) + '|' + std::to_string(dataPort) + '|' +
         std::to_string(cpPort);
  }
  k += "|id=" + (id ? std::to_string(*id) : std::string("-"));
  k += "|model=" + (model ? std::to_string(*model) : std::string("-"));
  return k;
}

int UnitConfig::lineOf(const std::string& key) const {
  auto it = keyLines.find(key);
  return it != keyLines.end() ? it->second : line;
}

bool UnitConfig::operator==(const UnitConfig& o) const {
  return key() == o.key() && name == o.name && modbusUnit == o.modbusUnit;
}

bool ScanConfig::operator==(const ScanConfig& o) const {
  return periodMs == o.periodMs && threads == o.threads && timeoutMs == o.timeoutMs &&
         backoffFirstMs == o.backoffFirstMs && backoffMaxMs == o.backoffMaxMs &&
         discover == o.discover && searchWaitMs == o.searchWaitMs &&
         failuresOffline == o.failuresOffline;
}

}  // namespace gw
