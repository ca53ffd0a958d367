// The history store: events, count steps, totals that never go backwards and
// the audit of commands, kept in one SQLite file (WAL) by a thread of its
// own. Recording never waits for the file: records go into a bounded queue
// and are written in one transaction per flush (flush_ms); what the full
// queue turns away is counted (Health::dropped) and logged, never silent.
//
//   gw::history::Store store(config.history);
//   store.start();                                  // opens the file on its thread
//   store.read({unit.macHex(), unit.name}, read);   // at every read of a unit
//   store.state({key, name}, t, UnitStatus::Offline, 10060, "Connection timed out.");
//   std::uint64_t n;
//   store.total(key, history::kPulseCounter, &n);   // at once, without a flush
//   store.audit(entry);                             // before the command's answer
//   store.stop();
//
// A file that cannot be written (a full disk, a read-only file, another
// writer holding its lock) never ends the process: recording goes on into
// the queue, the store retries with a back-off (flush_ms doubling up to 30
// s), and Health tells what is wrong and since when. A corrupt file is moved
// aside (path.corrupt-<time>, with its -wal) and a new one started: the
// damage does not heal by retrying, the old file stays for recovery
// (sqlite3 .recover), and the totals are carried over (from memory, or from
// the damaged file's totals table when they can still be read there).
// A file of another program is never touched.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "history/options.h"
#include "history/record.h"
#include "history/types.h"
#include "history/writer.h"

