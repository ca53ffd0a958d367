#include "http/server.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "os/net.h"

namespace gw::http {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Answers that come from other threads, for the loop to send.
struct Mailbox {
  struct Reply {
    std::uint64_t connection, sequence;
    Response response;
  };
  std::mutex lock;
  bool open = true;
  net::Waker* waker = nullptr;
  std::vector<Reply> replies;
  std::atomic<bool> streams{false};
};

void Later::operator()(Response r) const {
  if (!mailbox_) return;
  std::lock_guard<std::mutex> g(mailbox_->lock);
  if (!mailbox_->open) return;
  mailbox_->replies.push_back({connection_, sequence_, std::move(r)});
  mailbox_->waker->wake();
}

void Exchange::answer(Response r) {
  kind_ = Kind::Answer;
  response_ = std::move(r);
}

Later Exchange::defer(std::chrono::milliseconds wait, Response onTimeout) {
  kind_ = Kind::Defer;
  wait_ = wait;
  response_ = std::move(onTimeout);
  return *later_;
}

void Exchange::stream(Response head, std::unique_ptr<StreamSource> source) {
  kind_ = Kind::Stream;
  response_ = std::move(head);
  source_ = std::move(source);
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
  }
  return "";
}

namespace {

constexpr std::size_t kReadBytes = 64 * 1024;
constexpr std::size_t kKeptBuffer = 16 * 1024;
constexpr int kAcceptsPerTurn = 64;

struct Connection {
  enum class Phase {
    Reading,    // a request (or the wait before one)
    Waiting,    // a handler's deferred answer
    Writing,    // an answer on its way out
    Streaming,  // an event stream
    Lingering,  // answered and closing: what the client still sends is dropped
  };
  Connection(std::uint64_t i, net::Socket s, std::uint32_t p, RequestParser::Limits limits,
             RequestParser::BodyLimit bodyLimit)
      : id(i), socket(s), peer(p), peerText(net::addressText(p)),
        parser(limits, std::move(bodyLimit)) {}

  std::uint64_t id;
  net::Socket socket;
  std::uint32_t peer;
  std::string peerText;
  bool counted = false;  // in the per-address count
  std::unique_ptr<TlsStream> tls;
  RequestParser parser;
  Phase phase = Phase::Reading;
  bool dead = false;

  // The request being read.
  Router::Match match;
  bool headSeen = false;
  bool requestStarted = false;
  bool parsing = false;  // inside parse()
  std::string in;
  std::size_t inPos = 0;
  std::uint64_t sequence = 0;

  // What goes out: `out` (heads, chunks), then the body's parts (pointing
  // into `body`, `tail`, `shared` or an embedded file).
  std::string out;
  std::size_t outPos = 0;
  std::string body, tail;
  std::vector<std::string_view> parts;
  std::shared_ptr<const std::string> shared;
  std::size_t part = 0, partPos = 0;
  bool closeAfter = false;
  bool shutDown = false;

  Clock::time_point idleSince, requestStart, progress, waitUntil, lingerUntil, streamWrote;
  Response onTimeout;
  std::unique_ptr<StreamSource> source;
  bool chunked = false;

  bool pendingOutput() const { return outPos < out.size() || part < parts.size(); }
  std::size_t pendingBytes() const {
    std::size_t n = out.size() - outPos;
    for (std::size_t i = part; i < parts.size(); ++i) n += parts[i].size();
    return n - (part < parts.size() ? partPos : 0);
  }
  // Takes n written bytes off what goes out.
  void wrote(std::size_t n) {
    std::size_t first = std::min(n, out.size() - outPos);
    outPos += first;
    n -= first;
    while (n > 0 && part < parts.size()) {
      std::size_t take = std::min(n, parts[part].size() - partPos);
      partPos += take;
      n -= take;
      if (partPos == parts[part].size()) {
        part++;
        partPos = 0;
      }
    }
    while (part < parts.size() && parts[part].size() == partPos) {
      part++;
      partPos = 0;
    }
  }
  void clearOutput() {
    // A buffer that held a large text (a snapshot) is given back rather than
    // kept for the life of the connection.
    if (out.capacity() > kKeptBuffer) std::string().swap(out);
    out.clear();
    outPos = 0;
    body = std::string();
    tail = std::string();
    parts.clear();
    shared.reset();
    part = partPos = 0;
  }
};

}  // namespace

