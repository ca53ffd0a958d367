// Queries of a history file: a unit's events by time range (newest first),
// its count plot by steps, the audit, the totals and the units. Opens the
// file read-only, so it serves the gateway's routes beside the writing store
// (WAL) and the offline reader without a running gateway.
//
//   gw::history::Reader reader(config.history.path);
//   gw::history::EventQuery q;
//   q.unit = "025156000050"; q.from = t0; q.to = t1; q.limit = 500;
//   gw::history::EventsResult r;
//   gw::history::QueryError error;
//   if (!reader.events(q, &r, &error)) reply(error.httpStatus(), error.message);
//
// Ranges are [from, to) in epoch milliseconds. Thread-safe: one connection,
// one query at a time.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "history/db.h"
#include "history/types.h"

namespace gw::history {

constexpr int kDefaultLimit = 1000;
constexpr int kMaxLimit = 100000;
constexpr int kMaxSteps = 20000;
constexpr Millis kMinStepMs = 1000;

struct QueryError {
  enum class Kind { None, BadRequest, NotFound, Unavailable };
  Kind kind = Kind::None;
  std::string message;
  int httpStatus() const;  // 400, 404, 503
  // Makes this a bad request saying `text`; false, for `return e->badRequest(...)`.
  bool badRequest(std::string text) {
    kind = Kind::BadRequest;
    message = std::move(text);
    return false;
  }
};

struct UnitInfo {
  std::string key, name;
  Millis first = 0;  // the unit's first record
};

struct EventQuery {
  std::string unit;            // the unit's key
  Millis from = 0, to = 0;
  std::optional<int> channel;  // only input and output events of this channel
  int limit = kDefaultLimit;   // 1..kMaxLimit
};

struct EventsResult {
  UnitInfo unit;
  bool known = false;          // the file holds records of the unit
  std::vector<EventRow> rows;  // newest first
  bool more = false;           // the range holds more than limit events
};

struct CountQuery {
  std::string unit;
  int counter = kPulseCounter;
  Millis from = 0, to = 0;
  Millis step = 60000;         // kMinStepMs or more; at most kMaxSteps steps in the range
};

struct AuditQuery {
  Millis from = 0, to = 0;
  std::string unit;            // a unit's key; "" for every command
  int limit = kDefaultLimit;
};

struct AuditList {
  std::vector<AuditRow> rows;  // newest first
  bool more = false;
};

// Checks a range, a limit and a step as the queries do (false with a
// BadRequest error).
bool checkRange(Millis from, Millis to, QueryError* error);
bool checkLimit(int limit, QueryError* error);
bool checkStep(Millis from, Millis to, Millis step, QueryError* error);

class Reader {
 public:
  explicit Reader(std::string path) : path_(std::move(path)) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool units(std::vector<UnitInfo>* out, QueryError* error);
  // A unit by its key, or by its name when no key matches; NotFound when
  // there is none, BadRequest when the name is that of several keys.
  bool findUnit(const std::string& keyOrName, UnitInfo* out, QueryError* error);

  bool events(const EventQuery& q, EventsResult* out, QueryError* error);
  bool counts(const CountQuery& q, CountSeries* out, QueryError* error);
  bool audit(const AuditQuery& q, AuditList* out, QueryError* error);
  // The stored totals of one unit (by key) or of every unit ("").
  bool totals(const std::string& unit, std::vector<TotalRow>* out, QueryError* error);

  // PRAGMA integrity_check of the file: "ok" or what it found.
  bool integrity(std::string* out, QueryError* error);

  const std::string& path() const { return path_; }

 private:
  bool ready(QueryError* error);                       // under lock_
  bool failed(int rc, QueryError* error);              // under lock_: closes; false
  bool unitRow(const std::string& key, std::int64_t* id, UnitInfo* info, QueryError* error);

  std::string path_;
  std::mutex lock_;
  db::Connection c_;
};

}  // namespace gw::history
