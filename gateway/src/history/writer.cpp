#include "history/writer.h"

#include "history/schema.h"

namespace gw::history {

db::Error Writer::open(const std::string& path) {
  close();
  db::Error e;
  if (!schema::openForWriting(c_, path, &e)) return e;
  ++generation_;
  if (!prepared()) {
    e = c_.lastError(SQLITE_ERROR);
    close();
  }
  return e;
}

bool Writer::prepared() {
  db::Error e;
  struct Entry {
    db::Statement* s;
    const char* sql;
  };
  const Entry entries[] = {
      {&begin_, "BEGIN IMMEDIATE"},
      {&commit_, "COMMIT"},
      {&rollback_, "ROLLBACK"},
      {&unit_,
       "INSERT INTO units(key, name, first_ms) VALUES(?1, ?2, ?3) "
       "ON CONFLICT(key) DO UPDATE SET name = excluded.name RETURNING id"},
      {&event_,
       "INSERT INTO events(t, unit, kind, ch, value, initial, code, text) "
       "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"},
      {&count_, "INSERT OR REPLACE INTO counts(unit, ch, t, raw, total) VALUES(?1, ?2, ?3, ?4, ?5)"},
      {&total_, "INSERT OR REPLACE INTO totals(unit, ch, total, raw, t) VALUES(?1, ?2, ?3, ?4, ?5)"},
      {&audit_,
       "INSERT INTO audit(asked, finished, side, client, topic, modbus_unit, unit, command, "
       "outcome, code, message) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"},
      {&pruneEvents_,
       "DELETE FROM events WHERE rowid IN (SELECT rowid FROM events ORDER BY rowid LIMIT ?2) "
       "AND t < ?1"},
      {&pruneAudit_,
       "DELETE FROM audit WHERE id IN (SELECT id FROM audit WHERE asked < ?1 "
       "ORDER BY asked LIMIT ?2)"},
      {&pruneCounts_,
       "DELETE FROM counts WHERE unit = ?1 AND ch = ?2 AND t IN (SELECT t FROM counts "
       "WHERE unit = ?1 AND ch = ?2 AND t < ?3 ORDER BY t LIMIT ?4)"},
      {&counters_, "SELECT unit, ch FROM totals ORDER BY unit, ch"},
      {&oldestEvent_, "SELECT t FROM events ORDER BY rowid LIMIT 1"},
      {&oldestAudit_, "SELECT min(asked) FROM audit"},
      {&oldestCount_,
       "SELECT min((SELECT t FROM counts c WHERE c.unit = x.unit AND c.ch = x.ch "
       "ORDER BY t LIMIT 1)) FROM totals x"},
      {&newestEvent_, "SELECT t FROM events ORDER BY rowid DESC LIMIT 1"},
      {&newestAudit_, "SELECT max(asked) FROM audit"},
      {&newestCount_, "SELECT max(t) FROM totals"},
  };
  for (const Entry& entry : entries) {
    *entry.s = c_.prepare(entry.sql, &e);
    if (!*entry.s) return false;
  }
  return true;
}

void Writer::close() {
  for (db::Statement* s : {&begin_, &commit_, &rollback_, &unit_, &event_, &count_, &total_,
                           &audit_, &pruneEvents_, &pruneAudit_, &pruneCounts_, &counters_,
                           &oldestEvent_, &oldestAudit_, &oldestCount_, &newestEvent_,
                           &newestAudit_, &newestCount_}) {
    *s = db::Statement();
  }
  c_.close();
}

db::Error Writer::loadTotals(db::Connection& c, StoredTotals* out) {
  db::Error e;
  db::Statement s = c.prepare(
      "SELECT u.key, u.name, t.ch, t.total, t.raw, t.t FROM totals t JOIN units u ON u.id = t.unit",
      &e);
  if (!s) return e;
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) {
    int slot = counterSlot(static_cast<int>(s.integer(2)));
    if (slot < 0 || slot >= kCounters) continue;
    StoredTotal v;
    v.total = static_cast<std::uint64_t>(s.integer(3));
    v.raw = static_cast<std::uint32_t>(s.integer(4));
    v.t = s.integer(5);
    StoredUnit& u = (*out)[s.text(0)];
    u.name = s.text(1);
    u.counters[static_cast<std::size_t>(slot)] = v;
  }
  return rc == SQLITE_DONE ? db::Error() : c.lastError(rc);
}

std::int64_t Writer::unitId(UnitEntry* e) const {
  return e != nullptr && e->dbGeneration == generation_ ? e->dbId : 0;
}

bool Writer::run(db::Statement& s, db::Error* e) {
  int r = s.step();
  bool ok = r == SQLITE_ROW || r == SQLITE_DONE;
  if (!ok) *e = c_.lastError(r);
  s.reset();
  return ok;
}

bool Writer::finish(bool ok, db::Error* e) {
  if (ok && run(commit_, e)) return true;
  db::Error ignored;
  run(rollback_, &ignored);
  return false;
}

