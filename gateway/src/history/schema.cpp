#include "history/schema.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "history/time_text.h"
#include "os/system.h"

namespace gw::history::schema {
namespace {

const char kSchema[] = R"(
CREATE TABLE IF NOT EXISTS units(id INTEGER PRIMARY KEY, key TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL, first_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS events(t INTEGER NOT NULL, unit INTEGER NOT NULL,
  kind INTEGER NOT NULL, ch INTEGER NOT NULL, value INTEGER NOT NULL, initial INTEGER NOT NULL,
  code INTEGER NOT NULL, text TEXT);
CREATE INDEX IF NOT EXISTS events_by_unit ON events(unit, t);
CREATE TABLE IF NOT EXISTS counts(unit INTEGER NOT NULL, ch INTEGER NOT NULL, t INTEGER NOT NULL,
  raw INTEGER NOT NULL, total INTEGER NOT NULL, PRIMARY KEY(unit, ch, t)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS totals(unit INTEGER NOT NULL, ch INTEGER NOT NULL,
  total INTEGER NOT NULL, raw INTEGER NOT NULL, t INTEGER NOT NULL,
  PRIMARY KEY(unit, ch)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS audit(id INTEGER PRIMARY KEY, asked INTEGER NOT NULL,
  finished INTEGER NOT NULL, side INTEGER NOT NULL, client TEXT NOT NULL, topic TEXT NOT NULL,
  modbus_unit INTEGER NOT NULL, unit INTEGER, command TEXT NOT NULL, outcome INTEGER NOT NULL,
  code INTEGER NOT NULL, message TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS audit_by_time ON audit(asked);
CREATE INDEX IF NOT EXISTS audit_by_unit ON audit(unit, asked);
)";

// Checks the application id and version of an open file; *fresh: it holds
// nothing yet (a new file).
bool checkOurs(db::Connection& c, const std::string& path, bool* fresh, db::Error* error) {
  std::int64_t app = 0, version = 0, tables = 0;
  if (!c.scalar("PRAGMA application_id", &app, error) ||
      !c.scalar("PRAGMA user_version", &version, error) ||
      !c.scalar("SELECT count(*) FROM sqlite_master", &tables, error)) {
    return false;
  }
  *fresh = app == 0 && tables == 0;
  if (*fresh) return true;
  if (app != kApplicationId) {
    error->kind = db::Error::Kind::NotOurs;
    error->message = path + " is a SQLite database of another program; it is left as it is";
    return false;
  }
  if (version > kVersion) {
    error->kind = db::Error::Kind::NotOurs;
    error->message = path + " was written by a newer version (layout " +
                     std::to_string(version) + ", this program knows " +
                     std::to_string(kVersion) + ")";
    return false;
  }
  return true;
}

bool notSqlite(const std::string& path, db::Error* error) {
  error->kind = db::Error::Kind::NotOurs;
  error->message = path + " is not a SQLite file; it is left as it is";
  return false;
}

}  // namespace

bool sqliteOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return true;
  char head[16] = {};
  in.read(head, sizeof head);
  if (in.gcount() == 0) return true;
  return in.gcount() == 16 && std::memcmp(head, "SQLite format 3", 16) == 0;
}

bool openForWriting(db::Connection& c, const std::string& path, db::Error* error) {
  if (!sqliteOrEmpty(path)) return notSqlite(path, error);
  if (!c.open(path, false, error)) return false;
  sqlite3_busy_timeout(c.get(), 200);
  bool fresh = false;
  std::int64_t ignored = 0;
  bool ok = checkOurs(c, path, &fresh, error) &&
            c.scalar("PRAGMA journal_mode=WAL", &ignored, error) &&
            c.exec("PRAGMA synchronous=FULL; PRAGMA journal_size_limit=67108864;"
                   "PRAGMA cache_size=-8192",
                   error);
  if (ok) {
    std::string setup = std::string("BEGIN IMMEDIATE;") + kSchema +
                        "PRAGMA application_id=" + std::to_string(kApplicationId) +
                        "; PRAGMA user_version=" + std::to_string(kVersion) + "; COMMIT;";
    ok = c.exec(setup.c_str(), error);
    if (!ok) {
      db::Error ignoredError;
      c.exec("ROLLBACK", &ignoredError);
    }
  }
  if (!ok) c.close();
  return ok;
}

bool openForReading(db::Connection& c, const std::string& path, db::Error* error) {
  if (!sqliteOrEmpty(path)) return notSqlite(path, error);
  if (!c.open(path, true, error)) return false;
  sqlite3_busy_timeout(c.get(), 1000);
  bool fresh = false;
  if (!checkOurs(c, path, &fresh, error)) {
    c.close();
    return false;
  }
  if (fresh) {
    error->kind = db::Error::Kind::NotOurs;
    error->message = path + " holds no history (an empty or new file)";
    c.close();
    return false;
  }
  return true;
}

std::string quickCheck(db::Connection& c) {
  db::Error error;
  db::Statement s = c.prepare("PRAGMA quick_check(1)", &error);
  if (!s) return error.text();
  int rc = s.step();
  if (rc != SQLITE_ROW) return c.lastError(rc).text();
  return s.text(0);
}

std::string moveAside(const std::string& path, Millis now, std::string* error) {
  std::string stamp = formatCompact(now);
  std::string target = path + ".corrupt-" + stamp;
  if (std::rename(path.c_str(), target.c_str()) != 0) {
    *error = "cannot rename " + path + " to " + target + ": " + os::errnoText(errno);
    return "";
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string from = path + suffix;
    std::string to = target + suffix;
    std::rename(from.c_str(), to.c_str());  // absent when the file was closed cleanly
  }
  return target;
}

}  // namespace gw::history::schema
