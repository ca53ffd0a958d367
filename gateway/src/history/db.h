// A thin layer over SQLite for the history store: a connection, prepared
// statements, and errors sorted into what a user can act on (a full disk, a
// read-only file, a corrupt file, another writer holding the lock).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace gw::history::db {

struct Error {
  enum class Kind { None, Full, ReadOnly, Corrupt, Busy, NotOurs, Other };
  Kind kind = Kind::None;
  int code = 0;        // SQLite's extended result code
  int sysErrno = 0;    // the system's errno behind it (0 when none)
  std::string message; // SQLite's message, or ours
  bool ok() const { return kind == Kind::None; }
  // "disk full: database or disk is full (No space left on device)"
  std::string text() const;
};
const char* kindName(Error::Kind k);  // "disk full", "read-only", "corrupt", ...

class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* s) : s_(s) {}
  ~Statement() { sqlite3_finalize(s_); }
  Statement(Statement&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  explicit operator bool() const { return s_ != nullptr; }
  sqlite3_stmt* get() const { return s_; }

  // Parameters are numbered from 1.
  void bind(int i, std::int64_t v) { sqlite3_bind_int64(s_, i, v); }
  void bind(int i, std::string_view v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void bindNull(int i) { sqlite3_bind_null(s_, i); }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(s_); }
  void reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  std::int64_t integer(int col) const { return sqlite3_column_int64(s_, col); }
  double real(int col) const { return sqlite3_column_double(s_, col); }
  bool isNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  std::string text(int col) const;

 private:
  sqlite3_stmt* s_ = nullptr;
};

class Connection {
 public:
  Connection() = default;
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens read-write (creating the file) or read-only. On failure the
  // connection stays closed.
  bool open(const std::string& path, bool readOnly, Error* error);
  void close();
  bool isOpen() const { return db_ != nullptr; }
  sqlite3* get() const { return db_; }

  bool exec(const char* sql, Error* error);
  // A prepared statement; an empty one (and the error) when it fails.
  Statement prepare(const char* sql, Error* error);
  // The first column of the first row of a query as an integer.
  bool scalar(const char* sql, std::int64_t* out, Error* error);

  // The error of the last call that failed on this connection, sorted.
  Error lastError(int code) const;

 private:
  sqlite3* db_ = nullptr;
  std::string path_;
};

// Sorts a result code (and the errno SQLite saw) into an Error. With a path,
// an error that does not say why (SQLite could not open or write a file) is
// a read-only one when the file or its folder cannot be written.
Error classify(int code, int sysErrno, std::string message, const std::string& path = {});

}  // namespace gw::history::db
