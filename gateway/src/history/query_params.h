// A query's parameters as texts, from a command line (--from, --limit) or a
// URL's query (from=, limit=), turned into the query with messages a user
// can act on. Times are epoch milliseconds or ISO 8601 (time_text.h); `to`
// defaults to now and `from` to 24 hours before it.
//
//   gw::history::Params p{{"from", "2026-12-24"}, {"limit", "50"}};
//   gw::history::EventQuery q;
//   gw::history::QueryError e;
//   if (!gw::history::parseEventQuery(p, "", &q, &e)) reply(400, e.message);
//   // e.message names the parameter with the prefix given: "--from: ..." or "from: ..."
#pragma once

#include <map>
#include <string>

#include "history/query.h"

namespace gw::history {

using Params = std::map<std::string, std::string>;

constexpr Millis kDefaultSpanMs = kDayMs;

// Each parser reads the parameters of its list; others are the caller's to
// refuse or use (the unit is always the caller's).
inline constexpr const char* kEventParams[] = {"from", "to", "channel", "limit"};
bool parseEventQuery(const Params& p, const std::string& prefix, EventQuery* q, QueryError* e);
// counter: pulse or a channel.
inline constexpr const char* kCountParams[] = {"from", "to", "counter", "step"};
bool parseCountQuery(const Params& p, const std::string& prefix, CountQuery* q, QueryError* e);
inline constexpr const char* kAuditParams[] = {"from", "to", "limit"};
bool parseAuditQuery(const Params& p, const std::string& prefix, AuditQuery* q, QueryError* e);

}  // namespace gw::history