struct Server::Loop {
  Loop(Server& s, ServerOptions& o, Router& r) : server(s), options(o), router(r) {}

  Server& server;
  ServerOptions& options;
  Router& router;
  net::Socket listener = net::kNoSocket;
  net::Waker waker;
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
  std::atomic<bool> stopping{false};
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> conns;
  std::unordered_map<std::uint32_t, int> perPeer;
  std::uint64_t nextId = 1;
  Clock::time_point acceptAgainAt{};
  int maxConnections = 0;
  net::PollSet polls;
  std::vector<Connection*> polled;
  std::string readBuffer = std::string(kReadBytes, '\0');

  void run();
  void acceptAll(Clock::time_point now);
  void readable(Connection& c, Clock::time_point now);
  void readInput(Connection& c);
  void parse(Connection& c, Clock::time_point now);
  void head(Connection& c, Clock::time_point now);
  void dispatch(Connection& c, Clock::time_point now);
  void answer(Connection& c, Response r, Clock::time_point now, bool count = true);
  void startStream(Connection& c, Response head, std::unique_ptr<StreamSource> src,
                   Clock::time_point now);
  void pull(Connection& c, Clock::time_point now);
  void chunk(Connection& c, const std::string& text, Clock::time_point now);
  void write(Connection& c, Clock::time_point now);
  void finished(Connection& c, Clock::time_point now);
  void linger(Connection& c, Clock::time_point now);
  void mail(Clock::time_point now);
  Clock::time_point timers(Connection& c, Clock::time_point now);
  void fail(Connection& c, int status, const std::string& message, Clock::time_point now);
  void close(Connection& c);
  Response error(int status, const std::string& message) {
    if (server.errorResponse) return server.errorResponse(status, message);
    return Response(status, "text/plain; charset=utf-8", message + "\n");
  }
};

Server::Server(ServerOptions options, Router router)
    : options_(std::move(options)), router_(std::move(router)) {}

Server::~Server() { stop(); }

bool Server::start(std::string* error) {
  loop_ = std::make_unique<Loop>(*this, options_, router_);
  if (!loop_->waker.ok()) {
    if (error) *error = "cannot make the loop's wake-up pipe";
    loop_.reset();
    return false;
  }
  std::string why;
  loop_->listener = net::listenTcp(options_.listen, options_.port, &why);
  if (loop_->listener == net::kNoSocket) {
    if (error) *error = why;
    loop_.reset();
    return false;
  }
  loop_->mailbox->waker = &loop_->waker;
  net::ignoreBrokenPipes();
  int limit = options_.maxConnections > 0 ? options_.maxConnections
                                          : std::min(4096, net::descriptorLimit() / 2);
  loop_->maxConnections = std::max(1, limit);
  thread_ = std::thread([this] { loop_->run(); });
  return true;
}

void Server::stop() {
  if (!loop_) return;
  loop_->stopping = true;
  loop_->waker.wake();
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard<std::mutex> g(loop_->mailbox->lock);
    loop_->mailbox->open = false;
    loop_->mailbox->waker = nullptr;
    loop_->mailbox->replies.clear();
  }
  for (auto& [id, c] : loop_->conns) loop_->close(*c);
  loop_->conns.clear();
  net::close(loop_->listener);
  loop_.reset();
  connections_ = 0;
}

void Server::notifyStreams() {
  if (!loop_) return;
  if (!loop_->mailbox->streams.exchange(true)) loop_->waker.wake();
}

