// What the HTTP server sends back: a response (status, headers, a body it
// owns or an embedded file's bytes), and the source of an event stream.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace gw::http {

struct Response {
  int status = 200;
  std::string contentType;  // "" sends no Content-Type
  std::string body;
  // Bytes that outlive the server (embedded files): sent instead of body,
  // without a copy.
  const char* fixedBody = nullptr;
  std::size_t fixedSize = 0;
  // Or a text that others share (sent as it is, without a copy), between
  // `body` and `tail`.
  std::shared_ptr<const std::string> shared;
  std::string tail;
  std::vector<std::pair<std::string, std::string>> headers;

  Response() = default;
  Response(int s, std::string type, std::string text)
      : status(s), contentType(std::move(type)), body(std::move(text)) {}
  void header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
  }
  std::size_t bodySize() const {
    if (fixedBody) return fixedSize;
    return body.size() + (shared ? shared->size() : 0) + tail.size();
  }
};

// What an event stream sends, taken by the server's loop whenever the
// connection can take more (and after notifyStreams()). Runs on the loop:
// it must not wait.
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // Appends what is ready to *out (nothing when nothing is); false when
  // the stream has ended.
  virtual bool pull(std::string* out) = 0;
  // Text that only keeps a quiet connection open (an SSE comment).
  virtual std::string keepalive() = 0;
};

// "OK", "Not Found", ... ("" for a status without one here).
const char* reasonPhrase(int status);

}  // namespace gw::http
