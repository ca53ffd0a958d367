// The gateway's configuration: one TOML file parsed into plain, validated
// structures before anything starts. Every section and key is here with its
// default; a reload (SIGHUP) parses a new Config and the gateway applies the
// difference.
//
//   gw::ConfigResult r = gw::loadConfig("/etc/quorvex/gateway.toml");
//   if (!r.ok()) { for (auto& e : r.errors) log(e.text()); exit 2; }
//
// Error texts have the form "file:line: key: message" (key as
// "section.key", for units "unit.key").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "history/options.h"

namespace gw {

// ---- [scan] -------------------------------------------------------------
struct ScanConfig {
  int periodMs = 100;         // period_ms, 10..3600000: one sweep of every online unit
  int threads = 0;            // threads, 0..256; 0: one per unit (at least 1)
  int timeoutMs = 1000;       // timeout_ms, 10..60000: the units' network timeout
  int backoffFirstMs = 500;   // backoff_first_ms, 10..3600000: first reconnect wait
  int backoffMaxMs = 30000;   // backoff_max_ms, backoff_first_ms..3600000
  bool discover = false;      // discover: search at start
  int searchWaitMs = 500;     // search_wait_ms, 10..60000: the search's quiet time
  int failuresOffline = 3;    // failures_offline, 1..100: wrong replies in a row before offline
  bool operator==(const ScanConfig& o) const;
  bool operator!=(const ScanConfig& o) const { return !(*this == o); }
};

// How a unit is reached.
enum class UnitWay {
  Ip,       // ip: the unit of the last search with this address (else directly)
  Mac,      // mac: the unit of the last search with this MAC address
  Host,     // host: direct connection by name or address, no search
  Via,      // via: through a masquerading router
  IdModel,  // only id and model: the first unit of the last search with both
};
const char* wayName(UnitWay w);  // "ip", "mac", "host", "via", "id/model"

// ---- [[unit]] -------------------------------------------------------------
struct UnitConfig {
  int line = 0;               // line of the [[unit]] header in the file
  std::map<std::string, int> keyLines;  // line of each key written in its table
  int position = 0;           // 1-based place in the file's unit list
  UnitWay way = UnitWay::Host;
  std::string address;        // ip / host / via text
  std::uint8_t mac[6] = {};   // mac (way Mac)
  int configPort = 30718;     // via: config_port, 1..65535
  int dataPort = 0;           // via: data_port, 0..65535 (0: the unit's own)
  int cpPort = 30704;         // via: cp_port, 1..65535
  std::optional<int> id;      // id, 0..15: expected identifier (checked after connecting)
  std::optional<int> model;   // model, 0..10: set before connecting (no identification)
  std::string name;           // name: letters, digits, '-', '_'; 1..64 characters
  int modbusUnit = 0;         // modbus_unit, 1..247; default: position

  // The line where key is written, else the header's (0 when built in code).
  int lineOf(const std::string& key) const;

