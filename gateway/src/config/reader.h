// The shared reader of the configuration file: one TOML file whose tables
// are read each by its owner (the core's [scan], [[unit]], [log] and
// [history]; each adapter's own), into plain structures, before anything
// starts. A table's reader asks for every one of its keys through Reader,
// which knows their types and ranges; whatever the reader did not ask for is
// an error, so a misspelt key never passes silently, and reading empty tables
// lists every key (tableKeys).
//
//   gw::Table t{"modbus", false, [&](gw::Reader& r) {
//     r.integer("port", &m.port, 1, 65535);
//     r.finish();
//   }};
//
// Error texts have the form "file:line: key: message" (key as
// "section.key", for units "unit.key"); every error of the file is given.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace gw {

struct ConfigError {
  std::string file;
  int line = 0;                  // 0: no line (the file as a whole)
  std::string key;               // "scan.period_ms", "unit.name", ...
  std::string message;
  std::string text() const;      // "file:line: key: message"
};

// A table of the parsed file (reader.cpp: a toml++ table).
struct TomlTable;

// Reads the keys of one table and reports every problem with its line.
// Made by readTables and tableKeys; the table, the file's name and the
// errors outlive it.
class Reader {
 public:
  Reader(const TomlTable& t, std::string section, int tableLine, const std::string& file,
         std::vector<ConfigError>& errors);

  // The file the table is in ("" for built-in).
  const std::string& file() const { return file_; }
  // The line of the table's header ([name] or [[name]]).
  int tableLine() const { return tableLine_; }
  // Whether key is present (and marks it known).
  bool has(const std::string& key);
  // The keys asked for so far, in the order asked.
  const std::vector<std::string>& known() const { return known_; }
  // The line of every key written in the table.
  std::map<std::string, int> keyLines() const;

  void error(const std::string& key, int line, const std::string& message);
  void error(const std::string& key, const std::string& message);
  // A message about the table as a whole (at its header line).
  void errorAtTable(const std::string& message);

  // Each reads key when it is present: false (with an error when it is
  // there but wrong) leaves *out as it was.
  bool integer(const std::string& key, int* out, long long lo, long long hi);
  bool boolean(const std::string& key, bool* out);
  bool string(const std::string& key, std::string* out, bool allowEmpty = false);
  // A list of strings, each with its line.
  bool strings(const std::string& key, std::vector<std::pair<std::string, int>>* out);

  // Every key not asked for is unknown.
  void finish();

 private:
  int lineOfKey(const std::string& key) const;

  const TomlTable& table_;
  std::string section_;
  const std::string& file_;
  std::vector<ConfigError>& errors_;
  std::vector<std::string> known_;
  int tableLine_ = 0;
};

// One table of the file: its name, whether it is a list of tables
// ([[name]], read once for each), and what reads it.
struct Table {
  std::string name;
  bool many = false;
  std::function<void(Reader&)> read;
};

// Parses text (from `file`, for the messages) and gives each of its tables to
// the reader of that name; a table none of them has, or one written as the
// other kind, is an error. False when the text is not TOML (its one error).
bool readTables(const std::string& text, const std::string& file,
                const std::vector<Table>& tables, std::vector<ConfigError>& errors);
// Every key the tables' readers know, as "name.key", table by table.
std::vector<std::string> tableKeys(const std::vector<Table>& tables);

// A file named in the configuration: relative names are taken from the
// configuration file's folder.
std::string besideConfig(const std::string& configFile, const std::string& name);
// The first line of a file named by key (without its line end) into *out;
// false with an error when it cannot be read or is empty.
bool readSecretFile(Reader& r, const std::string& key, const std::string& name,
                    std::string* out);

// ---- text rules the tables share (text_rules.cpp) -------------------------
// Whether text is a valid unit name (letters, digits, '-', '_'; 1..64).
bool validUnitName(const std::string& text);
// "A.B.C.D" to a host-order address; false when it is not one.
bool parseIpv4(const std::string& text, std::uint32_t* out);
// "00:11:22:33:44:55" or "001122334455" (also with '-').
bool parseMac(const std::string& text, std::uint8_t out[6]);

}  // namespace gw
