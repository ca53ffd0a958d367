#include "history/store.h"

#include <algorithm>
#include <limits>

#include "history/schema.h"
#include "log/log.h"

namespace gw::history {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxBackoffMs = 30000;
constexpr int kPruneRows = 1000;           // per table and step
constexpr Millis kMinSizeStepMs = 60000;   // retention by size drops a twentieth of the span,
constexpr Millis kSizeParts = 20;          // at least a minute, at a time
constexpr Millis kDropLogMs = 10000;       // at most one line about drops per 10 s
constexpr Millis kMoveAsideEveryMs = 3600000;  // at most one damaged file moved aside per hour

}  // namespace

const char* Store::auditResultName(AuditResult r) {
  switch (r) {
    case AuditResult::Committed: return "committed";
    case AuditResult::Queued: return "queued";
    case AuditResult::Dropped: return "dropped";
    case AuditResult::Off: return "off";
  }
  return "?";
}

Store::Store(const HistoryConfig& config)
    : path_(config.path),
      queueSize_(static_cast<std::size_t>(std::max(1, config.queueSize))),
      auditQueueSize_(std::max<std::size_t>(1000, queueSize_ / 10)),
      flushMs_(config.flushMs),
      retentionDays_(config.retentionDays),
      maxMb_(config.maxMb),
      auditWaitMs_(config.auditWaitMs) {
  health_.path = path_;
}

Store::~Store() { stop(); }

bool Store::reload(const HistoryConfig& config) {
  if (!config.enabled || config.path != path_ ||
      static_cast<std::size_t>(config.queueSize) != queueSize_) {
    return false;
  }
  flushMs_ = config.flushMs;
  retentionDays_ = config.retentionDays;
  maxMb_ = config.maxMb;
  auditWaitMs_ = config.auditWaitMs;
  wake_.notify_one();
  return true;
}

void Store::start() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (running_) return;
    running_ = true;
    stop_ = false;
    health_.state = Health::State::Opening;
  }
  // The first attempt is made here, so that on a good file the stored
  // totals are known before the first read is recorded; the thread retries.
  tryOpen(nowMs());
  thread_ = std::thread([this] { run(); });
  {
    std::lock_guard<std::mutex> l(mu_);
    answersStop_ = false;
  }
  answers_ = std::thread([this] { answerLoop(); });
}

void Store::stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!running_) return;
    stop_ = true;
  }
  wake_.notify_one();
  committed_.notify_all();
  if (thread_.joinable()) thread_.join();
  {
    // After the last flush: the waits still open get what it did.
    std::lock_guard<std::mutex> l(mu_);
    answersStop_ = true;
  }
  committed_.notify_all();
  if (answers_.joinable()) answers_.join();
  std::lock_guard<std::mutex> l(mu_);
  running_ = false;
  health_.state = Health::State::Off;
}

// ---- the store's thread -------------------------------------------------------

void Store::run() {
  auto next = Clock::now();
  for (;;) {
    bool stopping;
    {
      std::unique_lock<std::mutex> l(mu_);
      wake_.wait_until(l, next, [&] { return stop_ || urgent_; });
      stopping = stop_;
      urgent_ = false;
    }
    Millis now = nowMs();
    if (!writer_.isOpen() && (stopping || now >= retryAt_)) tryOpen(now);
    bool ok = writer_.isOpen() && flush(now);
    reportDrops(now);
    if (stopping) break;
    auto after = Clock::now();
    if (ok) {
      int budget = std::clamp(flushMs_.load() / 4, 5, 200);
      prune(now, after + std::chrono::milliseconds(budget));
      next = after + std::chrono::milliseconds(flushMs_.load());
    } else {
      next = after + std::chrono::milliseconds(std::max<Millis>(1, retryAt_ - now));
    }
  }
  std::size_t lost;
  {
    std::lock_guard<std::mutex> l(mu_);
    lost = queue_.size() + pending_.size();
  }
  if (lost > 0) {
    log::error(nullptr, "history: %zu records could not be written to %s before the stop", lost,
               path_.c_str());
  }
  writer_.close();
}

