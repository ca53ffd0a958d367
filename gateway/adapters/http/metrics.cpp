// GET /metrics: the Prometheus text format (version 0.0.4). Per unit:
// online, state, exchanges, failures by code, connects, last read age; the
// scan's sweep time as a histogram; and every counter the protocol sides
// keep in the services' Counters (Modbus requests, MQTT publishes and drops, HTTP
// requests); the history's totals, the inputs and outputs, and the store's
// health (metrics_history.cpp).
#include <cmath>
#include <cstdio>
#include <string>

#include "http/http_adapter.h"
#include "http/metrics.h"

namespace gw::http {

std::string metricNumber(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char t[40];
  std::snprintf(t, sizeof t, "%.9g", v);
  return t;
}

void metricHeader(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void metricSample(std::string& out, const char* name, const char* type, const char* help,
                  const std::string& value) {
  metricHeader(out, name, type, help);
  out += name;
  out += ' ';
  out += value;
  out += '\n';
}

std::string unitLabel(const UnitSnapshot& u) { return Counters::label("unit", u.name); }

std::string metricsText(Image& image, Counters& counters, const History& history,
                        int eventStreams) {
  std::string out;
  out.reserve(16384);
  std::vector<UnitView> units = image.units();
  auto perUnit = [&](const char* name, const char* type, const char* help, auto value) {
    metricHeader(out, name, type, help);
    for (const UnitView& u : units) {
      std::string v = value(*u);
      if (v.empty()) continue;
      out += name;
      out += '{' + unitLabel(*u) + "} " + v + '\n';
    }
  };
  perUnit("quorvex_unit_online", "gauge", "1 when the unit is online: connected and its last read succeeded",
          [](const UnitSnapshot& u) { return std::string(u.online() ? "1" : "0"); });
  metricHeader(out, "quorvex_unit_state", "gauge", "1 for the state the unit is in");
  for (const UnitView& u : units) {
    out += "quorvex_unit_state{" + unitLabel(*u) + ",state=\"" + stateName(u->state) + "\"} 1\n";
  }
  perUnit("quorvex_unit_last_error_code", "gauge", "last error number of the unit (0: none)",
          [](const UnitSnapshot& u) { return std::to_string(u.errorCode); });
  perUnit("quorvex_unit_exchanges_total", "counter", "library calls that talked to the unit",
          [](const UnitSnapshot& u) { return std::to_string(u.exchanges); });
  metricHeader(out, "quorvex_unit_failures_total", "counter", "failed exchanges with the unit by error code");
  for (const UnitView& u : units) {
    for (const auto& [code, n] : u->failuresByCode) {
      out += "quorvex_unit_failures_total{" + unitLabel(*u) + ",code=\"" + std::to_string(code) +
             "\"} " + std::to_string(n) + '\n';
    }
  }
  perUnit("quorvex_unit_connects_total", "counter", "successful connects to the unit",
          [](const UnitSnapshot& u) { return std::to_string(u.connects); });
  auto now = std::chrono::steady_clock::now();
  perUnit("quorvex_unit_last_read_age_seconds", "gauge", "time since the unit's last successful read",
          [now](const UnitSnapshot& u) {
            return u.hasRead ? metricNumber(static_cast<double>(u.ageMs(now)) / 1000.0) : std::string();
          });

  ScanStats s = image.scanStats();
  metricHeader(out, "quorvex_scan_sweep_seconds", "histogram",
         "time of a sweep: one unit's read cycle, from when it was due to its last exchange");
  for (std::size_t i = 0; i < ScanStats::bounds.size(); ++i) {
    out += "quorvex_scan_sweep_seconds_bucket{le=\"" + metricNumber(ScanStats::bounds[i]) + "\"} " +
           std::to_string(s.counts[i]) + '\n';
  }
  out += "quorvex_scan_sweep_seconds_sum " + metricNumber(s.sumSweepSeconds) + '\n';
  out += "quorvex_scan_sweep_seconds_count " + std::to_string(s.sweeps) + '\n';
  metricSample(out, "quorvex_scan_overruns_total", "counter",
               "sweeps that took longer than the period", std::to_string(s.overruns));
  metricSample(out, "quorvex_units", "gauge", "configured units", std::to_string(s.units));
  metricSample(out, "quorvex_units_online", "gauge", "units online", std::to_string(s.online));
  metricSample(out, "quorvex_scan_searching", "gauge", "1 while a search pauses the scan",
               s.searching ? "1" : "0");
  metricSample(out, "quorvex_http_event_streams", "gauge", "pages connected to /api/events",
               std::to_string(eventStreams));
  appendHistoryMetrics(out, units, history);

  std::string last;
  for (const Counters::Entry& c : counters.all()) {
    if (c.name != last) {
      metricHeader(out, c.name.c_str(), "counter", c.help.empty() ? c.name.c_str() : c.help.c_str());
      last = c.name;
    }
    out += c.name;
    if (!c.labels.empty()) out += "{" + c.labels + "}";
    out += ' ' + std::to_string(c.value) + '\n';
  }
  return out;
}

}  // namespace gw::http
