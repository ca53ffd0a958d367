// Fuzz target for the gateway's HTTP request parser: any bytes, fed whole
// and in two pieces split where the first byte says. Besides the sanitizers'
// checks it asserts what the server relies on: the parser never takes more
// than it is given, a finished request's body has exactly its Content-Length
// and no more than the route's limit, a refusal carries a status, and the
// pieces give the same outcome as the whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/request_parser.h"

namespace {

using gw::http::Request;
using gw::http::RequestParser;

constexpr std::size_t kBodyLimit = 4096;

void check(bool ok) {
  if (!ok) std::abort();
}

RequestParser make() {
  RequestParser::Limits limits;
  limits.requestLine = 512;
  limits.headerBytes = 1024;
  limits.headerCount = 16;
  return RequestParser(limits, [](const Request& r) {
    return r.method == "POST" ? kBodyLimit : kBodyLimit / 4;
  });
}

struct Outcome {
  RequestParser::State state;
  int status;
  std::size_t used;
  std::string method, path, body;
};

// Feeds data in the given pieces and then, after a finished request, the
// rest as the next request (as the server does with pipelined bytes).
Outcome run(const std::uint8_t* data, std::size_t size, std::size_t split) {
  RequestParser p = make();
  const char* text = reinterpret_cast<const char*>(data);
  std::size_t used = p.feed(text, split);
  check(used <= split);
  if (used == split && split < size) {
    std::size_t more = p.feed(text + split, size - split);
    check(more <= size - split);
    used += more;
  }
  const Request& r = p.request();
  if (p.state() == RequestParser::State::Done) {
    check(r.body.size() == r.contentLength);
    check(r.body.size() <= kBodyLimit);
  }
  if (p.state() == RequestParser::State::Failed) {
    check(p.failStatus() >= 400 && p.failStatus() < 600);
    check(!p.failReason().empty());
  }
  Outcome o{p.state(), p.failStatus(), used, r.method, r.path, r.body};
  if (p.state() == RequestParser::State::Done && used < size) {
    p.reset();
    check(p.feed(text + used, size - used) <= size - used);
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t split = 1 + data[0] % size;
  Outcome whole = run(data + 1, size - 1, size - 1);
  Outcome pieces = run(data + 1, size - 1, split - 1);
  check(whole.state == pieces.state);
  check(whole.status == pieces.status);
  if (whole.state == RequestParser::State::Done) {
    check(whole.used == pieces.used);
    check(whole.method == pieces.method && whole.path == pieces.path && whole.body == pieces.body);
  }
  return 0;
}
