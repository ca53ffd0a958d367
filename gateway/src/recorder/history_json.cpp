#include "recorder/history_json.h"

#include <nlohmann/json.hpp>

#include "history/time_text.h"

namespace gw {

using nlohmann::json;

namespace {

void time(json& j, const char* name, const char* msName, history::Millis t) {
  j[name] = history::formatIso(t);
  j[msName] = t;
}

json range(history::Millis from, history::Millis to) {
  json j;
  time(j, "from", "from_ms", from);
  time(j, "to", "to_ms", to);
  return j;
}

json eventJson(const history::EventRow& e) {
  json j;
  time(j, "time", "t_ms", e.t);
  j["kind"] = history::kindName(e.kind);
  switch (e.kind) {
    case history::EventKind::Input:
    case history::EventKind::Output:
      j["channel"] = e.channel;
      j["value"] = e.value;
      j["initial"] = e.initial;
      break;
    case history::EventKind::State:
      j["state"] = history::eventValueText(e);
      j["code"] = e.code;
      j["text"] = e.text;
      break;
    case history::EventKind::Search:
      j["found"] = e.value;
      j["code"] = e.code;
      break;
    case history::EventKind::Address:
      j["ip"] = e.text;
      j["code"] = e.code;
      break;
  }
  return j;
}

// Texts from the file (names, errors, clients' topics) may hold bytes that
// are not UTF-8: they are replaced, never thrown on.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::string eventsJson(const history::EventsResult& r, const history::EventQuery& q) {
  json j = range(q.from, q.to);
  j["unit"] = r.unit.name;
  j["key"] = r.unit.key;
  j["limit"] = q.limit;
  j["more"] = r.more;
  json events = json::array();
  for (const history::EventRow& e : r.rows) events.push_back(eventJson(e));
  j["events"] = std::move(events);
  return dump(j);
}

std::string countsJson(const history::CountSeries& s, const history::CountQuery& q) {
  json j = range(q.from, q.to);
  j["unit"] = s.unitName;
  j["key"] = s.unitKey;
  j["counter"] = history::counterName(s.counter);
  j["step_ms"] = s.stepMs;
  json points = json::array();
  for (const history::CountPoint& p : s.points) {
    json point;
    time(point, "time", "t_ms", p.t);
    point["total"] = p.known ? json(p.total) : json(nullptr);
    point["rate"] = p.known ? json(p.rate) : json(nullptr);
    points.push_back(std::move(point));
  }
  j["points"] = std::move(points);
  return dump(j);
}

std::string auditJson(const history::AuditList& list, const history::AuditQuery& q,
                      const std::string& unitName) {
  json j = range(q.from, q.to);
  j["unit"] = q.unit.empty() ? json(nullptr) : json(unitName);
  j["limit"] = q.limit;
  j["more"] = list.more;
  json commands = json::array();
  for (const history::AuditRow& r : list.rows) {
    json c;
    c["id"] = r.id;
    time(c, "asked", "asked_ms", r.asked);
    time(c, "finished", "finished_ms", r.finished);
    c["side"] = history::sideName(r.side);
    c["client"] = r.client;
    c["topic"] = r.topic;
    c["modbus_unit"] = r.modbusUnit;
    c["unit"] = r.unit.name;
    c["key"] = r.unit.key;
    c["command"] = r.command;
    c["outcome"] = history::outcomeName(r.outcome);
    c["code"] = r.code;
    c["message"] = r.message;
    commands.push_back(std::move(c));
  }
  j["commands"] = std::move(commands);
  return dump(j);
}

}  // namespace gw
