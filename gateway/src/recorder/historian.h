// The history wired into the gateway: the store (when [history] is on), the
// recorder that feeds it from the image's events, the audited commands port
// the sides are given, and the History port (totals, health, queries). The
// queries run on a thread of their own (a query that reads the file takes
// tens of milliseconds; no side's thread waits for one), at most
// kMaxPendingQueries waiting at a time.
//
//   gw::Historian historian(image, engine);
//   historian.start(config.history);      // before the engine: the first reads are kept
//   services.commands = historian.commands();
//   historian.reload(newConfig.history);
//   historian.stop();                     // after the engine
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "history/options.h"
#include "history/query.h"
#include "history/store.h"
#include "image/image.h"
#include "port/history.h"
#include "recorder/audit.h"
#include "recorder/recorder.h"

namespace gw {

inline constexpr std::size_t kMaxPendingQueries = 32;

class Historian : public History {
 public:
  Historian(Image& image, Commands& engine);
  ~Historian() override;
  Historian(const Historian&) = delete;
  Historian& operator=(const Historian&) = delete;

  // Starts the store when the section turns it on (a path is needed), and
  // the recorder's subscription and the query thread.
  void start(const HistoryConfig& config);
  // Takes a new section: in place when only its periods and limits changed,
  // else with a new store (the old one writes what it holds first).
  void reload(const HistoryConfig& config);
  // Writes what is queued and closes the file; no more queries.
  void stop();

  Commands& commands() { return audited_; }

  // ---- the History port ----
  bool enabled() const override { return recorder_.store() != nullptr; }
  UnitTotals totals(const std::string& macHex) const override;
  history::Health health() const override;
  void query(Query q, Done done) override;

 private:
  void openStore(const HistoryConfig& config);
  void closeStore();
  void queryLoop();
  Answer answer(const Query& q, history::Reader& reader);
  bool unitOf(const std::string& text, history::Reader& reader, history::UnitInfo* out,
              history::QueryError* e);

  Image& image_;
  Recorder recorder_;
  AuditedCommands audited_;
  Subscription subscription_;
  HistoryConfig config_;

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::pair<Query, Done>> queries_;
  bool running_ = false;
  std::thread thread_;
};

}  // namespace gw
