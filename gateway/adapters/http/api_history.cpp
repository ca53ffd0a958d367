// The history's routes: a unit's events and count plot, and the audit, as
// JSON or CSV. A query reads the file (tens of milliseconds or more), so the
// handler only checks the request and hands it to the history's own thread;
// the answer comes back through the server's Later.
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/api.h"
#include "http/replies.h"
#include "http/server.h"
#include "log/log.h"

namespace gw::http {

using nlohmann::json;

namespace {

constexpr const char* kCsv = "text/csv; charset=utf-8";
// A query that has not been answered by then gets a 503.
constexpr std::chrono::seconds kQueryWait{30};

// The switch has no default, so a compiler can warn when a new kind is not handled; a value
// outside the four ends as 500.
int statusOf(History::Answer::Kind k) {
  switch (k) {
    case History::Answer::Kind::Ok: return 200;
    case History::Answer::Kind::BadRequest: return 400;
    case History::Answer::Kind::NotFound: return 404;
    case History::Answer::Kind::Unavailable: return 503;
  }
  return 500;
}

// CSV when asked by ?format=csv, or by Accept: text/csv without a format;
// false after answering 400 for another format.
bool wantsCsv(Exchange& ex, std::map<std::string, std::string>* params, bool* csv) {
  // The format is taken out of the parameters, so the history sees only those meant for it.
  // Without one, any mention of text/csv in Accept selects CSV, and its weights are not read.
  auto f = params->find("format");
  if (f == params->end()) {
    *csv = ex.request().header("accept").find("text/csv") != std::string::npos;
    return true;
  }
  // This has to be a copy, because the erase below destroys the text that f points to.
  std::string format = f->second;
  params->erase(f);
  if (format == "csv" || format == "json") {
    *csv = format == "csv";
    return true;
  }
  ex.answer(errorResponse(400, "format must be json or csv (got \"" +
                                   log::clientText(format, 32) + "\")"));
  return false;
}

// The request's query as the history takes it; false after answering 400.
bool queryOf(Exchange& ex, History::Query* q) {
  // Pairs are collected in a list first, since a map would hide a name given twice.
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string why;
  if (!parseQuery(ex.request().query, &pairs, &why)) {
    ex.answer(errorResponse(400, why));
    return false;
  }
  for (auto& [name, value] : pairs) {
    // emplace reports false for a name already present, so "a=1&a=2" is refused instead of one
    // value winning silently. Only the value is moved; the name is still needed for the message.
    if (!q->params.emplace(name, std::move(value)).second) {
      ex.answer(errorResponse(400, "the query gives \"" + log::clientText(name, 32) + "\" twice"));
      return false;
    }
  }
  // This runs after the check for duplicates, so a repeated format is refused too.
  return wantsCsv(ex, &q->params, &q->csv);
}

Response answerOf(History::Answer a, bool csv, const std::string& file) {
  // A failure goes out through errorResponse even when CSV was asked for, and only the 503 tells
  // the client when to try again.
  if (a.kind != History::Answer::Kind::Ok) {
    Response r = errorResponse(statusOf(a.kind), a.message);
    if (a.kind == History::Answer::Kind::Unavailable) r.header("Retry-After", "5");
    return r;
  }
  Response r = csv ? Response(200, kCsv, std::move(a.body)) : jsonText(200, std::move(a.body));
  if (csv) r.header("Content-Disposition", "attachment; filename=\"" + file + "\"");
  r.header("Cache-Control", "no-store");
  return r;
}

void run(Api& api, Exchange& ex, History::Query q, std::string file) {
  // The wait is set up before the query is handed over, because the callback needs later to send
  // its answer.
  Later later = ex.defer(kQueryWait,
                         errorResponse(503, "the history did not answer within 30 s; try a "
                                            "shorter range"));
  // The flag is read now because q is moved away in the next statement.
  bool csv = q.csv;
  api.history.query(std::move(q), [later, csv, file = std::move(file)](History::Answer a) {
    later(answerOf(std::move(a), csv, file));
  });
}

}  // namespace

std::string historyHealthJson(const History& history) {
  // All fields come from this one health snapshot. The parameter named history does not hide the
  // namespace here, as only namespaces and types are considered before "::".
  history::Health h = history.health();
  // A time of 0 stands for "not set" and is written as null, so a reader does not take it for a
  // date in 1970.
  auto msOrNull = [](history::Millis t) { return t ? json(t) : json(nullptr); };
  json j = {{"enabled", history.enabled()},
            {"state", history::healthStateName(h.state)},
            {"path", h.path},
            {"error", h.error},
            {"since_ms", msOrNull(h.since)},
            {"retries", h.retries},
            {"errors", h.errors},
            {"dropped", h.dropped},
            {"dropped_audit", h.droppedAudit},
            {"written", h.written},
            {"queued", h.queued},
            {"last_commit_ms", msOrNull(h.lastCommit)},
            {"file_bytes", h.fileBytes},
            {"kept_aside", h.keptAside}};
  // The replace handler puts a substitute character where the path or error text is not valid
  // UTF-8; the default handler would throw and the unit list would get no answer.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

void addHistoryRoutes(Router& router, Api& api) {
  // The handler stores the pointer what and uses it long after this function returns, so callers
  // must pass string literals. The word serves both as the end of the path and in the file name.
  auto unitRoute = [&](const char* what, History::What kind) {
    router.add({"GET", std::string("/api/units/{name}/") + what, 0, nullptr,
                [&api, what, kind](Exchange& ex, const Params& p) {
                  History::Query q;
                  q.what = kind;
                  q.unit = p[0];
                  // When queryOf returns false the 400 has already been sent, so nothing more may
                  // be answered. For a unit "u1" the events file is named "u1-events.csv".
                  if (queryOf(ex, &q)) run(api, ex, std::move(q), p[0] + "-" + what + ".csv");
                }});
  };
  unitRoute("events", History::What::Events);
  unitRoute("counts", History::What::Counts);
  router.add({"GET", "/api/audit", 0, nullptr, [&api](Exchange& ex, const Params&) {
                History::Query q;
                q.what = History::What::Audit;
                if (!queryOf(ex, &q)) return;
                // Here the unit is an optional query parameter instead of part of the path, so it
                // is moved from the parameters into q.unit.
                auto u = q.params.find("unit");
                if (u != q.params.end()) {
                  q.unit = u->second;
                  q.params.erase(u);
                  // An empty q.unit means every unit, so "?unit=" is refused rather than quietly
                  // widened to the whole audit.
                  if (q.unit.empty()) {
                    ex.answer(errorResponse(400, "unit: give a unit's name, or leave it out "
                                                 "for every unit's commands"));
                    return;
                  }
                }
                run(api, ex, std::move(q), "audit.csv");
              }});
}

}  // namespace gw::http