void Store::tryOpen(Millis now) {
  db::Error e = writer_.open(path_);
  Writer::StoredTotals stored;
  if (e.ok() && checkOnOpen_) {
    std::string check = schema::quickCheck(writer_.connection());
    if (check != "ok") {
      e.kind = db::Error::Kind::Corrupt;
      e.message = "integrity check: " + check;
    }
  }
  if (e.ok() && !loaded_) e = Writer::loadTotals(writer_.connection(), &stored);
  if (e.kind == db::Error::Kind::Corrupt) {
    writer_.close();
    if (!recoverCorrupt(now, e.text(), &stored)) return;
    e = writer_.open(path_);
  }
  if (!e.ok()) {
    writer_.close();
    failed(e, now);
    return;
  }
  if (e.ok()) e = writer_.span(&oldest_, &newest_);
  if (!e.ok()) {
    writer_.close();
    failed(e, now);
    return;
  }
  checkOnOpen_ = false;
  bool first = !loaded_;
  if (first) {
    stored_ = std::move(stored);
    loaded_ = true;  // counters first seen from now on start from stored_
  }
  for (UnitEntry* u : entries()) {
    std::lock_guard<std::mutex> l(u->lock);
    for (int slot = 0; slot < kCounters; ++slot) {
      CounterState& c = u->counters[static_cast<std::size_t>(slot)];
      if (first) settle(c, storedFor(u->key, slot));
      // The file may be behind what is known here (earlier writes failed,
      // or it is a new file): every total is written with the next flush.
      if (c.used && c.settled) c.dirty = true;
    }
  }
  recovered(now);
}

bool Store::recoverCorrupt(Millis now, const std::string& why, Writer::StoredTotals* stored) {
  if (movedAsideAt_ != 0 && now - movedAsideAt_ < kMoveAsideEveryMs) {
    // Damage again so soon is the disk's, not the file's: retried as it is,
    // rather than leaving a damaged file behind at every retry.
    db::Error e;
    e.kind = db::Error::Kind::Corrupt;
    e.message = why + " (a damaged file was moved aside less than an hour ago)";
    failed(e, now);
    return false;
  }
  if (!loaded_) {
    // What can still be read of the totals is carried over.
    db::Connection c;
    db::Error ignored;
    if (c.open(path_, true, &ignored)) Writer::loadTotals(c, stored);
  }
  std::string error;
  std::string aside = schema::moveAside(path_, now, &error);
  if (aside.empty()) {
    db::Error e;
    e.kind = db::Error::Kind::Corrupt;
    e.message = why + "; " + error;
    failed(e, now);
    return false;
  }
  log::error(nullptr, "history: %s is damaged (%s); it is kept as %s and a new file is started",
             path_.c_str(), why.c_str(), aside.c_str());
  movedAsideAt_ = now;
  std::lock_guard<std::mutex> l(mu_);
  health_.keptAside = aside;
  return true;
}

bool Store::flush(Millis now) {
  Batch b;
  std::uint64_t seq, flushNo;
  std::vector<Record> fresh;
  {
    std::lock_guard<std::mutex> l(mu_);
    flushNo = ++flushesStarted_;
    fresh.swap(queue_);
    seq = acceptedSeq_;
    pendingSize_ = pending_.size() + fresh.size();
  }
  // After the swap: every unit of the records taken is listed, and a total
  // may be newer than the steps taken (never older).
  for (UnitEntry* e : entries()) {
    std::lock_guard<std::mutex> l(e->lock);
    if (e->dbGeneration != writer_.generation() || e->nameDirty) {
      b.units.push_back({e, e->name, e->first});
      e->nameDirty = false;
    }
    for (int slot = 0; slot < kCounters; ++slot) {
      CounterState& c = e->counters[static_cast<std::size_t>(slot)];
      if (c.used && c.settled && c.dirty) {
        b.totals.push_back({e, slotCounter(slot), {c.total, c.raw, c.t}});
        c.dirty = false;
      }
    }
  }
  if (pending_.empty()) {
    pending_ = std::move(fresh);
  } else {
    std::move(fresh.begin(), fresh.end(), std::back_inserter(pending_));
  }
  b.records = std::move(pending_);
  pending_.clear();
  std::size_t audits = 0;
  Millis low = 0, high = 0;
  for (const Record& r : b.records) {
    audits += r.type == Record::Type::Audit ? 1 : 0;
    low = low == 0 ? r.t : std::min(low, r.t);
    high = std::max(high, r.t);
  }
  std::uint64_t rows = 0;
  db::Error e = b.empty() ? db::Error() : writer_.write(b, &rows);
  std::uint64_t used = 0;
  if (e.ok()) e = writer_.usedBytes(&used);
  if (e.ok()) {
    if (low != 0 && (oldest_ == 0 || low < oldest_)) oldest_ = low;
    newest_ = std::max(newest_, high);
    {
      std::lock_guard<std::mutex> l(mu_);
      health_.written += rows;
      if (rows > 0) health_.lastCommit = now;
      health_.fileBytes = used;
      committedSeq_ = seq;
      flushesDone_ = flushNo;
      pendingSize_ = 0;
      auditQueued_ -= audits;
    }
    committed_.notify_all();
    return true;
  }
  pending_ = std::move(b.records);
  {
    std::lock_guard<std::mutex> l(mu_);
    pendingSize_ = pending_.size();
  }
  for (const Batch::Total& t : b.totals) {
    std::lock_guard<std::mutex> l(t.entry->lock);
    t.entry->counters[static_cast<std::size_t>(counterSlot(t.counter))].dirty = true;
  }
  writer_.close();  // the next open resolves every unit's row again
  if (e.kind == db::Error::Kind::Corrupt) checkOnOpen_ = true;
  failed(e, now);
  return false;
}