void Server::Loop::run() {
  while (!stopping) {
    Clock::time_point now = Clock::now();
    Clock::time_point next = now + milliseconds(1000);
    polls.clear();
    polled.clear();
    polls.add(waker.socket(), true, false);
    bool accepting = now >= acceptAgainAt;
    if (accepting) polls.add(listener, true, false);
    for (auto& [id, cp] : conns) {
      Connection& c = *cp;
      next = std::min(next, timers(c, now));
      if (c.dead) continue;
      bool wantRead = c.phase == Connection::Phase::Reading ||
                      c.phase == Connection::Phase::Streaming ||
                      c.phase == Connection::Phase::Lingering || (c.tls && c.tls->wantsRead());
      bool wantWrite = c.pendingOutput() || (c.tls && c.tls->wantsWrite());
      polls.add(c.socket, wantRead, wantWrite);
      polled.push_back(&c);
    }
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->second->dead) {
        close(*it->second);
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    if (!accepting) next = std::min(next, acceptAgainAt);
    auto wait = std::chrono::duration_cast<milliseconds>(next - now).count();
    if (!polls.wait(static_cast<int>(std::clamp<long long>(wait, 0, 1000)))) {
      std::this_thread::sleep_for(milliseconds(10));
      continue;
    }
    if (stopping) break;
    now = Clock::now();
    std::size_t first = 1;
    if (polls.readable(0)) {
      waker.drain();
      mail(now);
    }
    if (accepting) {
      if (polls.readable(1)) acceptAll(now);
      first = 2;
    }
    for (std::size_t i = 0; i < polled.size(); ++i) {
      Connection& c = *polled[i];
      if (c.dead) continue;
      bool r = polls.readable(first + i), w = polls.writable(first + i);
      if (w || (c.tls && r && c.pendingOutput())) write(c, now);
      if (!c.dead && (r || (c.tls && w))) readable(c, now);
    }
    server.connections_ = static_cast<int>(conns.size());
  }
}

void Server::Loop::acceptAll(Clock::time_point now) {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    net::Socket s;
    std::uint32_t peer = 0;
    int port = 0;
    net::Accepted a = net::accept(listener, &s, &peer, &port);
    if (a == net::Accepted::None) return;
    if (a != net::Accepted::Connection) {
      // Out of descriptors (or a failing listener): try again shortly
      // instead of spinning on a listener that stays readable.
      acceptAgainAt = now + milliseconds(100);
      return;
    }
    if (static_cast<int>(conns.size()) >= maxConnections) {
      net::close(s);
      if (server.onRefused) server.onRefused(Refusal::Connections, net::addressText(peer));
      continue;
    }
    std::uint64_t id = nextId++;
    auto c = std::make_unique<Connection>(
        id, s, peer, options.limits, [this, id](const Request& r) -> std::size_t {
          Connection& conn = *conns.at(id);
          conn.match = router.match(r.method, r.path);
          // An unknown route is answered after the head; its body is not read.
          return conn.match.route ? conn.match.route->maxBody : static_cast<std::size_t>(-1);
        });
    if (options.tls) c->tls = std::make_unique<TlsStream>(*options.tls, s);
    c->idleSince = c->progress = now;
    Connection& conn = *c;
    conns.emplace(id, std::move(c));
    int& count = perPeer[peer];
    if (count >= options.maxPerClient) {
      if (server.onRefused) server.onRefused(Refusal::PerClient, conn.peerText);
      conn.closeAfter = true;
      answer(conn,
             error(503, "too many connections from " + conn.peerText +
                            " (max_connections_per_client = " +
                            std::to_string(options.maxPerClient) + ")"),
             now, false);
      continue;
    }
    count++;
    conn.counted = true;
  }
}

void Server::Loop::readInput(Connection& c) {
  for (int turn = 0; turn < 4; ++turn) {
    net::IoResult r = c.tls ? c.tls->read(readBuffer.data(), readBuffer.size())
                            : net::recv(c.socket, readBuffer.data(), readBuffer.size());
    if (r.what == net::Io::WouldBlock) return;
    if (r.what != net::Io::Done) {
      c.dead = true;
      return;
    }
    if (c.phase == Connection::Phase::Reading) c.in.append(readBuffer.data(), r.bytes);
    // Decrypted bytes that the socket's readiness would not show.
    if (!(c.tls && c.tls->pending())) return;
  }
}

void Server::Loop::readable(Connection& c, Clock::time_point now) {
  switch (c.phase) {
    case Connection::Phase::Reading:
      readInput(c);
      if (!c.dead) parse(c, now);
      break;
    case Connection::Phase::Streaming:
    case Connection::Phase::Lingering:
      readInput(c);  // dropped; a close or an error ends the connection
      break;
    case Connection::Phase::Waiting:
    case Connection::Phase::Writing:
      break;
  }
}