  // Two entries that describe the same unit the same way: a reload keeps a
  // unit running when its key is unchanged.
  std::string key() const;
  bool operator==(const UnitConfig& o) const;
  bool operator!=(const UnitConfig& o) const { return !(*this == o); }
};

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

// ---- [mqtt] ---------------------------------------------------------------
struct MqttConfig {
  bool enabled = false;          // enabled; default: true when [mqtt] is present
  std::string host;              // host (required when enabled)
  int port = 1883;               // port, 1..65535
  std::string clientId;          // client_id; default "quorvex-<hostname>"
  std::string username;          // username
  std::string password;          // password, or read from password_file
  std::string passwordFile;      // password_file
  std::string tlsCaFile;         // tls_ca_file
  std::string tlsCertFile;       // tls_cert_file (needs tls_key_file)
  std::string tlsKeyFile;        // tls_key_file
  bool tlsVerify = true;         // tls_verify
  int keepalive = 60;            // keepalive, 5..3600 seconds
  std::string prefix;            // prefix; default "quorvex/<hostname>"
  int qosState = 1;              // qos_state, 0..2
  int qosCommand = 1;            // qos_command, 0..2
  int heartbeat = 60;            // heartbeat, 1..86400 seconds
  bool discovery = true;         // discovery (Home Assistant)
  std::string discoveryPrefix = "homeassistant";  // discovery_prefix
  int protocol = 4;              // protocol: "3.1.1" (4) or "5" (5)
  int queueSize = 1000;          // queue_size, 16..1000000: messages held while the broker is slow
  int reconnectFirstMs = 500;    // reconnect_first_ms, 10..3600000: first wait after a failure
  int reconnectMaxMs = 30000;    // reconnect_max_ms, reconnect_first_ms..3600000
  bool operator==(const MqttConfig& o) const;
  bool operator!=(const MqttConfig& o) const { return !(*this == o); }
};

// ---- [http] ---------------------------------------------------------------
struct HttpConfig {
  bool enabled = false;          // enabled; default: true when [http] is present
  std::string listen = "127.0.0.1";  // listen
  int port = 8080;               // port, 1..65535
  std::string token;             // token, or read from token_file
  std::string tokenFile;         // token_file
  std::string tlsCertFile;       // tls_cert_file (with tls_key_file)
  std::string tlsKeyFile;        // tls_key_file
  bool allowBroadcast = true;    // allow_broadcast: POST /api/search and PUT .../ip (they broadcast)
  int maxEventStreams = 128;     // max_event_streams, 1..1024: pages connected to /api/events
  int requestTimeoutS = 30;      // request_timeout_s, 1..3600: a request's head and body together
  int maxConnectionsPerClient = 64;  // max_connections_per_client, 1..4096: from one address
  bool operator==(const HttpConfig& o) const;
  bool operator!=(const HttpConfig& o) const { return !(*this == o); }
};

// ---- [log] ----------------------------------------------------------------
struct LogConfig {
  std::string level = "info";    // level: "error", "warn", "info", "debug"
  bool operator==(const LogConfig& o) const { return level == o.level; }
};

struct Config {
  std::string file;              // where it was read from ("" for built-in)
  ScanConfig scan;
  std::vector<UnitConfig> units;
  ModbusConfig modbus;
  MqttConfig mqtt;
  HttpConfig http;
  LogConfig log;
  HistoryConfig history;         // [history] (history/options.h)
};

struct ConfigError {
  std::string file;
  int line = 0;                  // 0: no line (the file as a whole)
  std::string key;               // "scan.period_ms", "unit.name", ...
  std::string message;
  std::string text() const;      // "file:line: key: message"
};

struct ConfigResult {
  Config config;
  std::vector<ConfigError> errors;
  bool ok() const { return errors.empty(); }
};

// Reads and validates a configuration file. Files named by password_file and
// token_file are read as well (their first line, without the line end).
ConfigResult loadConfig(const std::string& path);
// The same from text (file names the source in messages).
ConfigResult parseConfig(const std::string& text, const std::string& file);
// Checks a Config built in code (the demo's) by the same rules; messages
// carry no line.
std::vector<ConfigError> validateConfig(Config& config);

// Every key the parser knows, as "section.key" ("unit.name" for [[unit]]
// tables), section by section in the file's order of tables.
std::vector<std::string> configKeys();

// The machine's host name ("localhost" when it cannot be told), for the
// defaults "quorvex-<hostname>" and "quorvex/<hostname>".
std::string hostName();

// Whether text is a valid unit name (letters, digits, '-', '_'; 1..64).
bool validUnitName(const std::string& text);
// "A.B.C.D" to a host-order address; false when it is not one.
bool parseIpv4(const std::string& text, std::uint32_t* out);
// "00:11:22:33:44:55" or "001122334455" (also with '-').
bool parseMac(const std::string& text, std::uint8_t out[6]);

}  // namespace gw
