// The JSON documents of the HTTP side: a unit's live state (the fields of
// the MQTT state document, plus what the dashboard shows), a job, a found
// unit, and an error's English text beside the library's own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/commands.h"
#include "image/error_text.h"
#include "image/image.h"

namespace gw::http {

// {"code": 6, "text": "<the library's text>", "text_en": "...", "call": "..."}
nlohmann::json errorJson(int code, const std::string& text, const std::string& call);

// A unit's live state:
//   name, position, modbus_unit, way, address, state, online,
//   error {code, text, text_en, call}, identified, model, id, firmware,
//   firmware_type, ip, mac, caps {inputs, outputs, pulse_count,
//   channel_counts, parameters, firmware}, inputs [0/1], outputs [0/1],
//   pulse_count, channel_counts, last_read (ISO 8601 UTC), age_ms,
//   exchanges, failures, connects, version
nlohmann::json unitJson(const UnitSnapshot& u);

// unitJson's text, made once per snapshot: the text of an unchanged snapshot
// is reused, and only "age_ms" is filled in for the moment of the call.
// /api/units, the event stream and its snapshots all take their texts from
// here, so a page or a request costs a copy, not a JSON build.
class UnitTexts {
 public:
  std::string text(const UnitView& u);
  // Appends the text to out.
  void append(const UnitView& u, std::string* out);
  // Appends the texts of every unit, separated by commas (one lock for all).
  void appendList(const std::vector<UnitView>& units, std::string* out);

 private:
  std::shared_ptr<const std::string> base(const UnitView& u);
  static void appendWithAge(const UnitSnapshot& u, const std::string& base, long long ageMs,
                            std::string* out);
  std::mutex lock_;
  std::unordered_map<std::uint32_t, std::pair<UnitView, std::shared_ptr<const std::string>>> cache_;
  unsigned calls_ = 0;
};

// {id, unit, kind, state, done, total, percent, code, text, text_en}
nlohmann::json jobJson(const JobInfo& j);

// {ip, mac, firmware, firmware_type, id, model, data_port}
nlohmann::json foundJson(const FoundUnit& f);

}  // namespace gw::http
