// The program's configuration: one TOML file parsed into plain, validated
// structures before anything starts: the core's tables (config/config.h) and
// each side's own (adapters/*/..._config.h). A side's table is read whether
// or not the build has that side, so that a file is valid for every build.
//
//   gw::ConfigResult r = gw::loadConfig("/etc/quorvex/gateway.toml");
//   if (!r.ok()) { for (auto& e : r.errors) log(e.text()); exit 2; }
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "http/http_config.h"
#include "modbus/modbus_config.h"
#include "mqtt/mqtt_config.h"

namespace gw {

struct Config : CoreConfig {
  ModbusConfig modbus;
  MqttConfig mqtt;
  HttpConfig http;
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
// Checks the units of a Config built in code (the demo's, a test's) as a
// file's are checked (names, modbus_unit numbers, the same unit twice) and
// applies the defaults a file would get; messages carry no line.
[[nodiscard]] std::vector<ConfigError> validateConfig(Config& config);

// Every key the parser knows, as "section.key" ("unit.name" for [[unit]]
// tables), section by section in the file's order of tables.
std::vector<std::string> configKeys();

}  // namespace gw
