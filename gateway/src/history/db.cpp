#include "history/db.h"

#include <unistd.h>

#include <cerrno>

#include "os/system.h"

namespace gw::history::db {

const char* kindName(Error::Kind k) {
  switch (k) {
    case Error::Kind::None: return "ok";
    case Error::Kind::Full: return "disk full";
    case Error::Kind::ReadOnly: return "read-only";
    case Error::Kind::Corrupt: return "corrupt";
    case Error::Kind::Busy: return "locked by another process";
    case Error::Kind::NotOurs: return "not a history file";
    case Error::Kind::Other: return "error";
  }
  return "error";
}

std::string Error::text() const {
  std::string t = kindName(kind);
  if (!message.empty()) t += ": " + message;
  if (sysErrno != 0) t += " (" + os::systemErrorText(static_cast<unsigned long>(sysErrno)) + ")";
  return t;
}

namespace {

// The errno of a write access check of path, or of its folder when it does
// not exist (0: writable).
int writeDenied(const std::string& path) {
  if (access(path.c_str(), W_OK) == 0) return 0;
  if (errno != ENOENT) return errno;
  std::string dir = os::pathBeside(path, ".");  // its folder, by the system's separators
  return access(dir.c_str(), W_OK) == 0 ? 0 : errno;
}

}  // namespace

Error classify(int code, int sysErrno, std::string message, const std::string& path) {
  Error e;
  e.code = code;
  e.sysErrno = sysErrno;
  e.message = std::move(message);
  int primary = code & 0xff;
  if (primary == SQLITE_OK || primary == SQLITE_ROW || primary == SQLITE_DONE) return e;
  if (primary == SQLITE_FULL || os::isNoSpaceError(sysErrno)) {
    e.kind = Error::Kind::Full;
  } else if (primary == SQLITE_READONLY || os::isReadOnlyError(sysErrno)) {
    e.kind = Error::Kind::ReadOnly;
  } else if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) {
    e.kind = Error::Kind::Corrupt;
  } else if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
    e.kind = Error::Kind::Busy;
  } else {
    e.kind = Error::Kind::Other;
  }
  if (e.kind == Error::Kind::Other && !path.empty() &&
      (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR)) {
    int denied = writeDenied(path);
    if (denied == EROFS || denied == EACCES || denied == EPERM) {
      e.kind = Error::Kind::ReadOnly;
      e.sysErrno = denied;
    }
  }
  return e;
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(s_);
    s_ = o.s_;
    o.s_ = nullptr;
  }
  return *this;
}

std::string Statement::text(int col) const {
  const unsigned char* p = sqlite3_column_text(s_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<std::size_t>(sqlite3_column_bytes(s_, col)));
}

bool Connection::open(const std::string& path, bool readOnly, Error* error) {
  close();
  int flags = SQLITE_OPEN_NOMUTEX | (readOnly ? SQLITE_OPEN_READONLY
                                               : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    int sys = db != nullptr ? sqlite3_system_errno(db) : 0;
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int ext = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close(db);
    *error = classify(ext, sys, "cannot open " + path + ": " + msg, path);
    return false;
  }
  sqlite3_extended_result_codes(db, 1);
  db_ = db;
  path_ = path;
  return true;
}

void Connection::close() {
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Error Connection::lastError(int code) const {
  if (db_ == nullptr) return classify(code, 0, sqlite3_errstr(code), path_);
  return classify(sqlite3_extended_errcode(db_), sqlite3_system_errno(db_), sqlite3_errmsg(db_),
                  path_);
}

bool Connection::exec(const char* sql, Error* error) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) return true;
  *error = lastError(rc);
  return false;
}

Statement Connection::prepare(const char* sql, Error* error) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) {
    *error = lastError(rc);
    sqlite3_finalize(s);
    return Statement();
  }
  return Statement(s);
}

bool Connection::scalar(const char* sql, std::int64_t* out, Error* error) {
  Statement s = prepare(sql, error);
  if (!s) return false;
  int rc = s.step();
  if (rc == SQLITE_ROW) {
    *out = s.integer(0);
    return true;
  }
  if (rc == SQLITE_DONE) {
    *out = 0;
    return true;
  }
  *error = lastError(rc);
  return false;
}

}  // namespace gw::history::db
