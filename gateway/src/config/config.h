// The core's tables of the configuration file and the plain structures they
// are read into: [scan], [[unit]], [log] and [history]. The adapters read
// their own tables (adapters/*/..._config.h); the program puts them all
// together (app/config.h). Every key is here with its default; a reload
// (SIGHUP) parses a new configuration and the gateway applies the difference.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/reader.h"
#include "history/options.h"

namespace gw {

// ---- [scan] -------------------------------------------------------------
struct ScanConfig {
  int periodMs = 100;         // period_ms, 10..3600000: each online unit is read once per period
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

// ---- [log] ----------------------------------------------------------------
struct LogConfig {
  std::string level = "info";    // level: "error", "warn", "info", "debug"
  std::string file;              // file: beside the configuration; "": standard error
  int fileMaxMb = 10;            // file_max_mb: 1..1024, a new file past it
  int fileKeep = 5;              // file_keep: 1..100 older files kept
  bool operator==(const LogConfig& o) const {
    return level == o.level && file == o.file && fileMaxMb == o.fileMaxMb &&
           fileKeep == o.fileKeep;
  }
};

// ---- [history]: history/options.h -----------------------------------------

// The core's part of a configuration: what the engine, the log and the
// history need, and what every adapter may read besides its own table.
struct CoreConfig {
  std::string file;              // where it was read from ("" for built-in)
  ScanConfig scan;
  std::vector<UnitConfig> units;
  LogConfig log;
  HistoryConfig history;
};

// The core's tables, reading into c (c.file names the file being read).
Table scanTable(CoreConfig& c);
Table unitTable(CoreConfig& c);   // [[unit]]: each table appends a unit
Table logTable(CoreConfig& c);
Table historyTable(CoreConfig& c);

// After the tables are read: the checks across units (names, modbus_unit
// numbers, the same unit twice), which also give each unit its default
// modbus_unit, and the defaults that depend on the file (the history's path).
void finishCore(CoreConfig& c, std::vector<ConfigError>& errors);
// The same for a configuration built in code (the demo's): the units'
// positions and names are checked too; messages carry no line.
void finishBuiltCore(CoreConfig& c, std::vector<ConfigError>& errors);

}  // namespace gw
