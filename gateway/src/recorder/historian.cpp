#include "recorder/historian.h"

#include "history/csv.h"
#include "history/query_params.h"
#include "log/log.h"
#include "recorder/history_json.h"

namespace gw {
namespace {

History::Answer failure(const history::QueryError& e) {
  History::Answer a;
  switch (e.kind) {
    case history::QueryError::Kind::None:
    case history::QueryError::Kind::BadRequest: a.kind = History::Answer::Kind::BadRequest; break;
    case history::QueryError::Kind::NotFound: a.kind = History::Answer::Kind::NotFound; break;
    case history::QueryError::Kind::Unavailable: a.kind = History::Answer::Kind::Unavailable; break;
  }
  a.message = e.message;
  return a;
}

History::Answer refusal(History::Answer::Kind kind, std::string message) {
  History::Answer a;
  a.kind = kind;
  a.message = std::move(message);
  return a;
}

// Refuses a parameter the query's parser does not read.
template <std::size_t N>
bool knownParams(const History::Query& q, const char* const (&names)[N], history::QueryError* e) {
  for (const auto& [key, value] : q.params) {
    bool known = false;
    for (const char* n : names) known = known || key == n;
    if (known) continue;
    std::string list;
    for (const char* n : names) list += std::string(list.empty() ? "" : ", ") + n;
    return e->badRequest("unknown parameter \"" + log::clientText(key, 64) +
                         "\" (this query takes " + list + ")");
  }
  return true;
}

}  // namespace

Historian::Historian(Image& image, Commands& engine)
    : image_(image), recorder_(image), audited_(engine, image, [this] { return recorder_.store(); }) {}

Historian::~Historian() { stop(); }

void Historian::start(const HistoryConfig& config) {
  {
    std::lock_guard<std::mutex> g(lock_);
    config_ = config;
  }
  subscription_ = image_.subscribe([this](const Event& e) { recorder_.take(e); });
  openStore(config);
  std::lock_guard<std::mutex> g(lock_);
  running_ = true;
  thread_ = std::thread([this] { queryLoop(); });
}

void Historian::openStore(const HistoryConfig& config) {
  if (!config.enabled) {
    log::info(nullptr, "history: off ([history] enabled = false)");
    return;
  }
  if (config.path.empty()) {
    log::warn(nullptr, "history: no [history] path; the history is off");
    return;
  }
  auto store = std::make_shared<history::Store>(config);
  store->start();
  recorder_.setStore(std::move(store));
}

void Historian::closeStore() {
  std::shared_ptr<history::Store> store = recorder_.store();
  recorder_.setStore(nullptr);
  // Completions that hold the store keep it until they have run; stopped,
  // it answers them at once.
  if (store) store->stop();
}

void Historian::reload(const HistoryConfig& config) {
  std::shared_ptr<history::Store> store = recorder_.store();
  bool same;
  {
    std::lock_guard<std::mutex> g(lock_);
    same = config == config_;
    config_ = config;
  }
  if (same || (store && store->reload(config))) return;
  if (!store && (!config.enabled || config.path.empty())) return;
  log::info(nullptr, "history: starting again with the new [history] section");
  closeStore();
  openStore(config);
}

void Historian::stop() {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!running_) return;
    running_ = false;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  subscription_.reset();
  closeStore();
}

UnitTotals Historian::totals(const std::string& macHex) const {
  UnitTotals t;
  std::shared_ptr<history::Store> store = recorder_.store();
  if (!store || macHex.empty()) return t;
  std::uint64_t v = 0;
  if (store->total(macHex, history::kPulseCounter, &v)) t.pulse = v;
  for (int ch = 0; ch < kTotalChannels; ++ch) {
    if (store->total(macHex, ch, &v)) t.channels[static_cast<std::size_t>(ch)] = v;
  }
  return t;
}

history::Health Historian::health() const {
  std::shared_ptr<history::Store> store = recorder_.store();
  if (!store) return history::Health{};
  return store->health();
}

