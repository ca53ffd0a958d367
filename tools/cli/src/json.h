// A small JSON value for the tool's --json output: objects keep the order in
// which their members were set.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qcli {

class Json {
 public:
  Json() = default;  // null
  Json(int v) : kind_(Kind::Number), text_(std::to_string(v)) {}
  Json(long long v) : kind_(Kind::Number), text_(std::to_string(v)) {}
  Json(unsigned int v) : kind_(Kind::Number), text_(std::to_string(v)) {}
  Json(bool v) : kind_(Kind::Bool), text_(v ? "true" : "false") {}
  Json(const char* v) : kind_(Kind::String), text_(v) {}
  Json(std::string v) : kind_(Kind::String), text_(std::move(v)) {}

  static Json object() { return Json(Kind::Object); }
  static Json array() { return Json(Kind::Array); }

  // Object member (replaces one of the same key) or array element.
  Json& set(const std::string& key, Json value);
  Json& push(Json value);
  Json* find(const std::string& key);
  bool isNull() const { return kind_ == Kind::Null; }

  // Compact text when indent is negative, else pretty-printed.
  std::string dump(int indent = 2) const;

 private:
  enum class Kind { Null, Bool, Number, String, Array, Object };
  explicit Json(Kind k) : kind_(k) {}
  void write(std::string* out, int indent, int depth) const;

  Kind kind_ = Kind::Null;
  std::string text_;
  std::vector<std::pair<std::string, Json>> members_;  // arrays: keys empty
};

std::string jsonQuote(const std::string& s);

}  // namespace qcli
