// Parsing the configuration file with toml++ into the structures of
// config.h. Every key is read through one Reader per table, which knows the
// table's keys, their types and ranges; whatever it does not know is an
// error, so a misspelt key never passes silently. The tables are listed once,
// in kSections, and each reader asks for every one of its keys whether the
// file has it or not: reading empty tables lists every key (configKeys).
#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include "config/config.h"

namespace gw {
namespace {

int lineOf(const toml::node& n) { return static_cast<int>(n.source().begin.line); }

// Reads the keys of one table and reports every problem with its line.
class Reader {
 public:
  Reader(const toml::table& t, std::string section, const std::string& file,
         std::vector<ConfigError>& errors)
      : table_(t), section_(std::move(section)), file_(file), errors_(errors) {}

  // Whether key is present (and marks it known).
  bool has(const std::string& key) {
    if (std::find(known_.begin(), known_.end(), key) == known_.end()) known_.push_back(key);
    return table_.contains(key);
  }
  // The keys asked for so far, in the order asked.
  const std::vector<std::string>& known() const { return known_; }
  // The line of every key written in the table.
  std::map<std::string, int> keyLines() const {
    std::map<std::string, int> out;
    for (auto&& [k, v] : table_) out[std::string(k.str())] = lineOfKey(std::string(k.str()));
    return out;
  }

  void error(const std::string& key, int line, const std::string& message) {
    errors_.push_back({file_, line, section_ + "." + key, message});
  }
  void error(const std::string& key, const std::string& message) {
    error(key, lineOfKey(key), message);
  }
  // A message about the table as a whole (at its header line).
  void errorAtTable(const std::string& message) {
    errors_.push_back({file_, tableLine_ > 0 ? tableLine_ : lineOf(table_), section_, message});
  }
  void setTableLine(int line) { tableLine_ = line; }

  int lineOfKey(const std::string& key) const {
    for (auto&& [k, v] : table_) {
      if (k.str() == key) {
        int l = static_cast<int>(k.source().begin.line);
        return l > 0 ? l : lineOf(v);
      }
    }
    return lineOf(table_);
  }

  bool integer(const std::string& key, int* out, long long lo, long long hi) {
    if (!has(key)) return false;
    const toml::node& n = *table_.get(key);
    const auto* v = n.as_integer();
    if (v == nullptr) {
      error(key, "must be an integer (got " + typeName(n) + ")");
      return false;
    }
    long long x = v->get();
    if (x < lo || x > hi) {
      error(key, "must be between " + std::to_string(lo) + " and " + std::to_string(hi) +
                     " (got " + std::to_string(x) + ")");
      return false;
    }
    *out = static_cast<int>(x);
    return true;
  }

  bool boolean(const std::string& key, bool* out) {
    if (!has(key)) return false;
    const toml::node& n = *table_.get(key);
    const auto* v = n.as_boolean();
    if (v == nullptr) {
      error(key, "must be true or false (got " + typeName(n) + ")");
      return false;
    }
    *out = v->get();
    return true;
  }

  bool string(const std::string& key, std::string* out, bool allowEmpty = false) {
    if (!has(key)) return false;
    const toml::node& n = *table_.get(key);
    const auto* v = n.as_string();
    if (v == nullptr) {
      error(key, "must be a string (got " + typeName(n) + ")");
      return false;
    }
    if (!allowEmpty && v->get().empty()) {
      error(key, "must not be empty");
      return false;
    }
    if (v->get().find('\0') != std::string::npos) {
      error(key, "must not contain a NUL character");
      return false;
    }
    *out = v->get();
    return true;
  }

  // A list of strings; false (with an error) when it is something else.
  bool strings(const std::string& key, std::vector<std::pair<std::string, int>>* out) {
    if (!has(key)) return false;
    const toml::node& n = *table_.get(key);
    const auto* a = n.as_array();
    if (a == nullptr) {
      error(key, "must be a list of strings (got " + typeName(n) + ")");
      return false;
    }
    bool ok = true;
    for (const toml::node& e : *a) {
      const auto* s = e.as_string();
      if (s == nullptr) {
        error(key, lineOf(e), "must be a list of strings (an element is " + typeName(e) + ")");
        ok = false;
        continue;
      }
      int l = lineOf(e);
      out->push_back({s->get(), l > 0 ? l : lineOfKey(key)});
    }
    return ok;
  }

  // Every key not asked for is unknown.
  void finish() {
    for (auto&& [k, v] : table_) {
      if (std::find(known_.begin(), known_.end(), k.str()) == known_.end()) {
        int l = static_cast<int>(k.source().begin.line);
        errors_.push_back({file_, l > 0 ? l : lineOf(v), section_ + "." + std::string(k.str()),
                           "unknown key"});
      }
    }
  }

  static std::string typeName(const toml::node& n) {
    switch (n.type()) {
      case toml::node_type::string: return "a string";
      case toml::node_type::integer: return "an integer";
      case toml::node_type::floating_point: return "a number with a fraction";
      case toml::node_type::boolean: return "a boolean";
      case toml::node_type::array: return "a list";
      case toml::node_type::table: return "a table";
      case toml::node_type::date:
      case toml::node_type::time:
      case toml::node_type::date_time: return "a date or time";
      default: return "nothing";
    }
  }

