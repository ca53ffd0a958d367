#include "http/documents.h"

#include <chrono>

#include "engine/engine.h"

namespace gw::http {

using nlohmann::json;

json errorJson(int code, const std::string& text, const std::string& call) {
  json e = json::object();
  e["code"] = code;
  e["text"] = text;
  e["text_en"] = code != 0 ? englishText(code) : "";
  e["call"] = call;
  return e;
}

namespace {

json bits(std::uint32_t value, int count) {
  json a = json::array();
  for (int i = 0; i < count && i < 32; ++i) a.push_back((value >> i) & 1u);
  return a;
}

}  // namespace

json unitJson(const UnitSnapshot& u) {
  json j;
  j["name"] = u.name;
  j["position"] = u.position;
  j["modbus_unit"] = u.modbusUnit;
  j["way"] = u.way;
  j["address"] = u.address;
  j["state"] = stateName(u.state);
  j["online"] = u.online();
  j["error"] = errorJson(u.errorCode, u.errorText, u.errorCall);
  j["identified"] = u.identified;
  j["model"] = u.model >= 0 ? json(u.model) : json(nullptr);
  j["id"] = u.unitId >= 0 ? json(u.unitId) : json(nullptr);
  j["firmware"] = u.identified ? json(u.firmwareText()) : json(nullptr);
  j["firmware_type"] = u.firmwareType;
  j["ip"] = u.ip;
  j["mac"] = u.macText();
  json params = json::array();
  for (int p = 0; p < kParamCount; ++p) {
    if (u.caps.has(static_cast<Param>(p))) params.push_back(paramName(static_cast<Param>(p)));
  }
  j["caps"] = {{"inputs", u.caps.inputs},
               {"outputs", u.caps.outputs},
               {"pulse_count", u.caps.pulseCount},
               {"channel_counts", u.caps.channelCounts},
               {"parameters", params},
               {"firmware", u.caps.firmware}};
  j["inputs"] = bits(u.inputs, u.caps.inputs);
  j["outputs"] = bits(u.outputs, u.caps.outputs);
  j["pulse_count"] = u.caps.pulseCount ? json(u.pulseCount) : json(nullptr);
  json counts = json::array();
  for (int ch = 0; ch < u.caps.channelCounts && ch < 5; ++ch) counts.push_back(u.channelCounts[ch]);
  j["channel_counts"] = counts;
  j["last_read"] = u.hasRead ? json(u.lastReadIso()) : json(nullptr);
  j["age_ms"] = u.hasRead ? json(u.ageMs()) : json(nullptr);
  j["exchanges"] = u.exchanges;
  j["failures"] = u.failures;
  j["connects"] = u.connects;
  j["version"] = u.version;
  return j;
}

std::shared_ptr<const std::string> UnitTexts::base(const UnitView& u) {
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = cache_.find(u->id);
    if (it != cache_.end() && it->second.first == u) return it->second.second;
  }
  json j = unitJson(*u);
  j.erase("age_ms");
  auto text = std::make_shared<const std::string>(
      j.dump(-1, ' ', false, json::error_handler_t::replace));
  std::lock_guard<std::mutex> g(lock_);
  cache_[u->id] = {u, text};
  // Now and then drop the texts of units that left the image.
  if (++calls_ % 4096 == 0) {
    for (auto it = cache_.begin(); it != cache_.end();) {
      if (it->second.first.use_count() == 1 && it->second.first != u) {
        it = cache_.erase(it);
      } else {
        ++it;
      }
    }
  }
  return text;
}

void UnitTexts::appendWithAge(const UnitSnapshot& u, const std::string& base, long long ageMs,
                              std::string* out) {
  // unitJson's members are in name order: "age_ms" comes first.
  *out += "{\"age_ms\":";
  *out += u.hasRead ? std::to_string(ageMs) : std::string("null");
  if (base.size() > 2) *out += ',';
  out->append(base, 1, std::string::npos);
}

void UnitTexts::append(const UnitView& u, std::string* out) {
  std::shared_ptr<const std::string> b = base(u);
  appendWithAge(*u, *b, u->ageMs(), out);
}

void UnitTexts::appendList(const std::vector<UnitView>& units, std::string* out) {
  std::vector<std::shared_ptr<const std::string>> bases(units.size());
  {
    std::lock_guard<std::mutex> g(lock_);
    for (std::size_t i = 0; i < units.size(); ++i) {
      auto it = cache_.find(units[i]->id);
      if (it != cache_.end() && it->second.first == units[i]) bases[i] = it->second.second;
    }
  }
  auto now = std::chrono::steady_clock::now();
  std::size_t size = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (!bases[i]) bases[i] = base(units[i]);
    size += bases[i]->size() + 24;
  }
  out->reserve(out->size() + size);
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (i) *out += ',';
    appendWithAge(*units[i], *bases[i], units[i]->ageMs(now), out);
  }
}

std::string UnitTexts::text(const UnitView& u) {
  std::string out;
  append(u, &out);
  return out;
}

json jobJson(const JobInfo& job) {
  json j;
  j["id"] = job.id;
  j["unit"] = job.unitName;
  j["kind"] = job.kind;
  j["state"] = jobStateName(job.state);
  j["done"] = job.done;
  j["total"] = job.total;
  int percent = 0;
  if (job.state == JobInfo::State::Done) {
    percent = 100;
  } else if (job.total > 0) {
    percent = static_cast<int>(static_cast<long long>(job.done) * 100 / job.total);
  }
  j["percent"] = percent;
  j["code"] = job.code;
  j["text"] = job.text;
  j["text_en"] = job.code != 0 ? englishText(job.code) : "";
  return j;
}

json foundJson(const FoundUnit& f) {
  json j;
  j["ip"] = f.ip;
  j["mac"] = f.mac;
  j["firmware"] = std::to_string(f.firmwareVersion / 100) + "." +
                  std::to_string(f.firmwareVersion / 10 % 10);
  j["firmware_type"] = f.firmwareType;
  j["id"] = f.unitId >= 0 ? json(f.unitId) : json(nullptr);
  j["model"] = f.model >= 0 ? json(f.model) : json(nullptr);
  j["data_port"] = f.dataPort;
  return j;
}

}  // namespace gw::http
