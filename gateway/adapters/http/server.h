// The gateway's HTTP/1.1 server: one thread runs an event loop that owns
// every connection (no thread per connection or per event stream), reads
// requests with an incremental parser with limits, and writes answers
// without blocking through a bounded buffer per connection.
//
// What a client cannot do: hold the server by sending slowly (a request
// has requestTimeoutMs for its head and body together, then 408), open more
// than maxPerClient connections from one address (503), keep an idle
// connection beyond idleTimeoutMs, or fill memory by not reading (a
// connection that takes nothing for requestTimeoutMs is closed; an event
// stream takes more from its source only while its buffer has room).
//
// Handlers run on the loop. One that reads the image answers at once
// (Exchange::answer); one that waits for a unit defers (Exchange::defer)
// and answers later from any thread through the Later it got, or is
// answered by the server with the timeout response. An event stream
// (Exchange::stream) stays on the loop, fed by a StreamSource.
//
//   Server s(options, std::move(router));
//   if (!s.start(&error)) ...;
//   s.notifyStreams();   // a source has more (from any thread)
//   s.stop();            // closes every connection at once; never waits on a client
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "http/request_parser.h"
#include "http/response.h"
#include "http/router.h"
#include "http/tls.h"

namespace gw::http {

struct ServerOptions {
  std::string listen = "127.0.0.1";
  int port = 8080;
  std::shared_ptr<TlsContext> tls;      // null: plain HTTP
  RequestParser::Limits limits;
  int requestTimeoutMs = 30000;         // head and body of one request
  int idleTimeoutMs = 5000;             // between requests on a connection
  int lingerMs = 2000;                  // reading what a client still sends after a closing answer
  int maxPerClient = 64;                // connections from one address
  int maxConnections = 0;               // 0: half the process's descriptors, at most 4096
  int streamKeepaliveMs = 10000;        // a quiet event stream gets a keep-alive text
  std::size_t streamBufferBytes = 256 * 1024;  // pulled from a source only below this
};

// How a request was answered, for counting and logging (on the loop).
struct Answered {
  const std::string& method;  // as sent; "" when no request line was read
  const std::string& path;    // "" when none
  const std::string& peer;    // "A.B.C.D"
  int status;
  bool knownMethod;           // one of the standard methods
};
enum class Refusal { PerClient, Connections };

struct Mailbox;

// The deferred answer to one request; copies share it, the first call
// counts, and a call after the connection or the server is gone does nothing.
class Later {
 public:
  void operator()(Response r) const;

 private:
  friend class Server;
  std::shared_ptr<Mailbox> mailbox_;
  std::uint64_t connection_ = 0, sequence_ = 0;
};

// One request being answered, given to the handler.
class Exchange {
 public:
  const Request& request() const { return request_; }
  const std::string& peer() const { return peer_; }
  void answer(Response r);
  // The answer comes later through the Later (from any thread); when none
  // came within `wait`, `onTimeout` is sent.
  Later defer(std::chrono::milliseconds wait, Response onTimeout);
  // The connection becomes an event stream: `head`'s status and headers,
  // then what `source` gives, as long as the client stays.
  void stream(Response head, std::unique_ptr<StreamSource> source);

 private:
  friend class Server;
  Exchange(const Request& r, const std::string& peer) : request_(r), peer_(peer) {}
  enum class Kind { None, Answer, Defer, Stream };
  const Request& request_;
  const std::string& peer_;
  Kind kind_ = Kind::None;
  Response response_;
  std::chrono::milliseconds wait_{0};
  std::unique_ptr<StreamSource> source_;
  Later* later_ = nullptr;  // set by the server before the handler runs
};

class Server {
 public:
  Server(ServerOptions options, Router router);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Error answers of the server itself (bad requests, unknown routes,
  // timeouts), in the adapter's format.
  std::function<Response(int status, const std::string& message)> errorResponse;
  std::function<void(const Answered&)> onAnswered;
  std::function<void(Refusal, const std::string& peer)> onRefused;

  // Listens and starts the loop's thread; false with *error when the
  // address cannot be listened on.
  bool start(std::string* error);
  // Ends every connection and the loop's thread (a pending Later does
  // nothing afterwards).
  void stop();
  // Every event stream asks its source for more (any thread).
  void notifyStreams();

  int connections() const { return connections_.load(); }

 private:
  struct Loop;
  ServerOptions options_;
  Router router_;
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
  std::atomic<int> connections_{0};
};

}  // namespace gw::http