bool Writer::writeRecord(const Record& r, db::Error* e) {
  std::int64_t unit = unitId(r.unit);
  switch (r.type) {
    case Record::Type::Event:
      event_.bind(1, r.t);
      event_.bind(2, unit);
      event_.bind(3, static_cast<std::int64_t>(r.kind));
      event_.bind(4, r.ch);
      event_.bind(5, r.value);
      event_.bind(6, r.initial ? 1 : 0);
      event_.bind(7, r.code);
      if (!r.text.empty()) event_.bind(8, r.text);
      return run(event_, e);
    case Record::Type::Count: {
      std::int64_t total = static_cast<std::int64_t>(r.total);
      if (r.provisional) total += r.unit->counters[counterSlot(r.ch)].offset;
      count_.bind(1, unit);
      count_.bind(2, r.ch);
      count_.bind(3, r.t);
      count_.bind(4, r.value);
      count_.bind(5, total);
      return run(count_, e);
    }
    case Record::Type::Audit: {
      const AuditEntry& a = *r.audit;
      audit_.bind(1, a.asked);
      audit_.bind(2, a.finished);
      audit_.bind(3, static_cast<std::int64_t>(a.side));
      audit_.bind(4, a.client);
      audit_.bind(5, a.topic);
      audit_.bind(6, a.modbusUnit);
      if (unit != 0) audit_.bind(7, unit);  // else NULL: the gateway as a whole
      audit_.bind(8, a.command);
      audit_.bind(9, static_cast<std::int64_t>(a.outcome));
      audit_.bind(10, a.code);
      audit_.bind(11, a.message);
      return run(audit_, e);
    }
  }
  return true;
}

db::Error Writer::write(const Batch& batch, std::uint64_t* rows) {
  *rows = 0;
  db::Error e;
  if (!run(begin_, &e)) return e;
  bool ok = true;
  for (const Batch::Unit& u : batch.units) {
    unit_.bind(1, u.entry->key);
    unit_.bind(2, u.name);
    unit_.bind(3, u.first);
    int r = unit_.step();
    if (r != SQLITE_ROW) {
      e = c_.lastError(r);
      unit_.reset();
      ok = false;
      break;
    }
    u.entry->dbId = unit_.integer(0);
    u.entry->dbGeneration = generation_;
    unit_.reset();
  }
  for (std::size_t i = 0; ok && i < batch.records.size(); ++i) {
    ok = writeRecord(batch.records[i], &e);
  }
  for (std::size_t i = 0; ok && i < batch.totals.size(); ++i) {
    const Batch::Total& t = batch.totals[i];
    total_.bind(1, unitId(t.entry));
    total_.bind(2, t.counter);
    total_.bind(3, static_cast<std::int64_t>(t.value.total));
    total_.bind(4, t.value.raw);
    total_.bind(5, t.value.t);
    ok = run(total_, &e);
  }
  if (!finish(ok, &e)) return e;
  *rows = batch.records.size() + batch.totals.size();
  return e;
}

db::Error Writer::usedBytes(std::uint64_t* out) {
  db::Error e;
  std::int64_t pages = 0, free = 0, size = 0;
  if (!c_.scalar("PRAGMA page_count", &pages, &e) ||
      !c_.scalar("PRAGMA freelist_count", &free, &e) ||
      !c_.scalar("PRAGMA page_size", &size, &e)) {
    return e;
  }
  *out = static_cast<std::uint64_t>((pages - free) * size);
  return e;
}

db::Error Writer::prune(Millis cutoff, int rows, std::uint64_t* deleted) {
  *deleted = 0;
  db::Error e;
  if (!run(begin_, &e)) return e;
  auto trim = [&](db::Statement& s) {
    if (!run(s, &e)) return false;
    *deleted += static_cast<std::uint64_t>(sqlite3_changes(c_.get()));
    return true;
  };
  pruneEvents_.bind(1, cutoff);
  pruneEvents_.bind(2, rows);
  bool ok = trim(pruneEvents_);
  pruneAudit_.bind(1, cutoff);
  pruneAudit_.bind(2, rows);
  ok = ok && trim(pruneAudit_);
  std::vector<std::pair<std::int64_t, std::int64_t>> counters;
  int rc = SQLITE_DONE;
  while (ok && (rc = counters_.step()) == SQLITE_ROW) {
    counters.emplace_back(counters_.integer(0), counters_.integer(1));
  }
  if (ok && rc != SQLITE_DONE) {
    e = c_.lastError(rc);
    ok = false;
  }
  counters_.reset();
  // The steps of one counter after another, from the one the last step
  // stopped at, until `rows` are gone or every counter was visited once.
  const std::uint64_t limit = static_cast<std::uint64_t>(rows);
  std::uint64_t before = *deleted;
  for (std::size_t k = 0; ok && k < counters.size(); ++k) {
    std::size_t at = (pruneCounter_ + k) % counters.size();
    pruneCounts_.bind(1, counters[at].first);
    pruneCounts_.bind(2, counters[at].second);
    pruneCounts_.bind(3, cutoff);
    pruneCounts_.bind(4, rows);
    ok = trim(pruneCounts_);
    if (ok && *deleted - before >= limit) {
      pruneCounter_ = at;  // it may hold more: the next step begins with it
      break;
    }
  }
  finish(ok, &e);
  return e;
}

db::Error Writer::span(Millis* oldest, Millis* newest) {
  *oldest = 0;
  *newest = 0;
  struct Query {
    db::Statement* s;
    Millis* out;
    bool least;
  };
  const Query queries[] = {{&oldestEvent_, oldest, true},  {&oldestAudit_, oldest, true},
                           {&oldestCount_, oldest, true},  {&newestEvent_, newest, false},
                           {&newestAudit_, newest, false}, {&newestCount_, newest, false}};
  for (const Query& q : queries) {
    int rc = q.s->step();
    if (rc == SQLITE_ROW && !q.s->isNull(0)) {
      Millis t = q.s->integer(0);
      if (*q.out == 0 || (q.least ? t < *q.out : t > *q.out)) *q.out = t;
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      db::Error e = c_.lastError(rc);
      q.s->reset();
      return e;
    }
    q.s->reset();
  }
  return db::Error();
}

}  // namespace gw::history
