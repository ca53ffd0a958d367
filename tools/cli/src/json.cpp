/*
 * Builds a JSON value in memory and turns it into text. set() and push() fill one member list that
 * serves objects and arrays alike, with an empty key for array elements. dump() starts write(),
 * which calls itself for nested values and sends strings and object keys through jsonQuote().
 */
#include "json.h"

#include <cstdio>

namespace qcli {

// Setting a key again replaces its value in the first position, so keys stay unique and keep the
// order in which they were first set.
Json& Json::set(const std::string& key, Json value) {
  for (auto& m : members_) {
    if (m.first == key) {
      m.second = std::move(value);
      return *this;
    }
  }
  members_.emplace_back(key, std::move(value));
  return *this;
}

Json& Json::push(Json value) {
  members_.emplace_back(std::string(), std::move(value));
  return *this;
}

Json* Json::find(const std::string& key) {
  for (auto& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

std::string jsonQuote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

void Json::write(std::string* out, int indent, int depth) const {
  switch (kind_) {
    case Kind::Null: *out += "null"; return;
    case Kind::Bool:
    case Kind::Number: *out += text_; return;
    case Kind::String: *out += jsonQuote(text_); return;
    case Kind::Array:
    case Kind::Object: break;
  }
  const bool object = kind_ == Kind::Object;
  *out += object ? '{' : '[';
  if (members_.empty()) {
    *out += object ? '}' : ']';
    return;
  }
  // Arrays of plain values stay on one line: [1, 0, 1].
  bool flat = !object;
  for (const auto& m : members_) {
    if (m.second.kind_ == Kind::Array || m.second.kind_ == Kind::Object) flat = false;
  }
  if (flat) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (i) *out += indent < 0 ? "," : ", ";
      members_[i].second.write(out, indent, depth + 1);
    }
    *out += ']';
    return;
  }
  // A negative indent gives compact output without line breaks. With indent 2, members at depth 1
  // start after 2 spaces and the closing bracket returns to depth 0.
  const auto newline = [&](int d) {
    if (indent < 0) return;
    *out += '\n';
    out->append(static_cast<std::size_t>(indent * d), ' ');
  };
  bool first = true;
  for (const auto& m : members_) {
    if (!first) *out += ',';
    first = false;
    newline(depth + 1);
    if (object) {
      *out += jsonQuote(m.first);
      *out += indent < 0 ? ":" : ": ";
    }
    m.second.write(out, indent, depth + 1);
  }
  newline(depth);
  *out += object ? '}' : ']';
}

std::string Json::dump(int indent) const {
  std::string out;
  write(&out, indent, 0);
  return out;
}

}  // namespace qcli
