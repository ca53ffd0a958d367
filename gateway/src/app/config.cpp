#include "app/config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "os/system.h"

namespace gw {
namespace {

// The tables of the file, in the file's order of tables, reading into c.
std::vector<Table> tablesOf(Config& c) {
  return {scanTable(c),          unitTable(c),   modbus::table(c.modbus), mqtt::table(c.mqtt),
          http::table(c.http),   logTable(c),    historyTable(c)};
}

}  // namespace

ConfigResult parseConfig(const std::string& text, const std::string& file) {
  ConfigResult result;
  Config& c = result.config;
  c.file = file;
  if (!readTables(text, file, tablesOf(c), result.errors)) return result;
  finishCore(c, result.errors);
  mqtt::applyDefaults(c.mqtt);
  return result;
}

ConfigResult loadConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ConfigResult r;
    r.errors.push_back({path, 0, "", "cannot read the file: " + os::errnoText(errno)});
    return r;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return parseConfig(text.str(), path);
}

std::vector<ConfigError> validateConfig(Config& config) {
  std::vector<ConfigError> errors;
  finishBuiltCore(config, errors);
  mqtt::applyDefaults(config.mqtt);
  return errors;
}

std::vector<std::string> configKeys() {
  Config scratch;
  return tableKeys(tablesOf(scratch));
}

}  // namespace gw
