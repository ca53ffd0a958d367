#include "http/http_adapter.h"

#include <memory>

#include "http/api.h"
#include "http/replies.h"
#include "http/server.h"
#include "log/log.h"

namespace gw::http {

namespace {

class HttpAdapter : public Adapter {
 public:
  HttpAdapter(Services& s, const CoreConfig& core, const HttpConfig& c)
      : config_(c), hub_(s.image, s.texts),
        api_{s.image, s.commands, s.counters, s.texts, hub_, s.history, c} {
    takeScan(core.scan);
  }
  ~HttpAdapter() override { stop(); }

  const char* name() const override { return "http"; }

  bool start(std::string* error) override {
    ServerOptions o;
    o.listen = config_.listen;
    o.port = config_.port;
    o.requestTimeoutMs = config_.requestTimeoutS * 1000;
    o.maxPerClient = config_.maxConnectionsPerClient;
    if (!config_.tlsCertFile.empty()) {
      std::string why;
      o.tls = TlsContext::load(config_.tlsCertFile, config_.tlsKeyFile, &why);
      if (!o.tls) {
        if (error) *error = "http: " + why;
        return false;
      }
    }
    const bool tls = o.tls != nullptr;
    Router router;
    addGatewayRoutes(router, api_);
    addUnitRoutes(router, api_);
    addHistoryRoutes(router, api_);
    server_ = std::make_unique<Server>(std::move(o), std::move(router));
    server_->errorResponse = [](int status, const std::string& message) {
      return errorResponse(status, message);
    };
    Counters& counters = api_.counters;
    server_->onAnswered = [&counters](const Answered& a) {
      // Labels from a closed set: a method this server does not know is
      // "other", so a client cannot add series.
      std::string labels = Counters::label("method", a.knownMethod ? a.method : "other") + "," +
                           Counters::label("code", std::to_string(a.status));
      counters.get("quorvex_http_requests_total", labels, "HTTP requests answered")++;
      // A fault of the gateway's own is an error; anything else is for debugging.
      log::Level level = a.status == 500 ? log::Level::Error : log::Level::Debug;
      if (log::enabled(level)) {
        log::write(level, nullptr, "http: %s %s %s -> %d", a.peer.c_str(),
                   log::clientText(a.method, 16).c_str(), log::clientText(a.path).c_str(),
                   a.status);
      }
    };
    server_->onRefused = [&counters](Refusal r, const std::string& peer) {
      const char* reason = r == Refusal::PerClient ? "per_client" : "connections";
      counters.get("quorvex_http_refused_total", Counters::label("reason", reason),
                   "HTTP connections refused")++;
      log::debug(nullptr, "http: connection from %s refused (%s)", peer.c_str(), reason);
    };
    std::string why;
    if (!server_->start(&why)) {
      if (error) {
        *error = "http: cannot listen on " + config_.listen + ":" + std::to_string(config_.port) +
                 " (" + why + ")";
      }
      server_.reset();
      return false;
    }
    Server* server = server_.get();
    hub_.start([server] { server->notifyStreams(); });
    if (config_.token.empty()) {
      log::warn(nullptr, "http: no token configured ([http] token or token_file): the API is "
                         "read-only");
    }
    log::info(nullptr, "http: dashboard and API on %s://%s:%d/", tls ? "https" : "http",
              config_.listen.c_str(), config_.port);
    return true;
  }

  void stop() override {
    if (!server_) return;
    hub_.stop();  // every event stream ends
    server_->stop();
    server_.reset();
  }

  bool reload(const CoreConfig& c) override {
    // Units added, removed or renamed are in the image, and [scan] only sets
    // how long commands may take: a restart is for a new [http] alone.
    takeScan(c.scan);
    return true;
  }

 private:
  void takeScan(const ScanConfig& s) {
    api_.timeoutMs = s.timeoutMs;
    api_.searchWaitMs = s.searchWaitMs;
  }

  HttpConfig config_;
  EventHub hub_;
  Api api_;
  std::unique_ptr<Server> server_;
};

}  // namespace

std::unique_ptr<Adapter> makeHttp(Services& services, const CoreConfig& core,
                                  const HttpConfig& config) {
  if (!config.enabled) return nullptr;
  return std::make_unique<HttpAdapter>(services, core, config);
}

}  // namespace gw::http
