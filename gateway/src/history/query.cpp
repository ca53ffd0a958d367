#include "history/query.h"

#include "history/schema.h"
#include "history/time_text.h"

namespace gw::history {

int QueryError::httpStatus() const {
  switch (kind) {
    case Kind::None: return 200;
    case Kind::BadRequest: return 400;
    case Kind::NotFound: return 404;
    case Kind::Unavailable: return 503;
  }
  return 500;
}

bool checkRange(Millis from, Millis to, QueryError* error) {
  if (from >= to) {
    return error->badRequest("the range is empty: from (" + formatIso(from) + ") must be before to (" +
                          formatIso(to) + ")");
  }
  return true;
}

bool checkLimit(int limit, QueryError* error) {
  if (limit < 1 || limit > kMaxLimit) {
    return error->badRequest("limit must be between 1 and " + std::to_string(kMaxLimit) + " (got " +
                          std::to_string(limit) + ")");
  }
  return true;
}

bool checkStep(Millis from, Millis to, Millis step, QueryError* error) {
  if (step < kMinStepMs) {
    return error->badRequest("step must be at least " + std::to_string(kMinStepMs / 1000) + " s (got " +
                          std::to_string(step) + " ms)");
  }
  Millis steps = (to - from + step - 1) / step;
  if (steps > kMaxSteps) {
    return error->badRequest("the range holds " + std::to_string(steps) + " steps of " +
                          std::to_string(step) + " ms; at most " + std::to_string(kMaxSteps) +
                          " (take a longer step or a shorter range)");
  }
  return true;
}

bool Reader::ready(QueryError* error) {
  if (c_.isOpen()) return true;
  db::Error e;
  if (!schema::openForReading(c_, path_, &e)) {
    error->kind = QueryError::Kind::Unavailable;
    error->message = "the history cannot be read: " + e.text();
    return false;
  }
  return true;
}

bool Reader::failed(int rc, QueryError* error) {
  error->kind = QueryError::Kind::Unavailable;
  error->message = "the history cannot be read: " + c_.lastError(rc).text();
  c_.close();  // opened again by the next query (the file may have been replaced)
  return false;
}

bool Reader::unitRow(const std::string& key, std::int64_t* id, UnitInfo* info,
                     QueryError* error) {
  db::Error e;
  db::Statement s = c_.prepare("SELECT id, key, name, first_ms FROM units WHERE key = ?1", &e);
  if (!s) return failed(e.code, error);
  s.bind(1, key);
  int rc = s.step();
  *id = 0;
  info->key = key;
  if (rc == SQLITE_ROW) {
    *id = s.integer(0);
    info->name = s.text(2);
    info->first = s.integer(3);
    return true;
  }
  return rc == SQLITE_DONE ? true : failed(rc, error);
}

bool Reader::units(std::vector<UnitInfo>* out, QueryError* error) {
  std::lock_guard<std::mutex> l(lock_);
  if (!ready(error)) return false;
  db::Error e;
  db::Statement s = c_.prepare("SELECT key, name, first_ms FROM units ORDER BY name, key", &e);
  if (!s) return failed(e.code, error);
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) out->push_back({s.text(0), s.text(1), s.integer(2)});
  return rc == SQLITE_DONE ? true : failed(rc, error);
}

bool Reader::findUnit(const std::string& keyOrName, UnitInfo* out, QueryError* error) {
  std::vector<UnitInfo> all;
  if (!units(&all, error)) return false;
  std::vector<UnitInfo> named;
  for (const UnitInfo& u : all) {
    if (u.key == keyOrName) {
      *out = u;
      return true;
    }
    if (u.name == keyOrName) named.push_back(u);
  }
  if (named.size() == 1) {
    *out = named[0];
    return true;
  }
  if (named.empty()) {
    error->kind = QueryError::Kind::NotFound;
    error->message = "no unit \"" + keyOrName + "\" in " + path_;
    return false;
  }
  std::string keys;
  for (const UnitInfo& u : named) keys += (keys.empty() ? "" : ", ") + u.key;
  return error->badRequest("\"" + keyOrName + "\" is the name of " + std::to_string(named.size()) +
                        " units in " + path_ + " (" + keys + "): give the key");
}

