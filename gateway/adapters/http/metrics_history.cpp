// The history on the metrics page: the totals that never go backwards as
// counters (a plant's Prometheus keeps their long history and takes rate()
// of them across a unit's restarts), the inputs and outputs as gauges, and
// the store's health, so that an alert fires when the file cannot be written
// or records are dropped.
#include <cstdio>
#include <string>

#include "http/metrics.h"
#include "port/counters.h"

namespace gw::http {

namespace {

// name{unit="...",channel="N"} value for each channel of bits.
void channels(std::string& out, const char* name, const UnitSnapshot& u, int count,
              std::uint32_t bits) {
  for (int ch = 0; ch < count; ++ch) {
    out += name;
    out += '{' + unitLabel(u) + ",channel=\"" + std::to_string(ch) + "\"} ";
    out += (bits >> ch) & 1u ? '1' : '0';
    out += '\n';
  }
}

}  // namespace

void appendHistoryMetrics(std::string& out, const std::vector<UnitView>& units,
                          const History& history) {
  std::vector<UnitTotals> totals;
  totals.reserve(units.size());
  for (const UnitView& u : units) totals.push_back(history.totals(u->macHex()));

  metricHeader(out, "quorvex_unit_pulse_total", "counter",
               "the unit's pulse count total: never goes backwards across a unit's restart, "
               "its counting switched off and on, a wrap or a gateway restart");
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (!units[i]->caps.pulseCount || !totals[i].pulse) continue;
    out += "quorvex_unit_pulse_total{" + unitLabel(*units[i]) + "} " +
           std::to_string(*totals[i].pulse) + '\n';
  }
  metricHeader(out, "quorvex_unit_channel_pulse_total", "counter",
               "the total of a channel's count, on models that count per channel");
  for (std::size_t i = 0; i < units.size(); ++i) {
    for (int ch = 0; ch < units[i]->caps.channelCounts && ch < kTotalChannels; ++ch) {
      const auto& t = totals[i].channels[static_cast<std::size_t>(ch)];
      if (!t) continue;
      out += "quorvex_unit_channel_pulse_total{" + unitLabel(*units[i]) + ",channel=\"" +
             std::to_string(ch) + "\"} " + std::to_string(*t) + '\n';
    }
  }
  metricHeader(out, "quorvex_unit_input", "gauge", "an input of the unit at its last read (0/1)");
  for (const UnitView& u : units) {
    if (u->hasRead) channels(out, "quorvex_unit_input", *u, u->caps.inputs, u->inputs);
  }
  metricHeader(out, "quorvex_unit_output", "gauge", "an output of the unit at its last read (0/1)");
  for (const UnitView& u : units) {
    if (u->hasRead) channels(out, "quorvex_unit_output", *u, u->caps.outputs, u->outputs);
  }

  history::Health h = history.health();
  metricSample(out, "quorvex_history_enabled", "gauge", "1 when [history] keeps a store",
               history.enabled() ? "1" : "0");
  metricSample(out, "quorvex_history_up", "gauge", "1 while the history file is written",
               h.state == history::Health::State::Ok ? "1" : "0");
  metricHeader(out, "quorvex_history_state", "gauge", "1 for the state the history store is in");
  for (auto s : {history::Health::State::Off, history::Health::State::Opening,
                 history::Health::State::Ok, history::Health::State::Failing}) {
    out += std::string("quorvex_history_state{state=\"") + history::healthStateName(s) + "\"} " +
           (s == h.state ? "1" : "0") + '\n';
  }
  metricSample(out, "quorvex_history_errors_total", "counter",
               "attempts to open or write the history file that failed", std::to_string(h.errors));
  metricSample(out, "quorvex_history_retries", "gauge",
               "attempts made since the current error began (0 while the file is written)",
               std::to_string(h.retries));
  metricHeader(out, "quorvex_history_dropped_total", "counter",
               "records the full queue turned away, by kind");
  out += "quorvex_history_dropped_total{kind=\"records\"} " + std::to_string(h.dropped) + '\n';
  out += "quorvex_history_dropped_total{kind=\"audit\"} " + std::to_string(h.droppedAudit) + '\n';
  metricSample(out, "quorvex_history_written_total", "counter", "rows committed to the history file",
               std::to_string(h.written));
  metricSample(out, "quorvex_history_queued", "gauge", "records waiting for the next transaction",
               std::to_string(h.queued));
  metricSample(out, "quorvex_history_file_bytes", "gauge", "bytes of the history file in use",
               std::to_string(h.fileBytes));
  char seconds[32];  // milliseconds kept: a double's 9 digits of %g would lose them
  std::snprintf(seconds, sizeof seconds, "%lld.%03lld", static_cast<long long>(h.lastCommit / 1000),
                static_cast<long long>(h.lastCommit % 1000));
  metricSample(out, "quorvex_history_last_commit_timestamp_seconds", "gauge",
               "when the history was last committed (0: not yet)", seconds);
}

}  // namespace gw::http