 private:
  const toml::table& table_;
  std::string section_;
  const std::string& file_;
  std::vector<ConfigError>& errors_;
  std::vector<std::string> known_;
  int tableLine_ = 0;
};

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

void readUnit(Reader& r, UnitConfig& u) {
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

// A file named in the configuration: relative names are taken from the
// configuration file's folder.
std::string besideConfig(const std::string& configFile, const std::string& name) {
  std::size_t slash = configFile.rfind('/');
  if (name.empty() || name[0] == '/' || slash == std::string::npos) return name;
  return configFile.substr(0, slash + 1) + name;
}

// The first line of a file named in the configuration.
bool readSecretFile(Reader& r, const std::string& key, const std::string& configFile,
                    const std::string& name, std::string* out) {
  std::string path = besideConfig(configFile, name);
  std::ifstream in(path);
  if (!in) {
    r.error(key, "cannot read " + path + ": " + std::strerror(errno));
    return false;
  }
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.empty()) {
    r.error(key, path + " is empty");
    return false;
  }
  *out = line;
  return true;
}

void readMqtt(Reader& r, MqttConfig& m, const std::string& file) {
  m.enabled = true;
  r.boolean("enabled", &m.enabled);
  r.string("host", &m.host);
  r.integer("port", &m.port, 1, 65535);
  r.string("client_id", &m.clientId);
  if (m.clientId.size() > 128) r.error("client_id", "longer than 128 characters");
  r.string("username", &m.username);
  bool pw = r.string("password", &m.password, true);
  if (r.string("password_file", &m.passwordFile)) {
    if (pw) {
      r.error("password_file", "give password or password_file, not both");
    } else {
      readSecretFile(r, "password_file", file, m.passwordFile, &m.password);
    }
  }
  r.string("tls_ca_file", &m.tlsCaFile);
  bool cert = r.string("tls_cert_file", &m.tlsCertFile);
  bool key = r.string("tls_key_file", &m.tlsKeyFile);
  if (cert != key) {
    r.error(cert ? "tls_cert_file" : "tls_key_file",
            "tls_cert_file and tls_key_file go together");
  }
  r.boolean("tls_verify", &m.tlsVerify);
  r.integer("keepalive", &m.keepalive, 5, 3600);
  if (r.string("prefix", &m.prefix)) {
    if (m.prefix.find_first_of("#+") != std::string::npos || m.prefix.back() == '/') {
      r.error("prefix", "must not contain '#' or '+' nor end with '/'");
    }
  }
  r.integer("qos_state", &m.qosState, 0, 2);
  r.integer("qos_command", &m.qosCommand, 0, 2);
  r.integer("heartbeat", &m.heartbeat, 1, 86400);
  r.boolean("discovery", &m.discovery);
  if (r.string("discovery_prefix", &m.discoveryPrefix)) {
    if (m.discoveryPrefix.find_first_of("#+") != std::string::npos) {
      r.error("discovery_prefix", "must not contain '#' or '+'");
    }
  }
  std::string protocol;
  if (r.string("protocol", &protocol)) {
    if (protocol == "3.1.1") {
      m.protocol = 4;
    } else if (protocol == "5") {
      m.protocol = 5;
    } else {
      r.error("protocol", "must be \"3.1.1\" or \"5\" (got \"" + protocol + "\")");
    }
  }
  r.integer("queue_size", &m.queueSize, 16, 1000000);
  r.integer("reconnect_first_ms", &m.reconnectFirstMs, 10, 3600000);
  r.integer("reconnect_max_ms", &m.reconnectMaxMs, m.reconnectFirstMs, 3600000);
  if (m.enabled && m.host.empty()) r.errorAtTable("host is required when MQTT is enabled");
  r.finish();
}

void readHttp(Reader& r, HttpConfig& h, const std::string& file) {
  h.enabled = true;
  r.boolean("enabled", &h.enabled);
  std::string text;
  if (r.string("listen", &text)) {
    std::uint32_t a;
    if (!parseIpv4(text, &a)) r.error("listen", "not an IPv4 address: \"" + text + "\"");
    h.listen = text;
  }
  r.integer("port", &h.port, 1, 65535);
  bool token = r.string("token", &h.token);
  if (r.string("token_file", &h.tokenFile)) {
    if (token) {
      r.error("token_file", "give token or token_file, not both");
    } else {
      readSecretFile(r, "token_file", file, h.tokenFile, &h.token);
    }
  }
  bool cert = r.string("tls_cert_file", &h.tlsCertFile);
  bool key = r.string("tls_key_file", &h.tlsKeyFile);
  if (cert != key) {
    r.error(cert ? "tls_cert_file" : "tls_key_file",
            "tls_cert_file and tls_key_file go together");
  }
  r.boolean("allow_broadcast", &h.allowBroadcast);
  r.integer("max_event_streams", &h.maxEventStreams, 1, 1024);
  r.integer("request_timeout_s", &h.requestTimeoutS, 1, 3600);
  r.integer("max_connections_per_client", &h.maxConnectionsPerClient, 1, 4096);
  r.finish();
}

void readLog(Reader& r, LogConfig& l) {
  if (r.string("level", &l.level)) {
    if (l.level != "error" && l.level != "warn" && l.level != "info" && l.level != "debug") {
      r.error("level", "must be \"error\", \"warn\", \"info\" or \"debug\" (got \"" + l.level +
                           "\")");
    }
  }
  r.finish();
}

void readHistory(Reader& r, HistoryConfig& h, const std::string& file) {
  r.boolean("enabled", &h.enabled);
  if (r.string("path", &h.path)) h.path = besideConfig(file, h.path);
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

// The tables of the file. A [[unit]] table is read into a unit appended to
// Config::units before its reader runs.
struct Section {
  const char* name;
  bool many;  // [[name]]: a list of tables
  void (*read)(Reader& r, Config& c);
};
const Section kSections[] = {
    {"scan", false, [](Reader& r, Config& c) { readScan(r, c.scan); }},
    {"unit", true, [](Reader& r, Config& c) { readUnit(r, c.units.back()); }},
    {"modbus", false, [](Reader& r, Config& c) { readModbus(r, c.modbus); }},
    {"mqtt", false, [](Reader& r, Config& c) { readMqtt(r, c.mqtt, c.file); }},
    {"http", false, [](Reader& r, Config& c) { readHttp(r, c.http, c.file); }},
    {"log", false, [](Reader& r, Config& c) { readLog(r, c.log); }},
    {"history", false, [](Reader& r, Config& c) { readHistory(r, c.history, c.file); }},
};

const Section* sectionNamed(const std::string& name) {
  for (const Section& s : kSections) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

// Checks across units: names, modbus_unit numbers, the same unit twice.
void checkUnits(Config& c, std::vector<ConfigError>& errors) {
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

void applyDefaults(Config& c) {
  std::string host = hostName();
  if (c.mqtt.clientId.empty()) c.mqtt.clientId = "quorvex-" + host;
  if (c.mqtt.prefix.empty()) c.mqtt.prefix = "quorvex/" + host;
  if (c.history.path.empty()) c.history.path = defaultHistoryPath(c.file);
}

}  // namespace

ConfigResult parseConfig(const std::string& text, const std::string& file) {
  ConfigResult result;
  Config& c = result.config;
  c.file = file;
  toml::table root;
  try {
    root = toml::parse(text, file);
  } catch (const toml::parse_error& e) {
    result.errors.push_back({file, static_cast<int>(e.source().begin.line), "",
                             std::string(e.description())});
    return result;
  }
  std::vector<ConfigError>& errors = result.errors;
  for (auto&& [k, v] : root) {
    std::string key(k.str());
    int line = static_cast<int>(k.source().begin.line);
    if (line == 0) line = lineOf(v);
    const Section* section = sectionNamed(key);
    if (section == nullptr) {
      errors.push_back({file, line, key, "unknown section or key"});
      continue;
    }
    if (section->many) {
      const toml::array* a = v.as_array();
      if (a == nullptr || !a->is_array_of_tables()) {
        errors.push_back({file, line, key, "must be written as [[" + key + "]] tables"});
        continue;
      }
      for (const toml::node& n : *a) {
        UnitConfig& u = c.units.emplace_back();
        u.line = lineOf(n);
        u.position = static_cast<int>(c.units.size());
        Reader r(*n.as_table(), key, file, errors);
        r.setTableLine(u.line);
        u.keyLines = r.keyLines();
        section->read(r, c);
      }
      continue;
    }
    const toml::table* t = v.as_table();
    if (t == nullptr) {
      errors.push_back({file, line, key, "must be a table ([" + key + "])"});
      continue;
    }
    Reader r(*t, key, file, errors);
    r.setTableLine(line);
    section->read(r, c);
  }
  checkUnits(c, errors);
  applyDefaults(c);
  return result;
}

std::vector<std::string> configKeys() {
  std::vector<std::string> keys;
  for (const Section& s : kSections) {
    Config scratch;
    scratch.units.emplace_back();
    std::vector<ConfigError> ignored;
    toml::table empty;
    Reader r(empty, s.name, scratch.file, ignored);
    s.read(r, scratch);
    for (const std::string& k : r.known()) keys.push_back(std::string(s.name) + "." + k);
  }
  return keys;
}

ConfigResult loadConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ConfigResult r;
    r.errors.push_back({path, 0, "", std::string("cannot read the file: ") + std::strerror(errno)});
    return r;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return parseConfig(text.str(), path);
}

std::vector<ConfigError> validateConfig(Config& config) {
  std::vector<ConfigError> errors;
  for (std::size_t i = 0; i < config.units.size(); ++i) {
    UnitConfig& u = config.units[i];
    u.position = static_cast<int>(i) + 1;
    if (!u.name.empty() && !validUnitName(u.name)) {
      errors.push_back({config.file, 0, "unit.name", "\"" + u.name + "\" is not a unit name"});
    }
  }
  checkUnits(config, errors);
  applyDefaults(config);
  return errors;
}

}  // namespace gw
