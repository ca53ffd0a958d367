// The history's query results as JSON, for the HTTP routes (the CSV forms
// are history/csv.h). Times appear as ISO 8601 in UTC and as epoch
// milliseconds ("time" and "t_ms"); every document names its range:
//
//   events: {"unit","key","from","from_ms","to","to_ms","limit","more",
//            "events":[{"time","t_ms","kind", and by kind:
//              input/output: "channel","value" (0/1),"initial";
//              state: "state","code","text";  search: "found","code";
//              address: "ip","code"}]}                       newest first
//   counts: {"unit","key","counter","from",...,"step_ms",
//            "points":[{"time","t_ms","total","rate"}]}      total, rate: null when not known
//   audit:  {"unit" (null: every unit),"from",...,"limit","more",
//            "commands":[{"id","asked","asked_ms","finished","finished_ms","side",
//              "client","topic","modbus_unit","unit","key","command","outcome","code",
//              "message"}]}                                  newest first
#pragma once

#include <string>

#include "history/query.h"
#include "history/types.h"

namespace gw {

std::string eventsJson(const history::EventsResult& r, const history::EventQuery& q);
std::string countsJson(const history::CountSeries& s, const history::CountQuery& q);
std::string auditJson(const history::AuditList& list, const history::AuditQuery& q,
                      const std::string& unitName);

}  // namespace gw
