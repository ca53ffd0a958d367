// The HTTP API's answers in JSON: success bodies, errors ({"error": ...}
// with the library's code and texts where it refused), and the checks of
// request bodies that answer 400 or 413.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "http/request_parser.h"
#include "http/response.h"
#include "port/commands.h"

namespace gw::http {

inline constexpr const char* kJson = "application/json; charset=utf-8";

Response jsonResponse(int status, const nlohmann::json& body);
Response jsonText(int status, std::string text);
// {"error": message, "status": ..., "code": ..., "text": ..., "text_en": ..., "call": ...}
Response errorResponse(int status, const std::string& message, const Result* r = nullptr);
// The HTTP status of a failed command, and its message in words.
int httpStatus(Status s);
std::string failureMessage(const Result& r);
// okBody when the command succeeded, else its error.
Response resultResponse(const Result& r, const nlohmann::json& okBody);

// The body as a JSON object; false with *error (400, 413) when it is not one.
bool jsonBody(const Request& req, nlohmann::json* out, Response* error);
// An integer member in lo..hi (true/false count as 1/0 where boolOk).
bool intMember(const nlohmann::json& j, const char* key, long long lo, long long hi, int* out,
               std::string* why, bool boolOk = false);

}  // namespace gw::http
