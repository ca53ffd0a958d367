#include "history/cli.h"

#include <cinttypes>

#include "history/csv.h"
#include "history/query.h"
#include "history/query_params.h"
#include "history/time_text.h"
#include "log/log.h"

namespace gw::history {

const char kCliUsage[] =
    "usage: quorvex-gateway history [--config FILE | --file DB] COMMAND [OPTIONS] [--csv]\n"
    "\n"
    "Reads the history file (the configuration's [history] path, or DB) without a\n"
    "running gateway and prints it as text, or as CSV with --csv.\n"
    "\n"
    "  units                                  the units in the file: key, name, first record\n"
    "  events UNIT [--from T] [--to T] [--channel N] [--limit N]\n"
    "                                         a unit's events, newest first\n"
    "  counts UNIT [--counter pulse|N] [--from T] [--to T] [--step 1m]\n"
    "                                         a count plot: total and rate per step\n"
    "  totals [UNIT]                          totals that never go backwards\n"
    "  audit [--unit UNIT] [--from T] [--to T] [--limit N]\n"
    "                                         commands from every side, newest first\n"
    "  check                                  PRAGMA integrity_check of the file\n"
    "\n"
    "UNIT is a unit's key (its MAC as 12 hex digits) or its name. Times T are epoch\n"
    "milliseconds or ISO 8601 (2026-12-24T08:00:00Z, 2026-12-24); --to defaults to now\n"
    "and --from to 24 hours before --to. --limit: 1..100000 (default 1000).\n";

namespace {

struct Args {
  std::string command;
  std::vector<std::string> positional;
  Params options;
  bool csv = false;
};

class Cli {
 public:
  Cli(std::FILE* out, std::FILE* err) : out_(out), err_(err) {}

  int usage(const std::string& message) {
    std::fprintf(err_, "quorvex-gateway history: %s\n\n%s", message.c_str(), kCliUsage);
    return 2;
  }
  int failure(const QueryError& e) {
    std::fprintf(err_, "quorvex-gateway history: %s\n", e.message.c_str());
    return e.kind == QueryError::Kind::BadRequest ? 2 : 1;
  }

  int run(Reader& reader, const Args& a);

 private:
  // The options as a query's parameters: false after the usage message.
  template <typename Query, typename Parse>
  bool query(const Args& a, Parse parse, Query* q, int* status) {
    QueryError e;
    if (parse(a.options, "--", q, &e)) return true;
    *status = usage(e.message);
    return false;
  }
  bool unit(Reader& reader, const std::string& text, UnitInfo* info, int* status);

  int units(Reader& reader, const Args& a);
  int events(Reader& reader, const Args& a);
  int counts(Reader& reader, const Args& a);
  int totals(Reader& reader, const Args& a);
  int audit(Reader& reader, const Args& a);
  int check(Reader& reader);

  void write(const std::string& text) { std::fwrite(text.data(), 1, text.size(), out_); }
  // A text from the file made safe for a terminal (client texts may hold
  // anything).
  static std::string safe(const std::string& text) { return log::clientText(text, 400); }