void Historian::query(Query q, Done done) {
  Answer refused;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!recorder_.store()) {
      refused = refusal(Answer::Kind::Unavailable,
                        "the history is off in this gateway ([history] enabled = false)");
    } else if (!running_) {
      refused = refusal(Answer::Kind::Unavailable, "the gateway is stopping");
    } else if (queries_.size() >= kMaxPendingQueries) {
      refused = refusal(Answer::Kind::Unavailable,
                        "the history is busy: " + std::to_string(queries_.size()) +
                            " queries are waiting; try again shortly");
    } else {
      queries_.emplace_back(std::move(q), std::move(done));
      wake_.notify_one();
      return;
    }
  }
  done(std::move(refused));
}

void Historian::queryLoop() {
  std::unique_ptr<history::Reader> reader;
  std::unique_lock<std::mutex> l(lock_);
  for (;;) {
    wake_.wait(l, [&] { return !running_ || !queries_.empty(); });
    if (!running_) break;
    auto [q, done] = std::move(queries_.front());
    queries_.pop_front();
    std::string path = config_.path;
    l.unlock();
    if (!reader || reader->path() != path) reader = std::make_unique<history::Reader>(path);
    done(answer(q, *reader));
    l.lock();
  }
  // Queries still waiting are answered, not dropped.
  std::deque<std::pair<Query, Done>> left;
  left.swap(queries_);
  l.unlock();
  for (auto& [q, done] : left) done(refusal(Answer::Kind::Unavailable, "the gateway is stopping"));
}

bool Historian::unitOf(const std::string& text, history::Reader& reader, history::UnitInfo* out,
                       history::QueryError* e) {
  if (UnitView u = image_.byName(text)) {
    history::UnitId id = Recorder::idOf(*u);
    out->key = id.key;
    out->name = id.name;
    return true;
  }
  // A unit the configuration no longer names still has its history.
  if (reader.findUnit(text, out, e)) return true;
  if (e->kind == history::QueryError::Kind::NotFound) {
    e->message = "no unit named \"" + log::clientText(text, 64) +
                 "\" in this gateway or in its history";
  }
  return false;
}

History::Answer Historian::answer(const Query& q, history::Reader& reader) {
  history::QueryError e;
  history::UnitInfo unit;
  Answer a;
  switch (q.what) {
    case What::Events: {
      history::EventQuery eq;
      if (!knownParams(q, history::kEventParams, &e) || !history::parseEventQuery(q.params, "", &eq, &e) ||
          !unitOf(q.unit, reader, &unit, &e)) {
        return failure(e);
      }
      eq.unit = unit.key;
      history::EventsResult r;
      if (!reader.events(eq, &r, &e)) return failure(e);
      if (!r.known) r.unit = unit;
      a.body = q.csv ? history::eventsCsv(r) : eventsJson(r, eq);
      return a;
    }
    case What::Counts: {
      history::CountQuery cq;
      if (!knownParams(q, history::kCountParams, &e) || !history::parseCountQuery(q.params, "", &cq, &e) ||
          !unitOf(q.unit, reader, &unit, &e)) {
        return failure(e);
      }
      cq.unit = unit.key;
      history::CountSeries s;
      if (!reader.counts(cq, &s, &e)) return failure(e);
      if (s.unitKey.empty()) {
        s.unitKey = unit.key;
        s.unitName = unit.name;
      }
      a.body = q.csv ? history::countsCsv(s) : countsJson(s, cq);
      return a;
    }
    case What::Audit: {
      history::AuditQuery aq;
      if (!knownParams(q, history::kAuditParams, &e) || !history::parseAuditQuery(q.params, "", &aq, &e) ||
          (!q.unit.empty() && !unitOf(q.unit, reader, &unit, &e))) {
        return failure(e);
      }
      aq.unit = unit.key;
      history::AuditList list;
      if (!reader.audit(aq, &list, &e)) return failure(e);
      a.body = q.csv ? history::auditCsv(list.rows) : auditJson(list, aq, unit.name);
      return a;
    }
  }
  return a;
}

}  // namespace gw
