// The store's side of the file: opening it, loading the stored totals,
// writing one batch as one transaction with prepared statements, and
// retention in small steps. Used by the store's thread only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "history/db.h"
#include "history/record.h"

namespace gw::history {

class Writer {
 public:
  // What the file holds per unit key: its name and its counters' totals.
  struct StoredUnit {
    std::string name;
    std::array<std::optional<StoredTotal>, kCounters> counters;
  };
  using StoredTotals = std::unordered_map<std::string, StoredUnit>;

  // Opens path for writing (see schema.h). Each open is a new generation:
  // unit rows resolved under an earlier one are resolved again.
  db::Error open(const std::string& path);
  void close();
  bool isOpen() const { return c_.isOpen(); }
  std::uint64_t generation() const { return generation_; }
  db::Connection& connection() { return c_; }

  // Every counter's stored total and last count, by unit key, from any
  // connection to a history file (rows read before an error are kept).
  static db::Error loadTotals(db::Connection& c, StoredTotals* out);

  // Writes the batch in one transaction; *rows: the rows it added. Nothing
  // is written when it fails.
  db::Error write(const Batch& batch, std::uint64_t* rows);

  // Bytes in use (pages that are not free).
  db::Error usedBytes(std::uint64_t* out);

  // One step of retention: deletes up to `rows` rows older than cutoff from
  // each table (counts: of one counter, in turn). *deleted: how many went.
  db::Error prune(Millis cutoff, int rows, std::uint64_t* deleted);
  // The oldest and the newest time the file holds (events, counts, audit);
  // 0 and 0 when it is empty.
  db::Error span(Millis* oldest, Millis* newest);

 private:
  bool prepared();
  // Steps s once and resets it; false (and *e) on an error.
  bool run(db::Statement& s, db::Error* e);
  // Commits when ok, else rolls back; false when it was not committed.
  bool finish(bool ok, db::Error* e);
  bool writeRecord(const Record& r, db::Error* e);
  std::int64_t unitId(UnitEntry* e) const;

  db::Connection c_;
  std::uint64_t generation_ = 0;
  db::Statement begin_, commit_, rollback_;
  db::Statement unit_, event_, count_, total_, audit_;
  db::Statement pruneEvents_, pruneAudit_, pruneCounts_, counters_;
  db::Statement oldestEvent_, oldestAudit_, oldestCount_;
  db::Statement newestEvent_, newestAudit_, newestCount_;
  std::size_t pruneCounter_ = 0;  // the counter whose steps the next prune step trims
};

}  // namespace gw::history