void Server::Loop::parse(Connection& c, Clock::time_point now) {
  c.parsing = true;
  while (!c.dead && c.phase == Connection::Phase::Reading && c.inPos < c.in.size()) {
    c.inPos += c.parser.feed(c.in.data() + c.inPos, c.in.size() - c.inPos);
    if (c.parser.started() && !c.requestStarted) {
      c.requestStarted = true;
      c.requestStart = now;
    }
    RequestParser::State s = c.parser.state();
    if (s == RequestParser::State::Failed) {
      fail(c, c.parser.failStatus(), c.parser.failReason(), now);
    } else if (s != RequestParser::State::Head && !c.headSeen) {
      head(c, now);
    }
    if (c.phase == Connection::Phase::Reading && c.parser.state() == RequestParser::State::Done) {
      dispatch(c, now);
    }
  }
  c.parsing = false;
  if (c.inPos == c.in.size()) {
    c.in.clear();
    c.inPos = 0;
    if (c.in.capacity() > kReadBytes) std::string().swap(c.in);
  } else if (c.inPos > kReadBytes) {
    c.in.erase(0, c.inPos);
    c.inPos = 0;
  }
}

void Server::Loop::head(Connection& c, Clock::time_point now) {
  c.headSeen = true;
  const Request& r = c.parser.request();
  std::optional<Response> early;
  if (!c.match.route) {
    early = c.match.knownMethod ? error(404, "no such route: " + r.method + " " + r.path)
                                : error(501, "the method " + r.method + " is not served here");
  } else if (c.match.route->check) {
    early = c.match.route->check(r);
  }
  if (early) {
    // The body, if any, is not read: the connection closes after the answer.
    if (c.parser.state() != RequestParser::State::Done) c.closeAfter = true;
    answer(c, std::move(*early), now);
    return;
  }
  if (r.expectContinue && c.parser.state() == RequestParser::State::Body) {
    c.out += "HTTP/1.1 100 Continue\r\n\r\n";
    write(c, now);
  }
}

void Server::Loop::dispatch(Connection& c, Clock::time_point now) {
  Later later;
  later.mailbox_ = mailbox;
  later.connection_ = c.id;
  later.sequence_ = ++c.sequence;
  Exchange ex(c.parser.request(), c.peerText);
  ex.later_ = &later;
  try {
    c.match.route->handle(ex, c.match.params);
  } catch (const std::exception& e) {
    ex.kind_ = Exchange::Kind::Answer;
    ex.response_ = error(500, std::string("internal error: ") + e.what());
  }
  switch (ex.kind_) {
    case Exchange::Kind::Answer:
      answer(c, std::move(ex.response_), now);
      break;
    case Exchange::Kind::Defer:
      c.phase = Connection::Phase::Waiting;
      c.waitUntil = now + ex.wait_;
      c.onTimeout = std::move(ex.response_);
      break;
    case Exchange::Kind::Stream:
      startStream(c, std::move(ex.response_), std::move(ex.source_), now);
      break;
    case Exchange::Kind::None:
      answer(c, error(500, "internal error: the route gave no answer"), now);
      break;
  }
}

