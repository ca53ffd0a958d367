#include "http/router.h"

namespace gw::http {

namespace {

bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// One segment of a path against one of a pattern; a placeholder's text
// goes to *param.
bool segmentMatches(std::string_view pattern, std::string_view seg, Params* params) {
  if (pattern == "{name}" || pattern == "{number}") {
    bool number = pattern == "{number}";
    if (seg.empty() || seg.size() > (number ? 19u : 64u)) return false;
    for (char c : seg) {
      if (number ? (c < '0' || c > '9') : !nameChar(c)) return false;
    }
    params->emplace_back(seg);
    return true;
  }
  return pattern == seg;
}

bool pathMatches(std::string_view pattern, std::string_view path, Params* params) {
  params->clear();
  for (;;) {
    if (pattern.empty() || path.empty()) return pattern.empty() && path.empty();
    if (pattern.front() != '/' || path.front() != '/') return false;
    pattern.remove_prefix(1);
    path.remove_prefix(1);
    std::size_t pe = pattern.find('/'), se = path.find('/');
    if (!segmentMatches(pattern.substr(0, pe), path.substr(0, se), params)) return false;
    pattern = pe == std::string_view::npos ? std::string_view() : pattern.substr(pe);
    path = se == std::string_view::npos ? std::string_view() : path.substr(se);
  }
}

}  // namespace

void Router::add(Route r) { routes_.push_back(std::move(r)); }

bool Router::standardMethod(std::string_view m) {
  for (const char* k : {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    if (m == k) return true;
  }
  return false;
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match m;
  std::string_view as = method == "HEAD" ? std::string_view("GET") : method;
  for (const Route& r : routes_) {
    if (r.method == as && pathMatches(r.pattern, path, &m.params)) {
      m.route = &r;
      return m;
    }
  }
  m.params.clear();
  m.knownMethod = standardMethod(method);
  return m;
}

}  // namespace gw::http