void Store::prune(Millis now, Clock::time_point until) {
  int days = retentionDays_;
  int mb = maxMb_;
  if ((days <= 0 && mb <= 0) || oldest_ == 0) return;
  db::Error e;
  Millis cutoff = days > 0 ? now - days * kDayMs : std::numeric_limits<Millis>::min();
  if (mb > 0) {
    std::uint64_t used = 0;
    e = writer_.usedBytes(&used);
    if (e.ok() && used > static_cast<std::uint64_t>(mb) * 1048576u) {
      // The oldest part goes, then the next, until the file is small enough;
      // the next part is taken once everything before the last is gone.
      if (sizeCutoff_ <= oldest_) {
        sizeCutoff_ = oldest_ + std::max(kMinSizeStepMs, (newest_ - oldest_) / kSizeParts);
      }
      cutoff = std::max(cutoff, sizeCutoff_);
    }
  }
  if (e.ok() && cutoff <= oldest_) return;
  while (e.ok()) {
    std::uint64_t deleted = 0;
    e = writer_.prune(cutoff, kPruneRows, &deleted);
    if (!e.ok() || deleted == 0) break;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (urgent_ || stop_) break;
    }
    if (Clock::now() >= until) break;
  }
  if (e.ok()) e = writer_.span(&oldest_, &newest_);
  if (!e.ok()) {
    writer_.close();
    if (e.kind == db::Error::Kind::Corrupt) checkOnOpen_ = true;
    failed(e, now);
  }
}

std::vector<UnitEntry*> Store::entries() const {
  std::shared_lock<std::shared_mutex> l(unitsLock_);
  return order_;
}

void Store::failed(const db::Error& e, Millis now) {
  std::string text = e.text();
  bool fresh = false, changed = false;
  std::size_t held = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (health_.state != Health::State::Failing) {
      fresh = true;
      health_.since = now;
      health_.retries = 0;
      backoffMs_ = std::max(10, flushMs_.load());
    } else {
      ++health_.retries;
      backoffMs_ = std::min(backoffMs_ * 2, kMaxBackoffMs);
    }
    changed = health_.error != text;
    ++health_.errors;
    health_.state = Health::State::Failing;
    health_.error = text;
    held = queue_.size() + pendingSize_;
  }
  committed_.notify_all();
  retryAt_ = now + backoffMs_;
  if (fresh) {
    log::error(nullptr,
               "history: cannot write %s: %s; recording goes on (up to %zu records are held) "
               "and writing is retried",
               path_.c_str(), text.c_str(), queueSize_);
  } else if (changed) {
    log::warn(nullptr, "history: still cannot write %s: %s (%zu records held)", path_.c_str(),
              text.c_str(), held);
  }
}

void Store::recovered(Millis now) {
  Health before;
  {
    std::lock_guard<std::mutex> l(mu_);
    before = health_;
    health_.state = Health::State::Ok;
    health_.error.clear();
    health_.since = 0;
    health_.retries = 0;
  }
  backoffMs_ = 0;
  retryAt_ = 0;
  if (before.state == Health::State::Failing) {
    log::info(nullptr, "history: %s is written again after %.1f s (%llu retries)", path_.c_str(),
              static_cast<double>(now - before.since) / 1000.0,
              static_cast<unsigned long long>(before.retries));
  } else {
    log::info(nullptr, "history: %s open", path_.c_str());
  }
}

void Store::reportDrops(Millis now) {
  std::uint64_t dropped, audits;
  {
    std::lock_guard<std::mutex> l(mu_);
    dropped = health_.dropped;
    audits = health_.droppedAudit;
  }
  if (dropped + audits == droppedLogged_ || now < dropLogAt_) return;
  log::warn(nullptr,
            "history: the queue is full (%zu records): %llu records and %llu audit rows dropped "
            "since the start",
            queueSize_, static_cast<unsigned long long>(dropped),
            static_cast<unsigned long long>(audits));
  droppedLogged_ = dropped + audits;
  dropLogAt_ = now + kDropLogMs;
}

}  // namespace gw::history
