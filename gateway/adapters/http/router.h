// The HTTP server's routes: a method and a path pattern whose segments are
// literal, "{name}" (1..64 letters, digits, '-', '_': a unit's name) or
// "{number}" (1..19 digits). Each route has the largest body it takes, an
// optional check made once the head is there (before the body is read: the
// token), and its handler.
//
//   router.add({"PUT", "/api/units/{name}/outputs/{number}", 64 * 1024, tokenCheck,
//               [](Exchange& ex, const Params& p) { ... p[0], p[1] ... }});
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request_parser.h"
#include "http/response.h"

namespace gw::http {

class Exchange;
using Params = std::vector<std::string>;

struct Route {
  std::string method;    // GET also serves HEAD
  std::string pattern;
  std::size_t maxBody = 0;
  // Answers before the body is read when it returns a response.
  std::function<std::optional<Response>(const Request&)> check;
  std::function<void(Exchange&, const Params&)> handle;
};

class Router {
 public:
  void add(Route r);
  struct Match {
    const Route* route = nullptr;
    Params params;
    bool knownMethod = true;  // false: a method no route of this server has
  };
  Match match(std::string_view method, std::string_view path) const;
  // Methods this server knows, for the metrics' closed set of labels.
  static bool standardMethod(std::string_view method);

 private:
  std::vector<Route> routes_;
};

}  // namespace gw::http