bool Reader::events(const EventQuery& q, EventsResult* out, QueryError* error) {
  if (!checkRange(q.from, q.to, error) || !checkLimit(q.limit, error)) return false;
  if (q.channel && (*q.channel < 0 || *q.channel > 31)) {
    return error->badRequest("channel must be between 0 and 31 (got " + std::to_string(*q.channel) + ")");
  }
  std::lock_guard<std::mutex> l(lock_);
  if (!ready(error)) return false;
  std::int64_t id = 0;
  if (!unitRow(q.unit, &id, &out->unit, error)) return false;
  out->known = id != 0;
  if (id == 0) return true;
  db::Error e;
  db::Statement s = c_.prepare(
      q.channel ? "SELECT t, kind, ch, value, initial, code, text FROM events "
                  "WHERE unit = ?1 AND t >= ?2 AND t < ?3 AND kind IN (1, 2) AND ch = ?5 "
                  "ORDER BY t DESC, rowid DESC LIMIT ?4"
                : "SELECT t, kind, ch, value, initial, code, text FROM events "
                  "WHERE unit = ?1 AND t >= ?2 AND t < ?3 ORDER BY t DESC, rowid DESC LIMIT ?4",
      &e);
  if (!s) return failed(e.code, error);
  s.bind(1, id);
  s.bind(2, q.from);
  s.bind(3, q.to);
  s.bind(4, static_cast<std::int64_t>(q.limit) + 1);
  if (q.channel) s.bind(5, *q.channel);
  out->rows.reserve(static_cast<std::size_t>(std::min(q.limit, 4096)));
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) {
    if (out->rows.size() == static_cast<std::size_t>(q.limit)) {
      out->more = true;
      continue;
    }
    EventRow& r = out->rows.emplace_back();
    r.t = s.integer(0);
    r.kind = static_cast<EventKind>(s.integer(1));
    r.channel = static_cast<int>(s.integer(2));
    r.value = s.integer(3);
    r.initial = s.integer(4) != 0;
    r.code = static_cast<int>(s.integer(5));
    if (!s.isNull(6)) r.text = s.text(6);
  }
  return rc == SQLITE_DONE ? true : failed(rc, error);
}

