// Query results as CSV (RFC 4180): a header line, CRLF line ends, a field
// quoted when it holds a comma, a double quote, CR or LF (quotes doubled).
// Times appear twice: ISO 8601 in UTC and epoch milliseconds. Text
// columns are made safe from spreadsheets' formulas (csvText).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "history/query.h"
#include "history/types.h"

namespace gw::history {

std::string csvField(std::string_view text);
// A field of a text column (names, commands, clients, messages): one that a
// spreadsheet would take as a formula (it starts with =, +, -, @, a tab or
// a CR) gets a leading ' and quotes, as OWASP recommends against CSV
// injection. Numbers and times are written as they are.
std::string csvText(std::string_view text);

// unit,name,first,first_ms
std::string unitsCsv(const std::vector<UnitInfo>& units);
// time,t_ms,unit,name,kind,channel,value,initial,code,text
std::string eventsCsv(const EventsResult& r);
// time,t_ms,unit,name,counter,total,rate_per_s,known
std::string countsCsv(const CountSeries& s);
// unit,name,counter,total,raw,time,t_ms
std::string totalsCsv(const std::vector<TotalRow>& rows);
// id,asked,asked_ms,finished,finished_ms,side,client,topic,modbus_unit,unit,name,command,
// outcome,code,message
std::string auditCsv(const std::vector<AuditRow>& rows);

}  // namespace gw::history
