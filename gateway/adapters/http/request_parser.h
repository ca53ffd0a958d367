// An HTTP/1.1 request read incrementally, with limits, from the bytes a
// connection receives in whatever pieces they come:
//
//   RequestParser p(limits, [](const Request& head) { return bodyLimitFor(head); });
//   std::size_t used = p.feed(data, n);   // bytes taken; a pipelined request's stay
//   if (p.state() == RequestParser::State::Done) serve(p.request());
//   if (p.state() == RequestParser::State::Failed) answer(p.failStatus(), p.failReason());
//   p.reset();                            // the next request on the connection
//
// What it takes: a request line (origin form "/path?query", or absolute form
// "http://host/path"; "*" for OPTIONS), HTTP/1.0 or 1.1, header fields, and a
// body of Content-Length bytes. Lines may end in CRLF or LF; empty lines
// before a request line are skipped. A request without Content-Length has no
// body (also a POST or PUT). Refused, with the status to answer:
//   400  a malformed line, a method or field name that is not a token, a
//        control character in the target or a field value, a folded field,
//        an invalid or twice different Content-Length, Content-Length with
//        Transfer-Encoding, a bad %-escape in the path
//   411  a chunked body (Transfer-Encoding: chunked): give Content-Length
//   413  a body larger than the route takes (the body-limit function)
//   414  a request line longer than the limit
//   431  header fields beyond the byte or count limit
//   501  another Transfer-Encoding
//   505  a version other than HTTP/1.x
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gw::http {

struct Request {
  std::string method;       // as sent ("GET")
  std::string target;       // the request target as sent ("/api/units?x=1")
  std::string path;         // the target's path, %-escapes decoded ("/api/units")
  std::string query;        // after '?', as sent
  int minorVersion = 1;     // HTTP/1.<minor>
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::size_t contentLength = 0;
  bool expectContinue = false;  // "Expect: 100-continue"
  bool closeAfter = false;      // the client asked to close (or HTTP/1.0 without keep-alive)
  std::string body;

  // The first field of that name (lower case), "" when there is none.
  const std::string& header(std::string_view lowerName) const;
};

// Decodes %-escapes (and '+' as a space where plusIsSpace, as forms and
// query strings send it); false for a bad escape.
bool decodePercent(std::string_view text, bool plusIsSpace, std::string* out);
// A query string's name=value pairs in their order, decoded; a name without
// '=' has the value "". False with *why for a bad escape.
bool parseQuery(std::string_view query, std::vector<std::pair<std::string, std::string>>* out,
                std::string* why);

class RequestParser {
 public:
  struct Limits {
    std::size_t requestLine = 8192;   // bytes of the request line
    std::size_t headerBytes = 16384;  // bytes of all header lines together
    std::size_t headerCount = 100;    // header fields
  };
  enum class State {
    Head,    // reading the request line and the header fields
    Body,    // the head is complete (request() has it); reading the body
    Done,    // the whole request is there
    Failed,  // refused: failStatus(), failReason()
  };
  // The largest body the request's route takes, asked once its head is
  // complete.
  using BodyLimit = std::function<std::size_t(const Request&)>;

  RequestParser(Limits limits, BodyLimit bodyLimit);

  // Takes bytes of the request; returns how many it used (less than n when
  // the request ended before them, or when it failed).
  std::size_t feed(const char* data, std::size_t n);
  State state() const { return state_; }
  // Whether any byte of a request has come (empty lines before it do not count).
  bool started() const { return started_; }
  const Request& request() const { return request_; }
  Request& request() { return request_; }
  int failStatus() const { return failStatus_; }
  const std::string& failReason() const { return failReason_; }
  // Ready for the next request.
  void reset();

 private:
  bool line(std::string_view text);
  bool requestLine(std::string_view text);
  bool headerLine(std::string_view text);
  bool headComplete();
  bool fail(int status, std::string reason);

  Limits limits_;
  BodyLimit bodyLimit_;
  State state_ = State::Head;
  Request request_;
  std::string pending_;        // the unfinished line
  bool haveRequestLine_ = false;
  bool started_ = false;
  std::size_t headerBytes_ = 0;
  bool sawLength_ = false;
  bool chunked_ = false;
  std::string transferEncoding_;
  int failStatus_ = 0;
  std::string failReason_;
};

}  // namespace gw::http
