#include "http/http_adapter.h"

#include <httplib.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <cctype>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "http/assets.h"
#include "http/documents.h"
#include "http/event_hub.h"
#include "http/growing_pool.h"
#include "log/log.h"

namespace gw::http {

using nlohmann::json;

namespace {

constexpr const char* kJson = "application/json; charset=utf-8";
constexpr const char* kUnitPath = "/api/units/([A-Za-z0-9_-]{1,64})";

// Compares without an early exit, so the time taken tells nothing.
bool sameSecret(const std::string& a, const std::string& b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  }
  return diff == 0;
}

void sendJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), kJson);
}

// {"error": message, "status": ..., "code": ..., "text": ..., "text_en": ..., "call": ...}
void sendError(httplib::Response& res, int status, const std::string& message,
               const Result* r = nullptr) {
  json body = {{"error", message}};
  if (r != nullptr) {
    body["status"] = statusName(r->status);
    json e = errorJson(r->code, r->code != 0 ? r->text : "", r->call);
    body["code"] = e["code"];
    body["text"] = e["text"];
    body["text_en"] = e["text_en"];
    body["call"] = e["call"];
  }
  sendJson(res, status, body);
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

// The message of a failed command, in words.
std::string failureMessage(const Result& r) {
  switch (r.status) {
    case Status::Refused:
      if (r.code != 0) {
        std::string en = englishText(r.code);
        return "the unit refused the value (error " + std::to_string(r.code) +
               (en.empty() ? "" : ": " + en) + ")";
      }
      return r.text;
    case Status::Failed: {
      std::string en = englishText(r.code);
      return "the exchange with the unit failed (error " + std::to_string(r.code) +
             (en.empty() ? "" : ": " + en) + ")";
    }
    case Status::Offline: {
      std::string en = englishText(r.code);
      return "the unit is offline" + (r.code != 0 ? " (error " + std::to_string(r.code) +
                                                        (en.empty() ? "" : ": " + en) + ")"
                                                  : std::string());
    }
    default:
      return r.text;
  }
}

void sendResult(httplib::Response& res, const Result& r, const json& okBody) {
  if (r.ok()) {
    sendJson(res, 200, okBody);
  } else {
    sendError(res, httpStatus(r.status), failureMessage(r), &r);
  }
}

// The parameters of a result by name.
json paramsJson(const Result& r) {
  json out = json::object();
  for (const auto& [p, v] : r.params) out[paramName(p)] = v;
  return out;
}

// Reads a JSON object body; false after answering 400/413.
bool jsonBody(const httplib::Request& req, httplib::Response& res, json* out) {
  if (req.body.size() > kMaxJsonBytes) {
    sendError(res, 413, "the request body is larger than " + std::to_string(kMaxJsonBytes) +
                            " bytes");
    return false;
  }
  *out = json::parse(req.body, nullptr, false);
  if (out->is_discarded()) {
    sendError(res, 400, "the body is not valid JSON");
    return false;
  }
  if (!out->is_object()) {
    sendError(res, 400, "the body must be a JSON object");
    return false;
  }
  return true;
}

// An integer member in lo..hi (true/false count as 1/0 where bool is set).
bool intMember(const json& j, const char* key, long long lo, long long hi, int* out,
               std::string* why, bool boolOk = false) {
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

// Whether text looks like Intel HEX: every line that is not empty starts
// with ':' followed by hexadecimal digits. The library checks the records.
bool looksLikeIntelHex(const std::string& text, std::string* why) {
  std::size_t pos = 0;
  int line = 0;
  bool any = false;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    line++;
    std::string l = text.substr(pos, end - pos);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!l.empty()) {
      bool ok = l[0] == ':' && l.size() >= 11;
      for (std::size_t i = 1; ok && i < l.size(); ++i) ok = std::isxdigit(static_cast<unsigned char>(l[i])) != 0;
      if (!ok) {
        *why = "line " + std::to_string(line) + " is not an Intel HEX record";
        return false;
      }
      any = true;
    }
    pos = end + 1;
  }
  if (!any) *why = "the body holds no Intel HEX records";
  return any;
}