  std::FILE* out_;
  std::FILE* err_;
};

bool Cli::unit(Reader& reader, const std::string& text, UnitInfo* info, int* status) {
  QueryError e;
  if (reader.findUnit(text, info, &e)) return true;
  *status = failure(e);
  return false;
}

int Cli::units(Reader& reader, const Args& a) {
  std::vector<UnitInfo> all;
  QueryError e;
  if (!reader.units(&all, &e)) return failure(e);
  if (a.csv) {
    write(unitsCsv(all));
    return 0;
  }
  std::fprintf(out_, "%-20s %-24s %s\n", "UNIT", "NAME", "FIRST RECORD");
  for (const UnitInfo& u : all) {
    std::fprintf(out_, "%-20s %-24s %s\n", u.key.c_str(), safe(u.name).c_str(),
                 formatIso(u.first).c_str());
  }
  return 0;
}

int Cli::events(Reader& reader, const Args& a) {
  if (a.positional.size() != 1) return usage("events needs one UNIT");
  int status = 0;
  EventQuery q;
  UnitInfo info;
  if (!query(a, parseEventQuery, &q, &status) || !unit(reader, a.positional[0], &info, &status)) {
    return status;
  }
  q.unit = info.key;
  EventsResult r;
  QueryError e;
  if (!reader.events(q, &r, &e)) return failure(e);
  if (a.csv) {
    write(eventsCsv(r));
    return 0;
  }
  std::fprintf(out_, "# %s (%s): %zu event%s from %s to %s, newest first%s\n", r.unit.key.c_str(),
               safe(r.unit.name).c_str(), r.rows.size(), r.rows.size() == 1 ? "" : "s",
               formatIso(q.from).c_str(), formatIso(q.to).c_str(),
               r.more ? " (more in the range: raise --limit)" : "");
  for (const EventRow& ev : r.rows) {
    std::string what = kindName(ev.kind);
    if (ev.kind == EventKind::Input || ev.kind == EventKind::Output) {
      what += " " + std::to_string(ev.channel);
    }
    std::string detail;
    if (ev.initial) detail = "(first value seen)";
    if (ev.code != 0) detail = "error " + std::to_string(ev.code);
    if (!ev.text.empty() && ev.kind != EventKind::Address) detail += ": " + safe(ev.text);
    std::fprintf(out_, "%s  %-10s %-10s %s\n", formatIso(ev.t).c_str(), what.c_str(),
                 safe(eventValueText(ev)).c_str(), detail.c_str());
  }
  return 0;
}

int Cli::counts(Reader& reader, const Args& a) {
  if (a.positional.size() != 1) return usage("counts needs one UNIT");
  int status = 0;
  CountQuery q;
  UnitInfo info;
  if (!query(a, parseCountQuery, &q, &status) || !unit(reader, a.positional[0], &info, &status)) {
    return status;
  }
  q.unit = info.key;
  CountSeries s;
  QueryError e;
  if (!reader.counts(q, &s, &e)) return failure(e);
  if (a.csv) {
    write(countsCsv(s));
    return 0;
  }
  std::fprintf(out_, "# %s (%s), %s: total and rate per %lld s\n", s.unitKey.c_str(),
               safe(s.unitName).c_str(), counterName(s.counter).c_str(),
               static_cast<long long>(s.stepMs / 1000));
  for (const CountPoint& p : s.points) {
    if (!p.known) {
      std::fprintf(out_, "%s  %20s\n", formatIso(p.t).c_str(), "-");
      continue;
    }
    std::fprintf(out_, "%s  %20" PRIu64 "  %12.3f/s\n", formatIso(p.t).c_str(), p.total, p.rate);
  }
  return 0;
}

int Cli::totals(Reader& reader, const Args& a) {
  if (a.positional.size() > 1) return usage("totals takes at most one UNIT");
  int status = 0;
  UnitInfo info;
  if (a.positional.size() == 1 && !unit(reader, a.positional[0], &info, &status)) return status;
  std::vector<TotalRow> rows;
  QueryError e;
  if (!reader.totals(info.key, &rows, &e)) return failure(e);
  if (a.csv) {
    write(totalsCsv(rows));
    return 0;
  }
  std::fprintf(out_, "%-20s %-24s %-10s %20s %10s  %s\n", "UNIT", "NAME", "COUNTER", "TOTAL",
               "RAW", "LAST STEP");
  for (const TotalRow& r : rows) {
    std::fprintf(out_, "%-20s %-24s %-10s %20" PRIu64 " %10" PRIu32 "  %s\n", r.unitKey.c_str(),
                 safe(r.unitName).c_str(), counterName(r.counter).c_str(), r.total, r.raw,
                 formatIso(r.t).c_str());
  }
  return 0;
}

int Cli::audit(Reader& reader, const Args& a) {
  if (!a.positional.empty()) return usage("audit takes no UNIT (give --unit UNIT)");
  int status = 0;
  AuditQuery q;
  if (!query(a, parseAuditQuery, &q, &status)) return status;
  auto it = a.options.find("unit");
  if (it != a.options.end()) {
    UnitInfo info;
    if (!unit(reader, it->second, &info, &status)) return status;
    q.unit = info.key;
  }
  AuditList r;
  QueryError e;
  if (!reader.audit(q, &r, &e)) return failure(e);
  if (a.csv) {
    write(auditCsv(r.rows));
    return 0;
  }
  std::fprintf(out_, "# %zu command%s from %s to %s, newest first%s\n", r.rows.size(),
               r.rows.size() == 1 ? "" : "s", formatIso(q.from).c_str(), formatIso(q.to).c_str(),
               r.more ? " (more in the range: raise --limit)" : "");
  for (const AuditRow& row : r.rows) {
    std::string from = row.side == Side::Mqtt ? row.topic : row.client;
    if (row.side == Side::Modbus) from += " unit " + std::to_string(row.modbusUnit);
    std::string result = outcomeName(row.outcome);
    if (row.code != 0) result += " " + std::to_string(row.code);
    if (!row.message.empty()) result += ": " + safe(row.message);
    std::fprintf(out_, "%s  %-6s %-28s %-16s %-28s %s (%lld ms)\n", formatIso(row.asked).c_str(),
                 sideName(row.side), safe(from).c_str(),
                 safe(row.unit.name.empty() ? "-" : row.unit.name).c_str(),
                 safe(row.command).c_str(), result.c_str(),
                 static_cast<long long>(row.finished - row.asked));
  }
  return 0;
}

int Cli::check(Reader& reader) {
  std::string result;
  QueryError e;
  if (!reader.integrity(&result, &e)) return failure(e);
  std::fprintf(out_, "%s: %s\n", reader.path().c_str(), result.c_str());
  return result == "ok" ? 0 : 1;
}

int Cli::run(Reader& reader, const Args& a) {
  if (a.command == "units") return units(reader, a);
  if (a.command == "events") return events(reader, a);
  if (a.command == "counts") return counts(reader, a);
  if (a.command == "totals") return totals(reader, a);
  if (a.command == "audit") return audit(reader, a);
  if (a.command == "check") return check(reader);
  return usage("unknown command: " + a.command);
}

}  // namespace

int cli(std::vector<std::string> args, std::string path, std::FILE* out, std::FILE* err) {
  Cli c(out, err);
  static const char* const kValued[] = {"file", "from", "to", "channel", "limit",
                                        "counter", "step", "unit"};
  Args a;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "-h" || s == "--help") {
      std::fputs(kCliUsage, out);
      return 0;
    }
    if (s == "--csv") {
      a.csv = true;
      continue;
    }
    if (s.rfind("--", 0) == 0) {
      std::string key = s.substr(2);
      bool known = false;
      for (const char* k : kValued) known = known || key == k;
      if (!known) return c.usage("unknown option: " + s);
      if (i + 1 >= args.size()) return c.usage(s + " needs a value");
      a.options[key] = args[++i];
      continue;
    }
    if (a.command.empty()) {
      a.command = s;
    } else {
      a.positional.push_back(s);
    }
  }
  if (a.options.count("file") != 0) path = a.options["file"];
  if (path.empty()) return c.usage("give --file DB or --config FILE");
  if (a.command.empty()) return c.usage("give a command");
  Reader reader(path);
  return c.run(reader, a);
}

}  // namespace gw::history
