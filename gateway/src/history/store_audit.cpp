// Audit rows whose command's answer waits for their commit without holding
// the caller's thread: the store's answer thread hands each one its result
// once the row is committed, the file fails, or audit_wait_ms have passed.
#include "history/store.h"

namespace gw::history {

void Store::audit(const AuditEntry& entry, AuditDone then) {
  std::unique_lock<std::mutex> l(mu_, std::defer_lock);
  std::uint64_t seq = 0;
  AuditResult now;
  if (!queueAudit(entry, l, &seq, &now)) {
    l.unlock();
    then(now);
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(auditWaitMs_.load());
  auditWaits_.push_back({seq, deadline, std::move(then)});
  l.unlock();
  committed_.notify_all();
}

void Store::answerLoop() {
  std::vector<std::pair<AuditDone, AuditResult>> ready;
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    bool failing = health_.state == Health::State::Failing;
    auto next = now + std::chrono::hours(1);
    // Rows are committed in the order of their records: a wait that is not
    // committed yet is followed by no committed one.
    for (auto it = auditWaits_.begin(); it != auditWaits_.end();) {
      AuditResult r;
      if (committedSeq_ >= it->seq) {
        r = AuditResult::Committed;
      } else if (failing || now >= it->deadline) {
        r = AuditResult::Queued;
      } else if (answersStop_) {
        r = AuditResult::Off;  // the store has stopped without writing it
      } else {
        next = std::min(next, it->deadline);
        ++it;
        continue;
      }
      ready.emplace_back(std::move(it->then), r);
      it = auditWaits_.erase(it);
    }
    if (!ready.empty()) {
      l.unlock();
      for (auto& [then, r] : ready) then(r);
      ready.clear();
      l.lock();
      continue;
    }
    if (answersStop_) return;
    std::uint64_t seen = committedSeq_;
    std::size_t waiting = auditWaits_.size();
    committed_.wait_until(l, next, [&] {
      return answersStop_ || committedSeq_ != seen || auditWaits_.size() != waiting ||
             (health_.state == Health::State::Failing) != failing;
    });
  }
}

}  // namespace gw::history
