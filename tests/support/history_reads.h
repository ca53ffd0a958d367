// Reads of a history file through a connection of the test's own: a unit's
// events and the audit rows of a range, as many as one query may return.
#pragma once

#include <string>
#include <vector>

#include "history/query.h"

namespace qvx::test {

// The events of one unit's key in [from, to), newest first; false (rows
// untouched, why in *error where given) when the file cannot be read.
inline bool readEvents(const std::string& path, const std::string& unit, gw::history::Millis from,
                       gw::history::Millis to, std::vector<gw::history::EventRow>* rows,
                       gw::history::QueryError* error = nullptr) {
  gw::history::Reader reader(path);
  gw::history::EventQuery q;
  q.unit = unit;
  q.from = from;
  q.to = to;
  q.limit = gw::history::kMaxLimit;
  gw::history::EventsResult result;
  gw::history::QueryError ignored;
  if (!reader.events(q, &result, error ? error : &ignored)) return false;
  *rows = std::move(result.rows);
  return true;
}

// The audit rows of [from, to), of one unit's key or of all (""), newest
// first; false (rows untouched, why in *error where given) when the file
// cannot be read.
inline bool readAudit(const std::string& path, gw::history::Millis from, gw::history::Millis to,
                      const std::string& unit, std::vector<gw::history::AuditRow>* rows,
                      gw::history::QueryError* error = nullptr) {
  gw::history::Reader reader(path);
  gw::history::AuditQuery q;
  q.from = from;
  q.to = to;
  q.unit = unit;
  q.limit = gw::history::kMaxLimit;
  gw::history::AuditList list;
  gw::history::QueryError ignored;
  if (!reader.audit(q, &list, error ? error : &ignored)) return false;
  *rows = std::move(list.rows);
  return true;
}

}  // namespace qvx::test
