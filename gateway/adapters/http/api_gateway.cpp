// The routes of the gateway as a whole: the dashboard's files, every unit,
// jobs, a search, the event stream and the metrics.
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "http/api.h"
#include "http/assets.h"
#include "http/http_adapter.h"
#include "http/replies.h"
#include "http/server.h"

namespace gw::http {

using nlohmann::json;

namespace {

// The token's comparison takes the same time wherever the texts differ
// (OpenSSL's constant-time compare); only a length that differs ends it early.
bool sameSecret(const std::string& a, const std::string& b) {
  // The sizes must be compared first: CRYPTO_memcmp reads a.size() bytes from both texts and would
  // run past the end of a shorter b.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A page's stream of events, pulled by the server's loop.
class EventSource : public StreamSource {
 public:
  EventSource(EventHub& hub, std::shared_ptr<EventHub::Stream> s) : hub_(hub), s_(std::move(s)) {}
  // Destroying the source is what closes the stream at the hub, so the server has to drop it once
  // the page is gone. The hub is held by reference and must outlive every source.
  ~EventSource() override { hub_.close(s_); }
  bool pull(std::string* out) override { return hub_.pull(*s_, out); }
  std::string keepalive() override { return ": idle\n\n"; }

 private:
  EventHub& hub_;
  std::shared_ptr<EventHub::Stream> s_;
};

void search(Api& api, Exchange& ex) {
  if (!api.config.allowBroadcast) {
    ex.answer(errorResponse(409, "searching is off here ([http] allow_broadcast = false): a "
                                 "search is a broadcast"));
    return;
  }
  // Both refusals come before the defer, so they reach the client at once and start no wait.
  if (api.image.searching()) {
    ex.answer(errorResponse(409, "a search is already running"));
    return;
  }
  // With the initial searchWaitMs of 500 the wait is 500 * 4 + 30000 = 32000 ms, after which the
  // 504 given here is the answer.
  Later later = ex.defer(api.searchWait(), errorResponse(504, "the search did not end in time"));
  // The handler returns before the search ends, so the callback keeps its own copy of later and
  // must not touch ex.
  api.commands.search(Api::origin(ex), [later](const Result& r) {
    json found = json::array();
    for (const FoundUnit& u : r.found) found.push_back(foundJson(u));
    later(resultResponse(r, json{{"found", found}}));
  });
}

void events(Api& api, Exchange& ex) {
  // A browser that reconnects sends the id of the last event it saw, which open receives along
  // with the limit on streams. A null result is answered with 503.
  auto stream = api.hub.open(ex.request().header("last-event-id"), api.config.maxEventStreams);
  if (!stream) {
    ex.answer(errorResponse(503, "too many pages are connected to /api/events "
                                 "(max_event_streams = " +
                                     std::to_string(api.config.maxEventStreams) + ")"));
    return;
  }
  Response head(200, "text/event-stream", "");
  head.header("Cache-Control", "no-store");
  // The source takes over the stream here, and from then on its destructor does the closing.
  ex.stream(std::move(head), std::make_unique<EventSource>(api.hub, std::move(stream)));
}

}  // namespace

// Returns nullopt when the request may go on; every other path ends in a 401 that says why. An
// empty configured token refuses every request, whatever it carries.
std::optional<Response> Api::tokenCheck(const Request& req) const {
  std::string why;
  if (config.token.empty()) {
    why = "this gateway has no token configured ([http] token or token_file), so nothing can be "
          "changed over HTTP";
  } else {
    const std::string& h = req.header("authorization");
    const std::string prefix = "Bearer ";
    // The header must be longer than the prefix, so an empty token never gets as far as the
    // comparison. For "Bearer abc" the size is 10 against 7, and substr(7) leaves "abc" to
    // compare.
    if (h.size() > prefix.size() && h.compare(0, prefix.size(), prefix) == 0 &&
        sameSecret(h.substr(prefix.size()), config.token)) {
      return std::nullopt;
    }
    why = h.empty() ? "this request changes something: it needs the token "
                      "(Authorization: Bearer <token>)"
                    : "the token is wrong";
  }
  Response r = errorResponse(401, why);
  r.header("WWW-Authenticate", "Bearer realm=\"quorvex-gateway\"");
  return r;
}

void addGatewayRoutes(Router& router, Api& api) {
  // Registers a route that only reads: it passes nullptr where the search route passes its token
  // check, so no token is asked for.
  auto get = [&](std::string path, std::function<void(Exchange&, const Params&)> fn) {
    router.add({"GET", std::move(path), kMaxJsonBytes, nullptr, std::move(fn)});
  };
  // Each handler keeps a reference to its asset, so what assets() returns must live as long as the
  // router.
  for (const Asset& a : assets()) {
    get(a.path, [&a](Exchange& ex, const Params&) {
      Response r(200, a.contentType, "");
      // The response points at the asset's own bytes instead of copying them into the body, which
      // stays empty.
      r.fixedBody = reinterpret_cast<const char*>(a.data);
      r.fixedSize = a.size;
      r.header("Cache-Control", "no-cache");
      r.header("X-Content-Type-Options", "nosniff");
      ex.answer(std::move(r));
    });
  }
  // The units' text is shared by the requests of one millisecond.
  get("/api/units", [&api](Exchange& ex, const Params&) {
    // The JSON is put together from three pieces: this opening, the shared list text and the tail.
    // The list text must therefore bring the units separated by commas but without the surrounding
    // brackets.
    Response r(200, kJson, api.image.searching() ? "{\"searching\":true,\"units\":["
                                                 : "{\"searching\":false,\"units\":[");
    r.shared = api.texts.listText(api.image.units());
    r.tail = "],\"history\":" + historyHealthJson(api.history) + "}";
    ex.answer(std::move(r));
  });
  get("/api/jobs", [&api](Exchange& ex, const Params&) {
    json jobs = json::array();
    for (const JobInfo& j : api.image.jobs()) jobs.push_back(jobJson(j));
    ex.answer(jsonResponse(200, json{{"jobs", jobs}}));
  });
  get("/api/jobs/{number}", [&api](Exchange& ex, const Params& p) {
    // Text without digits becomes 0 and a number that is too large becomes the largest 64-bit
    // value; either is then looked up like any other.
    std::uint64_t id = std::strtoull(p[0].c_str(), nullptr, 10);
    if (auto j = api.image.job(id)) {
      ex.answer(jsonResponse(200, jobJson(*j)));
    } else {
      ex.answer(errorResponse(404, "no job " + p[0]));
    }
  });
  // The one route here that makes the gateway send something, and so the one with a token check.
  router.add({"POST", "/api/search", kMaxJsonBytes,
              [&api](const Request& r) { return api.tokenCheck(r); },
              [&api](Exchange& ex, const Params&) { search(api, ex); }});
  get("/api/events", [&api](Exchange& ex, const Params&) { events(api, ex); });
  get("/metrics", [&api](Exchange& ex, const Params&) {
    ex.answer(Response(200, "text/plain; version=0.0.4; charset=utf-8",
                       metricsText(api.image, api.counters, api.history, api.hub.openStreams())));
  });
}

}  // namespace gw::http
