#include "http/documents.h"

#include "model/identity_text.h"

namespace gw::http {

using nlohmann::json;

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
  j["firmware"] = firmwareText(f.firmwareVersion);
  j["firmware_type"] = f.firmwareType;
  j["id"] = f.unitId >= 0 ? json(f.unitId) : json(nullptr);
  j["model"] = f.model >= 0 ? json(f.model) : json(nullptr);
  j["data_port"] = f.dataPort;
  return j;
}

}  // namespace gw::http
