// The configuration file's tables read with toml++. Each Reader asks for its
// table's keys by name; readTables hands every table of the file to the
// reader of that name.
#include "config/reader.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "os/system.h"

namespace gw {

struct TomlTable {
  const toml::table& t;
};

namespace {

int lineOf(const toml::node& n) { return static_cast<int>(n.source().begin.line); }

std::string typeName(const toml::node& n) {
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

}  // namespace

Reader::Reader(const TomlTable& t, std::string section, int tableLine, const std::string& file,
               std::vector<ConfigError>& errors)
    : table_(t), section_(std::move(section)), file_(file), errors_(errors),
      tableLine_(tableLine) {}

bool Reader::has(const std::string& key) {
  if (std::find(known_.begin(), known_.end(), key) == known_.end()) known_.push_back(key);
  return table_.t.contains(key);
}

std::map<std::string, int> Reader::keyLines() const {
  std::map<std::string, int> out;
  for (auto&& [k, v] : table_.t) out[std::string(k.str())] = lineOfKey(std::string(k.str()));
  return out;
}

void Reader::error(const std::string& key, int line, const std::string& message) {
  errors_.push_back({file_, line, section_ + "." + key, message});
}

void Reader::error(const std::string& key, const std::string& message) {
  error(key, lineOfKey(key), message);
}

void Reader::errorAtTable(const std::string& message) {
  errors_.push_back({file_, tableLine_ > 0 ? tableLine_ : lineOf(table_.t), section_, message});
}

int Reader::lineOfKey(const std::string& key) const {
  for (auto&& [k, v] : table_.t) {
    if (k.str() == key) {
      int l = static_cast<int>(k.source().begin.line);
      return l > 0 ? l : lineOf(v);
    }
  }
  return lineOf(table_.t);
}

bool Reader::integer(const std::string& key, int* out, long long lo, long long hi) {
  if (!has(key)) return false;
  const toml::node& n = *table_.t.get(key);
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

bool Reader::boolean(const std::string& key, bool* out) {
  if (!has(key)) return false;
  const toml::node& n = *table_.t.get(key);
  const auto* v = n.as_boolean();
  if (v == nullptr) {
    error(key, "must be true or false (got " + typeName(n) + ")");
    return false;
  }
  *out = v->get();
  return true;
}

bool Reader::string(const std::string& key, std::string* out, bool allowEmpty) {
  if (!has(key)) return false;
  const toml::node& n = *table_.t.get(key);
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

bool Reader::strings(const std::string& key, std::vector<std::pair<std::string, int>>* out) {
  if (!has(key)) return false;
  const toml::node& n = *table_.t.get(key);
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

void Reader::finish() {
  for (auto&& [k, v] : table_.t) {
    if (std::find(known_.begin(), known_.end(), k.str()) == known_.end()) {
      int l = static_cast<int>(k.source().begin.line);
      errors_.push_back({file_, l > 0 ? l : lineOf(v), section_ + "." + std::string(k.str()),
                         "unknown key"});
    }
  }
}

bool readTables(const std::string& text, const std::string& file,
                const std::vector<Table>& tables, std::vector<ConfigError>& errors) {
  toml::table root;
  try {
    root = toml::parse(text, file);
  } catch (const toml::parse_error& e) {
    errors.push_back({file, static_cast<int>(e.source().begin.line), "",
                      std::string(e.description())});
    return false;
  }
  for (auto&& [k, v] : root) {
    std::string key(k.str());
    int line = static_cast<int>(k.source().begin.line);
    if (line == 0) line = lineOf(v);
    auto table = std::find_if(tables.begin(), tables.end(),
                              [&](const Table& t) { return t.name == key; });
    if (table == tables.end()) {
      errors.push_back({file, line, key, "unknown section or key"});
      continue;
    }
    if (table->many) {
      const toml::array* a = v.as_array();
      if (a == nullptr || !a->is_array_of_tables()) {
        errors.push_back({file, line, key, "must be written as [[" + key + "]] tables"});
        continue;
      }
      for (const toml::node& n : *a) {
        TomlTable source{*n.as_table()};
        Reader r(source, key, lineOf(n), file, errors);
        table->read(r);
      }
      continue;
    }
    const toml::table* t = v.as_table();
    if (t == nullptr) {
      errors.push_back({file, line, key, "must be a table ([" + key + "])"});
      continue;
    }
    TomlTable source{*t};
    Reader r(source, key, line, file, errors);
    table->read(r);
  }
  return true;
}

std::vector<std::string> tableKeys(const std::vector<Table>& tables) {
  std::vector<std::string> keys;
  const std::string noFile;
  toml::table empty;
  TomlTable source{empty};
  for (const Table& t : tables) {
    std::vector<ConfigError> ignored;
    Reader r(source, t.name, 0, noFile, ignored);
    t.read(r);
    for (const std::string& k : r.known()) keys.push_back(t.name + "." + k);
  }
  return keys;
}

std::string besideConfig(const std::string& configFile, const std::string& name) {
  return os::pathBeside(configFile, name);
}

bool readSecretFile(Reader& r, const std::string& key, const std::string& name,
                    std::string* out) {
  std::string path = besideConfig(r.file(), name);
  std::ifstream in(path);
  if (!in) {
    r.error(key, "cannot read " + path + ": " + os::errnoText(errno));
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

std::string ConfigError::text() const {
  std::string t = file.empty() ? std::string("configuration") : file;
  if (line > 0) t += ":" + std::to_string(line);
  t += ": ";
  if (!key.empty()) t += key + ": ";
  t += message;
  return t;
}

}  // namespace gw