// The servers with their listening socket in reach: cpp-httplib listens with
// a backlog of 5, which a browser opening a page's connections at once, or a
// burst of clients, overflows (each overflow costs a client a one-second SYN
// retry); the adapter listens again on the same socket with a longer one.
struct PlainServer : httplib::Server {
  int listeningSocket() const { return svr_sock_; }
};
struct TlsServer : httplib::SSLServer {
  using httplib::SSLServer::SSLServer;
  int listeningSocket() const { return svr_sock_; }
};

class HttpAdapter : public Adapter {
 public:
  HttpAdapter(Services& s, const Config& c)
      : image_(s.image), engine_(s.engine), config_(c.http), scan_(c.scan),
        hub_(s.image, s.engine, texts_) {}
  ~HttpAdapter() override { stop(); }

  const char* name() const override { return "http"; }

  bool start(std::string* error) override {
    const bool tls = !config_.tlsCertFile.empty();
    if (tls) {
      auto ssl = std::make_unique<TlsServer>(config_.tlsCertFile.c_str(),
                                             config_.tlsKeyFile.c_str());
      if (!ssl->is_valid()) {
        if (error) {
          *error = "http: cannot use tls_cert_file \"" + config_.tlsCertFile +
                   "\" with tls_key_file \"" + config_.tlsKeyFile +
                   "\" (unreadable, not PEM, or the key does not match)";
        }
        return false;
      }
      TlsServer* raw = ssl.get();
      socketOf_ = [raw] { return raw->listeningSocket(); };
      server_ = std::move(ssl);
    } else {
      auto plain = std::make_unique<PlainServer>();
      PlainServer* raw = plain.get();
      socketOf_ = [raw] { return raw->listeningSocket(); };
      server_ = std::move(plain);
    }
    httplib::Server& svr = *server_;
    int pool = config_.maxEventStreams + 32;
    svr.new_task_queue = [pool] { return new GrowingPool(static_cast<std::size_t>(pool), 20000); };
    svr.set_payload_max_length(kMaxFirmwareBytes);
    svr.set_keep_alive_timeout(2);
    svr.set_keep_alive_max_count(1000);
    svr.set_read_timeout(5);
    svr.set_write_timeout(5);
    svr.set_tcp_nodelay(true);
    routes(svr);
    if (!svr.bind_to_port(config_.listen, config_.port)) {
      if (error) {
        *error = "http: cannot listen on " + config_.listen + ":" + std::to_string(config_.port) +
                 " (in use, or not an address of this machine)";
      }
      server_.reset();
      return false;
    }
    ::listen(socketOf_(), SOMAXCONN);
    hub_.start();
    thread_ = std::thread([this] { server_->listen_after_bind(); });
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
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }

  bool reload(const Config& c) override {
    // Units added, removed or renamed are in the image; a new [http] (or a
    // [scan] whose timeouts this side waits with) restarts the server.
    return c.http == config_ && c.scan == scan_;
  }

 private:
  void count(const httplib::Request& req, const httplib::Response& res) {
    std::string labels = "method=\"" + req.method + "\",code=\"" + std::to_string(res.status) + "\"";
    image_.counters().get("quorvex_http_requests_total", labels, "HTTP requests answered")++;
  }

  // True when the request carries the token; else answers 401.
  bool authorized(const httplib::Request& req, httplib::Response& res) {
    if (config_.token.empty()) {
      res.set_header("WWW-Authenticate", "Bearer realm=\"quorvex-gateway\"");
      sendError(res, 401, "this gateway has no token configured ([http] token or token_file), "
                          "so nothing can be changed over HTTP");
      return false;
    }
    std::string h = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    if (h.size() > prefix.size() && h.compare(0, prefix.size(), prefix) == 0 &&
        sameSecret(h.substr(prefix.size()), config_.token)) {
      return true;
    }
    res.set_header("WWW-Authenticate", "Bearer realm=\"quorvex-gateway\"");
    sendError(res, 401, h.empty() ? "this request changes something: it needs the token "
                                    "(Authorization: Bearer <token>)"
                                  : "the token is wrong");
    return false;
  }

  UnitView unitOf(const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches[1];
    UnitView u = image_.byName(name);
    if (!u) sendError(res, 404, "no unit named \"" + name + "\"");
    return u;
  }