namespace {

void appendHead(std::string& out, const Response& r, const Request& req, bool close) {
  out += req.minorVersion == 0 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(r.status);
  out += ' ';
  out += reasonPhrase(r.status);
  out += "\r\n";
  if (!r.contentType.empty()) {
    out += "Content-Type: ";
    out += r.contentType;
    out += "\r\n";
  }
  for (const auto& [name, value] : r.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (close) {
    out += "Connection: close\r\n";
  } else if (req.minorVersion == 0) {
    out += "Connection: keep-alive\r\n";
  }
}

}  // namespace

void Server::Loop::answer(Connection& c, Response r, Clock::time_point now, bool count) {
  const Request& req = c.parser.request();
  c.closeAfter = c.closeAfter || req.closeAfter || stopping;
  appendHead(c.out, r, req, c.closeAfter);
  c.out += "Content-Length: ";
  c.out += std::to_string(r.bodySize());
  c.out += "\r\n\r\n";
  if (req.method != "HEAD") {
    if (r.fixedBody) {
      c.parts.emplace_back(r.fixedBody, r.fixedSize);
    } else {
      c.body = std::move(r.body);
      c.tail = std::move(r.tail);
      c.shared = std::move(r.shared);
      c.parts.emplace_back(c.body);
      if (c.shared) c.parts.emplace_back(*c.shared);
      c.parts.emplace_back(c.tail);
    }
    c.parts.erase(std::remove_if(c.parts.begin(), c.parts.end(),
                                 [](std::string_view v) { return v.empty(); }),
                  c.parts.end());
    c.part = c.partPos = 0;
  }
  c.phase = Connection::Phase::Writing;
  c.progress = now;
  if (count && server.onAnswered) {
    server.onAnswered({req.method, req.path, c.peerText, r.status,
                       Router::standardMethod(req.method)});
  }
  write(c, now);
}

void Server::Loop::fail(Connection& c, int status, const std::string& message,
                        Clock::time_point now) {
  c.closeAfter = true;
  answer(c, error(status, message), now);
}

void Server::Loop::startStream(Connection& c, Response head, std::unique_ptr<StreamSource> src,
                               Clock::time_point now) {
  const Request& req = c.parser.request();
  c.chunked = req.minorVersion > 0;
  bool headOnly = req.method == "HEAD";
  c.closeAfter = c.closeAfter || !c.chunked || headOnly || stopping;
  appendHead(c.out, head, req, c.closeAfter);
  if (c.chunked) c.out += "Transfer-Encoding: chunked\r\n";
  c.out += "\r\n";
  c.progress = c.streamWrote = now;
  if (server.onAnswered) {
    server.onAnswered({req.method, req.path, c.peerText, head.status,
                       Router::standardMethod(req.method)});
  }
  if (headOnly) {
    c.phase = Connection::Phase::Writing;
  } else {
    c.phase = Connection::Phase::Streaming;
    c.source = std::move(src);
    pull(c, now);
  }
  write(c, now);
}

void Server::Loop::chunk(Connection& c, const std::string& text, Clock::time_point now) {
  if (text.empty()) return;
  if (c.chunked) {
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", text.size());
    c.out += size;
    c.out += text;
    c.out += "\r\n";
  } else {
    c.out += text;
  }
  c.streamWrote = now;
}

void Server::Loop::pull(Connection& c, Clock::time_point now) {
  if (c.phase != Connection::Phase::Streaming || c.pendingBytes() >= options.streamBufferBytes) {
    return;
  }
  std::string text;
  bool more = c.source->pull(&text);
  chunk(c, text, now);
  if (!more) {
    if (c.chunked) c.out += "0\r\n\r\n";
    c.closeAfter = true;
    c.phase = Connection::Phase::Writing;
  }
}

void Server::Loop::write(Connection& c, Clock::time_point now) {
  for (;;) {
    bool moved = false;
    while (c.pendingOutput()) {
      net::IoResult r;
      if (c.tls) {
        r = c.outPos < c.out.size()
                ? c.tls->write(c.out.data() + c.outPos, c.out.size() - c.outPos)
                : c.tls->write(c.parts[c.part].data() + c.partPos,
                               c.parts[c.part].size() - c.partPos);
      } else {
        net::Slice slices[net::kMaxSlices];
        std::size_t n = 0;
        if (c.outPos < c.out.size()) slices[n++] = {c.out.data() + c.outPos, c.out.size() - c.outPos};
        for (std::size_t i = c.part; i < c.parts.size() && n < net::kMaxSlices; ++i) {
          std::size_t skip = i == c.part ? c.partPos : 0;
          slices[n++] = {c.parts[i].data() + skip, c.parts[i].size() - skip};
        }
        r = net::send(c.socket, slices, n);
      }
      if (r.what == net::Io::WouldBlock) break;
      if (r.what != net::Io::Done) {
        c.dead = true;
        return;
      }
      moved = true;
      c.wrote(r.bytes);
    }
    if (moved) c.progress = now;
    if (c.pendingOutput()) return;
    c.clearOutput();
    if (c.phase == Connection::Phase::Streaming) {
      pull(c, now);
      if (c.pendingOutput()) continue;
      return;
    }
    if (c.phase == Connection::Phase::Writing) finished(c, now);
    return;
  }
}

void Server::Loop::finished(Connection& c, Clock::time_point now) {
  if (c.closeAfter) {
    linger(c, now);
    return;
  }
  c.parser.reset();
  c.match = Router::Match();
  c.headSeen = c.requestStarted = false;
  c.phase = Connection::Phase::Reading;
  c.idleSince = now;
  // A request that came along with the last one; parse() goes on by itself
  // when this answer went out from inside it.
  if (c.parsing) return;
  if (c.tls && c.tls->pending()) readInput(c);
  parse(c, now);
}

void Server::Loop::linger(Connection& c, Clock::time_point now) {
  if (c.shutDown) return;
  c.shutDown = true;
  if (c.tls) c.tls->shutdown();
  net::shutdownWrite(c.socket);
  c.phase = Connection::Phase::Lingering;
  c.lingerUntil = now + milliseconds(options.lingerMs);
  c.in.clear();
  c.inPos = 0;
}

void Server::Loop::mail(Clock::time_point now) {
  std::vector<Mailbox::Reply> replies;
  {
    std::lock_guard<std::mutex> g(mailbox->lock);
    replies.swap(mailbox->replies);
  }
  for (Mailbox::Reply& r : replies) {
    auto it = conns.find(r.connection);
    if (it == conns.end()) continue;
    Connection& c = *it->second;
    if (c.dead || c.phase != Connection::Phase::Waiting || c.sequence != r.sequence) continue;
    answer(c, std::move(r.response), now);
  }
  if (mailbox->streams.exchange(false)) {
    for (auto& [id, c] : conns) {
      if (c->dead || c->phase != Connection::Phase::Streaming) continue;
      pull(*c, now);
      if (c->pendingOutput()) write(*c, now);
    }
  }
}

Clock::time_point Server::Loop::timers(Connection& c, Clock::time_point now) {
  Clock::time_point far = now + milliseconds(1000);
  if (c.dead) return far;
  auto due = [&](Clock::time_point at) { return at <= now; };
  Clock::time_point at = far;
  switch (c.phase) {
    case Connection::Phase::Reading:
      if (!c.requestStarted) {
        at = c.idleSince + milliseconds(options.idleTimeoutMs);
        if (due(at)) c.dead = true;  // an idle connection closes without a word
      } else {
        at = c.requestStart + milliseconds(options.requestTimeoutMs);
        if (due(at)) {
          fail(c, 408,
               "the request did not arrive within " +
                   std::to_string(options.requestTimeoutMs / 1000) + " s",
               now);
        }
      }
      break;
    case Connection::Phase::Waiting:
      at = c.waitUntil;
      if (due(at)) answer(c, std::move(c.onTimeout), now);
      break;
    case Connection::Phase::Streaming:
      if (!c.pendingOutput()) {
        at = c.streamWrote + milliseconds(options.streamKeepaliveMs);
        if (due(at)) {
          chunk(c, c.source->keepalive(), now);
          write(c, now);
        }
        break;
      }
      [[fallthrough]];
    case Connection::Phase::Writing:
      // A client that takes nothing for that long is gone or hostile.
      at = c.progress + milliseconds(options.requestTimeoutMs);
      if (due(at) && c.pendingOutput()) c.dead = true;
      break;
    case Connection::Phase::Lingering:
      at = c.lingerUntil;
      if (due(at)) c.dead = true;
      break;
  }
  return c.dead ? now : std::max(at, now);
}

void Server::Loop::close(Connection& c) {
  if (c.socket == net::kNoSocket) return;
  if (c.counted) {
    auto it = perPeer.find(c.peer);
    if (it != perPeer.end() && --it->second <= 0) perPeer.erase(it);
    c.counted = false;
  }
  c.source.reset();
  if (c.tls && !c.shutDown) c.tls->shutdown();
  c.tls.reset();
  net::close(c.socket);
  c.socket = net::kNoSocket;
}

}  // namespace gw::http
