#include "http/replies.h"

#include "http/documents.h"
#include "http/http_adapter.h"

namespace gw::http {

using nlohmann::json;

Response jsonText(int status, std::string text) { return Response(status, kJson, std::move(text)); }

Response jsonResponse(int status, const json& body) {
  return jsonText(status, body.dump(-1, ' ', false, json::error_handler_t::replace));
}

Response errorResponse(int status, const std::string& message, const Result* r) {
  json body = {{"error", message}};
  if (r != nullptr) {
    body["status"] = statusName(r->status);
    json e = errorJson(r->code, r->code != 0 ? r->text : "", r->call);
    body["code"] = e["code"];
    body["text"] = e["text"];
    body["text_en"] = e["text_en"];
    body["call"] = e["call"];
  }
  return jsonResponse(status, body);
}

int httpStatus(Status s) {
  switch (s) {
    case Status::Ok: return 200;
    case Status::NoUnit: return 404;
    case Status::Offline: return 409;
    case Status::Busy: return 409;
    case Status::Unsupported: return 400;
    case Status::Refused: return 400;
    case Status::Failed: return 502;
  }
  return 500;
}

namespace {

// " (error N: text)", the text left out when there is none.
std::string errorSuffix(int code) {
  std::string en = englishText(code);
  return " (error " + std::to_string(code) + (en.empty() ? "" : ": " + en) + ")";
}

}  // namespace

std::string failureMessage(const Result& r) {
  switch (r.status) {
    case Status::Refused:
      return r.code != 0 ? "the unit refused the value" + errorSuffix(r.code) : r.text;
    case Status::Failed:
      return "the exchange with the unit failed" + errorSuffix(r.code);
    case Status::Offline:
      return "the unit is offline" + (r.code != 0 ? errorSuffix(r.code) : std::string());
    default:
      return r.text;
  }
}

Response resultResponse(const Result& r, const json& okBody) {
  if (r.ok()) return jsonResponse(200, okBody);
  return errorResponse(httpStatus(r.status), failureMessage(r), &r);
}

bool jsonBody(const Request& req, json* out, Response* error) {
  if (req.body.size() > kMaxJsonBytes) {
    *error = errorResponse(413, "the request body is larger than " +
                                    std::to_string(kMaxJsonBytes) + " bytes");
    return false;
  }
  *out = json::parse(req.body, nullptr, false);
  if (out->is_discarded()) {
    *error = errorResponse(400, "the body is not valid JSON");
    return false;
  }
  if (!out->is_object()) {
    *error = errorResponse(400, "the body must be a JSON object");
    return false;
  }
  return true;
}

bool intMember(const json& j, const char* key, long long lo, long long hi, int* out,
               std::string* why, bool boolOk) {
  auto it = j.find(key);
  if (it == j.end()) {
    *why = std::string("\"") + key + "\" is missing";
    return false;
  }
  if (boolOk && it->is_boolean()) {
    *out = it->get<bool>() ? 1 : 0;
    return true;
  }
  if (!it->is_number_integer()) {
    *why = std::string("\"") + key + "\" must be an integer";
    return false;
  }
  long long v = it->get<long long>();
  if (v < lo || v > hi) {
    *why = std::string("\"") + key + "\" must be " + std::to_string(lo) + ".." + std::to_string(hi);
    return false;
  }
  *out = static_cast<int>(v);
  return true;
}

}  // namespace gw::http