namespace gw::history {

class Store {
 public:
  explicit Store(const HistoryConfig& config);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens the file (a first attempt, bounded: a lock held by another
  // program is waited for 200 ms) and starts the store's thread, which
  // keeps trying when it failed.
  void start();
  // Writes what is queued (one last attempt) and closes the file. Records
  // made after it are dropped.
  void stop();

  // Applies a new [history] section in place: flush_ms, retention_days,
  // max_mb, audit_wait_ms. False when it changes path, queue_size or
  // enabled: the store must then be stopped and made again.
  bool reload(const HistoryConfig& config);

  // ---- recording (any thread; never waits for the file) ----
  // One successful read: changed inputs and outputs become events (the first
  // read of a unit in a run records every channel, marked initial), changed
  // counts become steps and grow the totals. unit.key must not be empty.
  void read(const UnitId& unit, const Read& r);
  void state(const UnitId& unit, Millis t, UnitStatus status, int code, const std::string& text);
  // A search of the whole network: the units found, its result (0: done).
  void search(Millis t, int found, int code);
  // An address given to a unit (code 0: done).
  void address(const UnitId& unit, Millis t, const std::string& ip, int code);

  // ---- the audit ----
  enum class AuditResult {
    Committed,  // the row is in the file
    Queued,     // not committed within audit_wait_ms, or the file cannot be
                // written now: it is queued and written when it can be
    Dropped,    // the audit queue is full; counted in Health::droppedAudit
    Off,        // the store is not running
  };
  // Records one command with its result and waits (at most audit_wait_ms,
  // not at all while the file is failing) until its row is committed. The
  // caller answers the command whatever this returns.
  AuditResult audit(const AuditEntry& entry);
  // The same without waiting: `then` gets the result once the row is
  // committed, or once audit_wait_ms have passed, on a thread of the
  // store's own; at once on the caller's when it is known at once (Off,
  // Dropped, and Queued while the file is failing). It runs exactly once
  // and must return quickly: it sends the command's answer.
  using AuditDone = std::function<void(AuditResult)>;
  void audit(const AuditEntry& entry, AuditDone then);
  static const char* auditResultName(AuditResult r);

  // Writes everything recorded before the call at once and waits for it (at
  // most waitMs); false when it was not committed in time or cannot be.
  bool sync(int waitMs);

  // ---- live totals (at once, without waiting for a flush) ----
  // False when the unit has no count of that counter yet.
  bool total(const std::string& key, int counter, std::uint64_t* out) const;
  std::vector<TotalRow> totals() const;

  Health health() const;
  const std::string& path() const { return path_; }

 private:
  class Pusher;  // store_record.cpp
  // The unit's entry (made at its first record); takes unitsLock_.
  UnitEntry* entryFor(const UnitId& unit, Millis t);
  bool push(Record&& r);  // under mu_
  void pushEvent(Pusher& p, UnitEntry* e, Millis t, EventKind kind, int ch, std::int64_t value,
                 bool initial, int code, const std::string& text);
  // Under e->lock.
  void rename(UnitEntry* e, const UnitId& unit);
  void takeCounter(Pusher& p, UnitEntry* e, int counter, std::uint32_t raw, Millis t);
  const StoredTotal* storedFor(const std::string& key, int slot) const;

  // An audit row's record pushed under l (mu_, held on return): false with
  // the result when it is known at once; else its sequence number.
  bool queueAudit(const AuditEntry& entry, std::unique_lock<std::mutex>& l, std::uint64_t* seq,
                  AuditResult* now);
  // The thread that gives audit(entry, then) their results (store_audit.cpp).
  void answerLoop();
  struct AuditWait {
    std::uint64_t seq;
    std::chrono::steady_clock::time_point deadline;
    AuditDone then;
  };

  void run();
  void tryOpen(Millis now);
  bool recoverCorrupt(Millis now, const std::string& why, Writer::StoredTotals* stored);
  bool flush(Millis now);
  void prune(Millis now, std::chrono::steady_clock::time_point until);
  void failed(const db::Error& e, Millis now);
  void recovered(Millis now);
  void reportDrops(Millis now);
  // Every entry, for the store's thread (new ones may come meanwhile).
  std::vector<UnitEntry*> entries() const;

  const std::string path_;
  const std::size_t queueSize_;
  const std::size_t auditQueueSize_;
  std::atomic<int> flushMs_;
  std::atomic<int> retentionDays_;
  std::atomic<int> maxMb_;
  std::atomic<int> auditWaitMs_;

  // Units: the map under unitsLock_, each entry's state under its own lock
  // (one unit is read by one scan thread at a time, so they rarely meet).
  mutable std::shared_mutex unitsLock_;
  std::unordered_map<std::string, std::unique_ptr<UnitEntry>> entries_;
  std::vector<UnitEntry*> order_;
  // The stored totals: written once by the store's thread before loaded_.
  std::atomic<bool> loaded_{false};
  Writer::StoredTotals stored_;

  // The queue, the health and the waits.
  mutable std::mutex mu_;
  std::condition_variable wake_;       // the store's thread: a flush is wanted now
  std::condition_variable committed_;  // waiters of audit() and sync()
  bool running_ = false;
  bool stop_ = false;
  bool urgent_ = false;
  std::vector<Record> queue_;
  std::size_t pendingSize_ = 0;        // records held by the store's thread
  std::size_t auditQueued_ = 0;        // audit records in queue_ and held
  std::uint64_t acceptedSeq_ = 0;      // records accepted so far
  std::uint64_t committedSeq_ = 0;     // of them committed
  std::uint64_t flushesStarted_ = 0;   // flushes that took the queue
  std::uint64_t flushesDone_ = 0;      // the last of them that was committed
  Health health_;
  std::deque<AuditWait> auditWaits_;   // in the order of their records
  bool answersStop_ = false;
  std::thread answers_;

  // The store's thread only.
  std::thread thread_;
  Writer writer_;
  std::vector<Record> pending_;        // records of a transaction that failed
  bool checkOnOpen_ = false;           // the file reported damage: check it when opening
  Millis movedAsideAt_ = 0;            // when a damaged file was last moved aside
  int backoffMs_ = 0;
  Millis retryAt_ = 0;
  std::uint64_t droppedLogged_ = 0;
  Millis dropLogAt_ = 0;
  Millis sizeCutoff_ = 0;              // retention by size: rows before it go
  Millis oldest_ = 0, newest_ = 0;     // the times the file holds (0: none)
};

}  // namespace gw::history
