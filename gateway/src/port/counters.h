// Named counters that any side of the gateway keeps (Modbus requests, MQTT
// publishes and drops, HTTP requests) and that the metrics page lists, in
// Prometheus terms: a metric name, an optional label set, a help text.
//
//   auto& requests = services.counters.get("quorvex_modbus_requests_total",
//                                          "function=\"3\"", "Modbus requests served");
//   requests++;
//
// A label whose value comes from outside (a name, a client's text) is made
// with label(), which escapes it; its values must come from a closed set, or
// every new value is one more series.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gw {

class Counters {
 public:
  struct Entry {
    std::string name;
    std::string labels;  // `a="x",b="y"` without braces; "" for none
    std::string help;
    std::uint64_t value = 0;
  };

  // The counter (created at 0 on first use). The reference stays valid for
  // the life of the Counters; incrementing it takes no lock.
  std::atomic<std::uint64_t>& get(const std::string& name, const std::string& labels = "",
                                  const std::string& help = "") {
    std::lock_guard<std::mutex> g(lock_);
    auto key = std::make_pair(name, labels);
    auto it = counters_.find(key);
    if (it == counters_.end()) {
      it = counters_.emplace(key, Slot{help, std::make_unique<std::atomic<std::uint64_t>>(0)}).first;
    } else if (it->second.help.empty()) {
      it->second.help = help;
    }
    return *it->second.value;
  }

  // The value of a label in the text exposition format: backslash, double
  // quote and line feed escaped.
  static std::string escape(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
      if (c == '\\' || c == '"') out += '\\';
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      out += c;
    }
    return out;
  }
  // name="value", the value escaped.
  static std::string label(std::string_view name, std::string_view value) {
    return std::string(name) + "=\"" + escape(value) + "\"";
  }

  // Every counter, sorted by name and labels.
  std::vector<Entry> all() const {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<Entry> out;
    for (const auto& [key, slot] : counters_) {
      out.push_back({key.first, key.second, slot.help, slot.value->load()});
    }
    return out;
  }

 private:
  struct Slot {
    std::string help;
    std::unique_ptr<std::atomic<std::uint64_t>> value;
  };
  mutable std::mutex lock_;
  std::map<std::pair<std::string, std::string>, Slot> counters_;
};

}  // namespace gw