  // The unit that a changing request names, after the token and, when `body`
  // is given, the JSON object body; empty after answering 401, 404, 400 or 413.
  UnitView changeOf(const httplib::Request& req, httplib::Response& res, json* body = nullptr) {
    if (!authorized(req, res)) return nullptr;
    UnitView u = unitOf(req, res);
    if (!u || (body != nullptr && !jsonBody(req, res, body))) return nullptr;
    return u;
  }
  // How long a handler waits for a command's result.
  std::chrono::milliseconds commandWait() const {
    return std::chrono::milliseconds(scan_.timeoutMs * 6 + 5000);
  }

  // Runs a command and waits for its result; false after answering 504.
  bool run(const UnitView& u, Command c, httplib::Response& res, Result* out) {
    std::future<Result> f = engine_.submit(u->id, std::move(c));
    if (f.wait_for(commandWait()) != std::future_status::ready) {
      sendError(res, 504, "the unit did not answer in time; the command may still run");
      return false;
    }
    *out = f.get();
    return true;
  }

  void routes(httplib::Server& svr) {
    svr.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
      count(req, res);
      if (log::enabled(log::Level::Debug)) {
        log::debug(nullptr, "http: %s %s %s -> %d", req.remote_addr.c_str(), req.method.c_str(),
                   req.path.c_str(), res.status);
      }
    });
    svr.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
      // Bodies the library rejected before a handler ran, and unknown routes.
      if (!res.body.empty()) return;
      if (res.status == 404) {
        sendError(res, 404, "no such route: " + req.method + " " + req.path);
      } else if (res.status == 413) {
        sendError(res, 413, "the request body is larger than " +
                                std::to_string(kMaxFirmwareBytes) + " bytes");
      } else {
        sendError(res, res.status, res.status == 400 ? "bad request" : "HTTP error " + std::to_string(res.status));
      }
    });
    svr.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
          std::string what = "internal error";
          try {
            if (ep) std::rethrow_exception(ep);
          } catch (const std::exception& e) {
            what = e.what();
          } catch (...) {
          }
          log::error(nullptr, "http: %s", what.c_str());
          sendError(res, 500, what);
        });

    for (const Asset& a : assets()) {
      svr.Get(a.path, [&a](const httplib::Request&, httplib::Response& res) {
        res.set_content(reinterpret_cast<const char*>(a.data), a.size, a.contentType);
        res.set_header("Cache-Control", "no-cache");
        res.set_header("X-Content-Type-Options", "nosniff");
      });
    }

    svr.Get("/api/units", [this](const httplib::Request&, httplib::Response& res) {
      std::vector<UnitView> units = image_.units();
      std::string body = std::string("{\"searching\":") + (image_.searching() ? "true" : "false") +
                         ",\"units\":[";
      texts_.appendList(units, &body);
      body += "]}";
      res.status = 200;
      res.set_content(std::move(body), kJson);
    });
    svr.Get(kUnitPath, [this](const httplib::Request& req, httplib::Response& res) {
      if (UnitView u = unitOf(req, res)) {
        res.status = 200;
        res.set_content(texts_.text(u), kJson);
      }
    });

    svr.Put(std::string(kUnitPath) + "/outputs/([0-9]{1,3})",
            [this](const httplib::Request& req, httplib::Response& res) {
              json body;
              UnitView u = changeOf(req, res, &body);
              if (!u) return;
              int ch = std::stoi(req.matches[2].str());
              int value = 0;
              std::string why;
              if (!intMember(body, "value", 0, 1, &value, &why, true)) {
                sendError(res, 400, why + " (0 or 1)");
                return;
              }
              if (u->identified && ch >= u->caps.outputs) {
                sendError(res, 400, "the unit has " + std::to_string(u->caps.outputs) +
                                        " outputs (0.." + std::to_string(u->caps.outputs - 1) +
                                        "); there is no output " + std::to_string(ch));
                return;
              }
              Result r;
              if (!run(u, Command::setOutput(ch, value != 0), res, &r)) return;
              sendResult(res, r, json{{"channel", ch}, {"value", value},
                                      {"outputs", r.outputs}});
            });

    svr.Put(std::string(kUnitPath) + "/outputs",
            [this](const httplib::Request& req, httplib::Response& res) {
              json body;
              UnitView u = changeOf(req, res, &body);
              if (!u) return;
              std::uint32_t bits = 0, mask = 0;
              if (body.contains("outputs")) {
                const json& a = body["outputs"];
                if (!a.is_array() || a.empty() || a.size() > 32) {
                  sendError(res, 400, "\"outputs\" must be an array of 0/1, one per output");
                  return;
                }
                for (std::size_t i = 0; i < a.size(); ++i) {
                  int v;
                  if (a[i].is_boolean()) {
                    v = a[i].get<bool>();
                  } else if (a[i].is_number_integer() && (a[i] == 0 || a[i] == 1)) {
                    v = a[i].get<int>();
                  } else {
                    sendError(res, 400, "\"outputs\"[" + std::to_string(i) + "] must be 0 or 1");
                    return;
                  }
                  mask |= 1u << i;
                  if (v) bits |= 1u << i;
                }
              } else if (body.contains("bits")) {
                int b = 0, m = 0;
                std::string why;
                if (!intMember(body, "bits", 0, 0xFFFF, &b, &why)) {
                  sendError(res, 400, why);
                  return;
                }
                m = 0xFFFF;
                if (body.contains("mask") && !intMember(body, "mask", 0, 0xFFFF, &m, &why)) {
                  sendError(res, 400, why);
                  return;
                }
                bits = static_cast<std::uint32_t>(b);
                mask = static_cast<std::uint32_t>(m);
              } else {
                sendError(res, 400, "give \"outputs\": [0/1, ...] or \"bits\" (and \"mask\")");
                return;
              }
              if (u->identified) {
                std::uint32_t have = (1u << u->caps.outputs) - 1u;
                if ((mask & ~have) != 0 && (bits & ~have) != 0) {
                  sendError(res, 400, "the unit has " + std::to_string(u->caps.outputs) + " outputs");
                  return;
                }
              }
              Result r;
              if (!run(u, Command::setOutputs(bits, mask), res, &r)) return;
              json outs = json::array();
              for (int i = 0; i < u->caps.outputs; ++i) outs.push_back((r.outputs >> i) & 1u);
              sendResult(res, r, json{{"outputs", outs}});
            });

    svr.Get(std::string(kUnitPath) + "/parameters",
            [this](const httplib::Request& req, httplib::Response& res) {
              UnitView u = unitOf(req, res);
              if (!u) return;
              std::vector<Param> which;
              for (int p = 0; p < kParamCount; ++p) {
                if (u->caps.has(static_cast<Param>(p))) which.push_back(static_cast<Param>(p));
              }
              if (which.empty()) {
                if (!u->connected) {
                  Result off = Result::failure(Status::Offline, "offline", u->errorCode);
                  off.text = u->errorText;
                  sendError(res, 409, failureMessage(off), &off);
                } else {
                  sendJson(res, 200, json::object());
                }
                return;
              }
              Result r;
              if (!run(u, Command::getParams(which), res, &r)) return;
              sendResult(res, r, paramsJson(r));
            });

    svr.Put(std::string(kUnitPath) + "/parameters",
            [this](const httplib::Request& req, httplib::Response& res) {
              json body;
              UnitView u = changeOf(req, res, &body);
              if (!u) return;
              if (body.empty()) {
                sendError(res, 400, "no parameters given");
                return;
              }
              std::vector<std::pair<Param, int>> values;
              for (auto it = body.begin(); it != body.end(); ++it) {
                Param p;
                if (!parseParam(it.key(), &p)) {
                  sendError(res, 400, "unknown parameter \"" + it.key() + "\"");
                  return;
                }
                if (u->identified && !u->caps.has(p)) {
                  sendError(res, 400, "the unit's model has no " + it.key());
                  return;
                }
                int v = 0;
                std::string why;
                if (!intMember(body, it.key().c_str(), -2147483648LL, 2147483647LL, &v, &why,
                               p == Param::PulseMode || p == Param::AutoSwitchingActive)) {
                  sendError(res, 400, why);
                  return;
                }
                values.push_back({p, v});
              }
              Result r;
              if (!run(u, Command::setParams(values), res, &r)) return;
              sendResult(res, r, paramsJson(r));
            });

    svr.Get(std::string(kUnitPath) + "/serial",
            [this](const httplib::Request& req, httplib::Response& res) {
              UnitView u = unitOf(req, res);
              if (!u) return;
              Result r;
              if (!run(u, Command::getSerial(), res, &r)) return;
              sendResult(res, r, serialJson(r.serial));
            });

    svr.Put(std::string(kUnitPath) + "/serial",
            [this](const httplib::Request& req, httplib::Response& res) {
              json body;
              UnitView u = changeOf(req, res, &body);
              if (!u) return;
              static const char* const keys[] = {"baud_rate", "data_bits", "parity",
                                                 "stop_bits", "flow_control", "port"};
              for (auto it = body.begin(); it != body.end(); ++it) {
                bool known = false;
                for (const char* k : keys) known = known || it.key() == k;
                if (!known) {
                  sendError(res, 400, "unknown serial setting \"" + it.key() + "\"");
                  return;
                }
              }
              // Settings not given keep their value.
              Result now;
              if (!run(u, Command::getSerial(), res, &now)) return;
              if (!now.ok()) {
                sendResult(res, now, json());
                return;
              }
              SerialParams sp = now.serial;
              int* fields[] = {&sp.baudRate, &sp.dataBits, &sp.parity,
                               &sp.stopBits, &sp.flowControl, &sp.port};
              const long long lo[] = {1, 7, 0, 1, 0, 1};
              const long long hi[] = {2147483647LL, 8, 2, 2, 255, 65535};
              for (int i = 0; i < 6; ++i) {
                if (!body.contains(keys[i])) continue;
                std::string why;
                if (!intMember(body, keys[i], lo[i], hi[i], fields[i], &why)) {
                  sendError(res, 400, why);
                  return;
                }
              }
              Result r;
              if (!run(u, Command::setSerial(sp), res, &r)) return;
              if (r.status == Status::Failed && r.code == 4) {
                // The library's answer to a baud rate it does not know.
                r.status = Status::Refused;
                sendError(res, 400, "the library does not know the baud rate " +
                                        std::to_string(sp.baudRate), &r);
                return;
              }
              sendResult(res, r, serialJson(r.serial));
            });

    svr.Put(std::string(kUnitPath) + "/ip",
            [this](const httplib::Request& req, httplib::Response& res) {
              json body;
              UnitView u = changeOf(req, res, &body);
              if (!u) return;
              auto it = body.find("ip");
              std::uint32_t a = 0;
              if (it == body.end() || !it->is_string() || !parseIpv4(it->get<std::string>(), &a)) {
                sendError(res, 400, "\"ip\" must be an IPv4 address as \"A.B.C.D\"");
                return;
              }
              if (!config_.allowBroadcast) {
                sendError(res, 409, "address assignment is off here ([http] allow_broadcast = "
                                    "false): it is sent by broadcast");
                return;
              }
              if (!u->macKnown) {
                sendError(res, 409, "the unit's MAC address is not known yet (it has not been "
                                    "reached or found)");
                return;
              }
              if (image_.searching()) {
                sendError(res, 409, "a search is running; try again when it has ended");
                return;
              }
              auto p = std::make_shared<std::promise<Result>>();
              std::future<Result> f = p->get_future();
              engine_.setIp(u->mac.data(), it->get<std::string>(),
                            [p](const Result& r) { p->set_value(r); });
              if (f.wait_for(commandWait()) != std::future_status::ready) {
                sendError(res, 504, "the module did not answer in time");
                return;
              }
              Result r = f.get();
              sendResult(res, r, json{{"mac", u->macText()}, {"ip", it->get<std::string>()}});
            });

    svr.Post(std::string(kUnitPath) + "/reset",
             [this](const httplib::Request& req, httplib::Response& res) {
               UnitView u = changeOf(req, res);
               if (!u) return;
               Result r;
               if (!run(u, Command::reset(), res, &r)) return;
               sendResult(res, r, json{{"reset", true}});
             });

    svr.Post(std::string(kUnitPath) + "/firmware",
             [this](const httplib::Request& req, httplib::Response& res) {
               UnitView u = changeOf(req, res);
               if (!u) return;
               std::string why;
               if (!looksLikeIntelHex(req.body, &why)) {
                 sendError(res, 400, "the body must be the firmware as Intel HEX text: " + why);
                 return;
               }
               if (u->identified && !u->caps.firmware) {
                 sendError(res, 400, "the unit's model takes no firmware update");
                 return;
               }
               // The completion comes at once when the command is refused before
               // it is queued (offline, a search, stopping), else when the job
               // ends; the answer does not wait for that.
               auto done = std::make_shared<std::promise<Result>>();
               std::future<Result> f = done->get_future();
               std::uint64_t job = engine_.submit(u->id, Command::firmware(req.body),
                                                  [done](const Result& r) { done->set_value(r); });
               if (job == 0) {
                 Result r = f.get();
                 sendResult(res, r, json());
                 return;
               }
               res.set_header("Location", "/api/jobs/" + std::to_string(job));
               json body = {{"job", job}, {"url", "/api/jobs/" + std::to_string(job)}};
               if (auto j = engine_.job(job)) body["state"] = jobStateName(j->state);
               sendJson(res, 202, body);
             });

    svr.Get("/api/jobs", [this](const httplib::Request&, httplib::Response& res) {
      json jobs = json::array();
      for (const JobInfo& j : engine_.jobs()) jobs.push_back(jobJson(j));
      sendJson(res, 200, json{{"jobs", jobs}});
    });
    svr.Get("/api/jobs/([0-9]{1,19})", [this](const httplib::Request& req,
                                              httplib::Response& res) {
      std::uint64_t id = std::strtoull(req.matches[1].str().c_str(), nullptr, 10);
      if (auto j = engine_.job(id)) {
        sendJson(res, 200, jobJson(*j));
      } else {
        sendError(res, 404, "no job " + req.matches[1].str());
      }
    });

    svr.Post("/api/search", [this](const httplib::Request& req, httplib::Response& res) {
      if (!authorized(req, res)) return;
      if (!config_.allowBroadcast) {
        sendError(res, 409, "searching is off here ([http] allow_broadcast = false): a search "
                            "is a broadcast");
        return;
      }
      if (image_.searching()) {
        sendError(res, 409, "a search is already running");
        return;
      }
      std::future<Result> f = engine_.search();
      if (f.wait_for(std::chrono::milliseconds(scan_.searchWaitMs * 4 + 30000)) !=
          std::future_status::ready) {
        sendError(res, 504, "the search did not end in time");
        return;
      }
      Result r = f.get();
      json found = json::array();
      for (const FoundUnit& u : r.found) found.push_back(foundJson(u));
      sendResult(res, r, json{{"found", found}});
    });

    svr.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) {
      auto stream = hub_.open(req.get_header_value("Last-Event-ID"), config_.maxEventStreams);
      if (!stream) {
        sendError(res, 503, "too many pages are connected to /api/events (max_event_streams = " +
                                std::to_string(config_.maxEventStreams) + ")");
        return;
      }
      res.set_header("Cache-Control", "no-store");
      res.set_chunked_content_provider(
          "text/event-stream",
          [this, stream](std::size_t, httplib::DataSink& sink) {
            std::string text;
            if (!hub_.next(*stream, &text, 10000)) {
              sink.done();
              return true;
            }
            return sink.write(text.data(), text.size());
          },
          [this, stream](bool) { hub_.close(stream); });
    });

    svr.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(metricsText(image_, hub_.openStreams()),
                      "text/plain; version=0.0.4; charset=utf-8");
    });
  }

  static json serialJson(const SerialParams& s) {
    return json{{"baud_rate", s.baudRate}, {"data_bits", s.dataBits},
                {"parity", s.parity},      {"stop_bits", s.stopBits},
                {"flow_control", s.flowControl}, {"port", s.port}};
  }

  Image& image_;
  Engine& engine_;
  HttpConfig config_;
  ScanConfig scan_;
  UnitTexts texts_;  // before hub_, which uses it
  EventHub hub_;
  std::unique_ptr<httplib::Server> server_;
  std::function<int()> socketOf_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Adapter> makeHttp(Services& services, const Config& config) {
  if (!config.http.enabled) return nullptr;
  return std::make_unique<HttpAdapter>(services, config);
}

}  // namespace gw::http
