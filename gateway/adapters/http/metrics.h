// Pieces of the Prometheus text (GET /metrics) shared by metrics.cpp and
// metrics_history.cpp.
#pragma once

#include <string>
#include <vector>

#include "image/image.h"
#include "port/history.h"

namespace gw::http {

// A value as the text format writes it ("+Inf", "0.25").
std::string metricNumber(double v);
// The # HELP and # TYPE lines of a metric.
void metricHeader(std::string& out, const char* name, const char* type, const char* help);
// A metric of one sample without labels: its header and `name value`.
void metricSample(std::string& out, const char* name, const char* type, const char* help,
                  const std::string& value);
// unit="name", escaped.
std::string unitLabel(const UnitSnapshot& u);

// The history's part: per unit its totals (counters) and its inputs and
// outputs (gauges, label channel), and the store's health.
void appendHistoryMetrics(std::string& out, const std::vector<UnitView>& units,
                          const History& history);

}  // namespace gw::http
