// The history as the protocol sides see it (the store and its queries are
// the core's, src/history/ and src/recorder/): live totals and the store's
// health at once, and queries of the file answered on a thread of the
// history's own, never on the caller's.
//
//   gw::UnitTotals t = services.history.totals(unit->macHex());
//   if (t.pulse) publish(*t.pulse);
//   gw::History::Query q{gw::History::What::Events, "press-1", {{"from", "2026-12-24"}}, false};
//   services.history.query(q, [later](gw::History::Answer a) { later(toResponse(a)); });
#pragma once

#include <functional>
#include <map>
#include <string>

#include "history/types.h"
#include "model/totals.h"

namespace gw {

class History {
 public:
  enum class What { Events, Counts, Audit };
  struct Query {
    What what = What::Events;
    // Events, counts: the unit, by its name in the gateway (or its key or
    // name in the file, for a unit no longer configured). Audit: "" for
    // every command, else the unit whose commands are asked for.
    std::string unit;
    // from, to (epoch ms or ISO 8601; to defaults to now, from to 24 h
    // before it); events: channel, limit; counts: counter, step; audit: limit.
    std::map<std::string, std::string> params;
    bool csv = false;  // CSV (RFC 4180) instead of JSON
  };
  struct Answer {
    enum class Kind { Ok, BadRequest, NotFound, Unavailable };
    Kind kind = Kind::Ok;
    std::string message;  // what is wrong, when not Ok
    std::string body;     // the JSON document or the CSV text, when Ok
  };
  using Done = std::function<void(Answer)>;

  virtual ~History() = default;
  // [history] enabled (a store is kept, whether or not its file can be written now).
  virtual bool enabled() const = 0;
  // The unit's totals, by its MAC as 12 hex digits (UnitSnapshot::macHex).
  virtual UnitTotals totals(const std::string& macHex) const = 0;
  virtual history::Health health() const = 0;
  // Runs the query on the history's thread; `done` runs there (or at once
  // on the caller's when the query is refused before it is queued) and
  // must return quickly.
  virtual void query(Query q, Done done) = 0;
};

}  // namespace gw