bool Reader::counts(const CountQuery& q, CountSeries* out, QueryError* error) {
  if (!checkRange(q.from, q.to, error) || !checkStep(q.from, q.to, q.step, error)) return false;
  if (q.counter < kPulseCounter || q.counter >= kChannelCounters) {
    return error->badRequest("no counter " + std::to_string(q.counter) +
                          " (pulse, or channels 0 to " + std::to_string(kChannelCounters - 1) +
                          ")");
  }
  std::lock_guard<std::mutex> l(lock_);
  if (!ready(error)) return false;
  std::int64_t id = 0;
  UnitInfo info;
  if (!unitRow(q.unit, &id, &info, error)) return false;
  out->unitKey = info.key;
  out->unitName = info.name;
  out->counter = q.counter;
  out->stepMs = q.step;
  std::size_t n = static_cast<std::size_t>((q.to - q.from + q.step - 1) / q.step);
  out->points.assign(n, CountPoint());
  for (std::size_t i = 0; i < n; ++i) out->points[i].t = q.from + static_cast<Millis>(i) * q.step;
  if (id == 0) return true;
  db::Error e;
  db::Statement before = c_.prepare(
      "SELECT total FROM counts WHERE unit = ?1 AND ch = ?2 AND t < ?3 ORDER BY t DESC LIMIT 1",
      &e);
  db::Statement steps = c_.prepare(
      "SELECT (t - ?3) / ?5 AS b, min(total), max(total) FROM counts "
      "WHERE unit = ?1 AND ch = ?2 AND t >= ?3 AND t < ?4 GROUP BY b ORDER BY b",
      &e);
  if (!before || !steps) return failed(e.code, error);
  before.bind(1, id);
  before.bind(2, q.counter);
  before.bind(3, q.from);
  int rc = before.step();
  bool known = rc == SQLITE_ROW;
  std::uint64_t last = known ? static_cast<std::uint64_t>(before.integer(0)) : 0;
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return failed(rc, error);
  steps.bind(1, id);
  steps.bind(2, q.counter);
  steps.bind(3, q.from);
  steps.bind(4, q.to);
  steps.bind(5, q.step);
  const double seconds = static_cast<double>(q.step) / 1000.0;
  std::size_t next = 0;  // the first point not filled yet
  auto carry = [&](std::size_t upTo) {
    for (; next < upTo; ++next) {
      out->points[next].known = known;
      out->points[next].total = last;
    }
  };
  while ((rc = steps.step()) == SQLITE_ROW) {
    std::size_t b = static_cast<std::size_t>(steps.integer(0));
    if (b >= n) break;
    carry(b);
    auto low = static_cast<std::uint64_t>(steps.integer(1));
    auto high = static_cast<std::uint64_t>(steps.integer(2));
    CountPoint& p = out->points[b];
    p.known = true;
    p.total = high;
    p.rate = static_cast<double>(high - (known ? last : low)) / seconds;
    known = true;
    last = high;
    next = b + 1;
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return failed(rc, error);
  carry(n);
  return true;
}

bool Reader::audit(const AuditQuery& q, AuditList* out, QueryError* error) {
  if (!checkRange(q.from, q.to, error) || !checkLimit(q.limit, error)) return false;
  std::lock_guard<std::mutex> l(lock_);
  if (!ready(error)) return false;
  std::int64_t id = 0;
  if (!q.unit.empty()) {
    UnitInfo info;
    if (!unitRow(q.unit, &id, &info, error)) return false;
    if (id == 0) return true;
  }
  db::Error e;
  db::Statement s = c_.prepare(
      "SELECT a.id, a.asked, a.finished, a.side, a.client, a.topic, a.modbus_unit, u.key, u.name, "
      "a.command, a.outcome, a.code, a.message FROM audit a LEFT JOIN units u ON u.id = a.unit "
      "WHERE a.asked >= ?1 AND a.asked < ?2 AND (?3 = 0 OR a.unit = ?3) "
      "ORDER BY a.asked DESC, a.id DESC LIMIT ?4",
      &e);
  if (!s) return failed(e.code, error);
  s.bind(1, q.from);
  s.bind(2, q.to);
  s.bind(3, id);
  s.bind(4, static_cast<std::int64_t>(q.limit) + 1);
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) {
    if (out->rows.size() == static_cast<std::size_t>(q.limit)) {
      out->more = true;
      continue;
    }
    AuditRow& r = out->rows.emplace_back();
    r.id = s.integer(0);
    r.asked = s.integer(1);
    r.finished = s.integer(2);
    r.side = static_cast<Side>(s.integer(3));
    r.client = s.text(4);
    r.topic = s.text(5);
    r.modbusUnit = static_cast<int>(s.integer(6));
    r.unit.key = s.text(7);
    r.unit.name = s.text(8);
    r.command = s.text(9);
    r.outcome = static_cast<Outcome>(s.integer(10));
    r.code = static_cast<int>(s.integer(11));
    r.message = s.text(12);
  }
  return rc == SQLITE_DONE ? true : failed(rc, error);
}

bool Reader::totals(const std::string& unit, std::vector<TotalRow>* out, QueryError* error) {
  std::lock_guard<std::mutex> l(lock_);
  if (!ready(error)) return false;
  db::Error e;
  db::Statement s = c_.prepare(
      "SELECT u.key, u.name, t.ch, t.total, t.raw, t.t FROM totals t JOIN units u ON u.id = t.unit "
      "WHERE ?1 = '' OR u.key = ?1 ORDER BY u.name, u.key, t.ch",
      &e);
  if (!s) return failed(e.code, error);
  s.bind(1, unit);
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) {
    TotalRow& r = out->emplace_back();
    r.unitKey = s.text(0);
    r.unitName = s.text(1);
    r.counter = static_cast<int>(s.integer(2));
    r.total = static_cast<std::uint64_t>(s.integer(3));
    r.raw = static_cast<std::uint32_t>(s.integer(4));
    r.t = s.integer(5);
  }
  return rc == SQLITE_DONE ? true : failed(rc, error);
}

bool Reader::integrity(std::string* out, QueryError* error) {
  std::lock_guard<std::mutex> l(lock_);
  if (!ready(error)) return false;
  db::Error e;
  db::Statement s = c_.prepare("PRAGMA integrity_check", &e);
  if (!s) return failed(e.code, error);
  out->clear();
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) *out += (out->empty() ? "" : "\n") + s.text(0);
  return rc == SQLITE_DONE ? true : failed(rc, error);
}

}  // namespace gw::history
