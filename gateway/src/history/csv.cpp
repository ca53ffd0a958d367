#include "history/csv.h"

#include <cstdio>

#include "history/time_text.h"

namespace gw::history {
namespace {

// Builds one CSV line from fields.
class Line {
 public:
  explicit Line(std::string& out) : out_(out) {}
  ~Line() { out_ += "\r\n"; }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;
  // A text column: made safe from spreadsheets' formulas.
  Line& operator<<(std::string_view text) {
    sep();
    out_ += csvText(text);
    return *this;
  }
  // A number or a time that is already text.
  Line& raw(std::string_view text) {
    sep();
    out_ += csvField(text);
    return *this;
  }
  Line& operator<<(const std::string& text) { return *this << std::string_view(text); }
  Line& operator<<(const char* text) { return *this << std::string_view(text); }
  template <typename N>
  Line& number(N v) {
    sep();
    out_ += std::to_string(v);
    return *this;
  }
  Line& time(Millis t) {
    raw(formatIso(t));
    return number(t);
  }

 private:
  void sep() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  std::string& out_;
  bool first_ = true;
};

// The text in double quotes, each quote doubled, after `lead`.
std::string quoted(std::string_view text, const char* lead) {
  std::string out = "\"";
  out += lead;
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string csvField(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  return quoted(text, "");
}

std::string csvText(std::string_view text) {
  if (text.empty() || std::string_view("=+-@\t\r").find(text.front()) == std::string_view::npos) {
    return csvField(text);
  }
  return quoted(text, "'");
}

std::string unitsCsv(const std::vector<UnitInfo>& units) {
  std::string out = "unit,name,first,first_ms\r\n";
  for (const UnitInfo& u : units) {
    Line line(out);
    line << u.key << u.name;
    line.time(u.first);
  }
  return out;
}

std::string eventsCsv(const EventsResult& r) {
  std::string out = "time,t_ms,unit,name,kind,channel,value,initial,code,text\r\n";
  for (const EventRow& e : r.rows) {
    Line line(out);
    line.time(e.t) << r.unit.key << r.unit.name << kindName(e.kind);
    line.number(e.channel) << eventValueText(e);
    line.number(e.initial ? 1 : 0).number(e.code) << e.text;
  }
  return out;
}

std::string countsCsv(const CountSeries& s) {
  std::string out = "time,t_ms,unit,name,counter,total,rate_per_s,known\r\n";
  for (const CountPoint& p : s.points) {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.3f", p.rate);
    Line line(out);
    line.time(p.t) << s.unitKey << s.unitName << counterName(s.counter);
    line.number(p.total).raw(rate);
    line.number(p.known ? 1 : 0);
  }
  return out;
}

std::string totalsCsv(const std::vector<TotalRow>& rows) {
  std::string out = "unit,name,counter,total,raw,time,t_ms\r\n";
  for (const TotalRow& r : rows) {
    Line line(out);
    line << r.unitKey << r.unitName << counterName(r.counter);
    line.number(r.total).number(r.raw).time(r.t);
  }
  return out;
}

std::string auditCsv(const std::vector<AuditRow>& rows) {
  std::string out =
      "id,asked,asked_ms,finished,finished_ms,side,client,topic,modbus_unit,unit,name,command,"
      "outcome,code,message\r\n";
  for (const AuditRow& r : rows) {
    Line line(out);
    line.number(r.id).time(r.asked).time(r.finished) << sideName(r.side) << r.client << r.topic;
    line.number(r.modbusUnit) << r.unit.key << r.unit.name << r.command << outcomeName(r.outcome);
    line.number(r.code) << r.message;
  }
  return out;
}

}  // namespace gw::history
