#include "http/request_parser.h"

#include <cstring>

namespace gw::http {

namespace {

// RFC 9110 tchar: the characters of a method or a field name.
bool isTchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool isToken(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    if (!isTchar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string lower(std::string_view t) {
  std::string out(t);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string_view trim(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return t;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

// Whether a comma-separated field value lists `token` (case-insensitive).
bool listHas(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view item = trim(value.substr(0, comma));
    if (lower(item) == token) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

const std::string& Request::header(std::string_view lowerName) const {
  static const std::string none;
  for (const auto& [name, value] : headers) {
    if (name == lowerName) return value;
  }
  return none;
}

RequestParser::RequestParser(Limits limits, BodyLimit bodyLimit)
    : limits_(limits), bodyLimit_(std::move(bodyLimit)) {}

void RequestParser::reset() {
  state_ = State::Head;
  request_ = Request();
  pending_.clear();
  haveRequestLine_ = false;
  started_ = false;
  headerBytes_ = 0;
  sawLength_ = false;
  chunked_ = false;
  transferEncoding_.clear();
  failStatus_ = 0;
  failReason_.clear();
}

bool RequestParser::fail(int status, std::string reason) {
  state_ = State::Failed;
  failStatus_ = status;
  failReason_ = std::move(reason);
  return false;
}

std::size_t RequestParser::feed(const char* data, std::size_t n) {
  std::size_t used = 0;
  while (used < n && state_ == State::Head) {
    const char* nl = static_cast<const char*>(std::memchr(data + used, '\n', n - used));
    std::size_t take = nl ? static_cast<std::size_t>(nl - (data + used)) + 1 : n - used;
    std::size_t cap = !haveRequestLine_               ? limits_.requestLine
                      : headerBytes_ < limits_.headerBytes ? limits_.headerBytes - headerBytes_
                                                           : 0;
    if (pending_.size() + take > cap + 2) {
      // Keep no more than the limit: the line is refused either way.
      if (!haveRequestLine_) {
        fail(414, "the request line is longer than " + std::to_string(limits_.requestLine) +
                      " bytes");
      } else {
        fail(431, "the header fields are larger than " + std::to_string(limits_.headerBytes) +
                      " bytes");
      }
      return used + take;
    }
    pending_.append(data + used, take);
    used += take;
    if (!started_ && pending_.find_first_not_of("\r\n") != std::string::npos) started_ = true;
    if (!nl) break;
    std::string_view l(pending_);
    l.remove_suffix(1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    bool ok = line(l);
    pending_.clear();
    if (!ok) return used;
  }
  if (state_ == State::Body) {
    std::size_t want = request_.contentLength - request_.body.size();
    std::size_t take = std::min(want, n - used);
    request_.body.append(data + used, take);
    used += take;
    if (request_.body.size() == request_.contentLength) state_ = State::Done;
  }
  return used;
}

bool RequestParser::line(std::string_view text) {
  if (!haveRequestLine_) {
    if (text.empty()) return true;  // empty lines before a request
    haveRequestLine_ = true;
    return requestLine(text);
  }
  headerBytes_ += text.size() + 2;
  if (text.empty()) return headComplete();
  return headerLine(text);
}

bool RequestParser::requestLine(std::string_view text) {
  std::size_t sp1 = text.find(' ');
  if (sp1 == std::string_view::npos) return fail(400, "the request line is not METHOD TARGET VERSION");
  std::size_t sp2 = text.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || text.find(' ', sp2 + 1) != std::string_view::npos) {
    return fail(400, "the request line is not METHOD TARGET VERSION");
  }
  std::string_view method = text.substr(0, sp1);
  std::string_view target = text.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = text.substr(sp2 + 1);
  if (!isToken(method)) return fail(400, "the method is not a token");
  request_.method = std::string(method);
  if (version.size() != 8 || version.compare(0, 5, "HTTP/") != 0 || version[6] != '.' ||
      version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9') {
    return fail(400, "the version is not HTTP/x.y");
  }
  if (version[5] != '1') return fail(505, "only HTTP/1.0 and HTTP/1.1 are served");
  request_.minorVersion = version[7] - '0';
  request_.closeAfter = request_.minorVersion == 0;
  if (target.empty()) return fail(400, "the request target is empty");
  for (char c : target) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return fail(400, "the request target holds a control character");
  }
  request_.target = std::string(target);
  if (target == "*") {
    request_.path = "*";
    return true;
  }
  if (target.front() != '/') {
    // Absolute form: scheme "://" authority, then the path.
    std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos || scheme == 0) {
      return fail(400, "the request target is not a path");
    }
    std::size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  std::size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  if (q != std::string_view::npos) request_.query = std::string(target.substr(q + 1));
  std::size_t hash = request_.query.find('#');
  if (hash != std::string::npos) request_.query.resize(hash);
  std::string decoded;
  if (!decodePercent(path.substr(0, path.find('#')), false, &decoded)) {
    return fail(400, "the path holds a bad %-escape");
  }
  request_.path = std::move(decoded);
  return true;
}

bool decodePercent(std::string_view text, bool plusIsSpace, std::string* out) {
  out->clear();
  out->reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+' && plusIsSpace) {
      *out += ' ';
    } else if (text[i] != '%') {
      *out += text[i];
    } else {
      int hi = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
      int lo = hi >= 0 ? hexValue(text[i + 2]) : -1;
      if (lo < 0) return false;
      *out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
  }
  return true;
}

bool parseQuery(std::string_view query, std::vector<std::pair<std::string, std::string>>* out,
                std::string* why) {
  out->clear();
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    std::size_t eq = item.find('=');
    std::string name, value;
    if (!decodePercent(item.substr(0, eq), true, &name) ||
        (eq != std::string_view::npos && !decodePercent(item.substr(eq + 1), true, &value))) {
      *why = "the query holds a bad %-escape";
      return false;
    }
    out->emplace_back(std::move(name), std::move(value));
  }
  return true;
}

bool RequestParser::headerLine(std::string_view text) {
  if (text.front() == ' ' || text.front() == '\t') {
    return fail(400, "a header field is folded over lines");
  }
  if (request_.headers.size() >= limits_.headerCount) {
    return fail(431, "more than " + std::to_string(limits_.headerCount) + " header fields");
  }
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || !isToken(text.substr(0, colon))) {
    return fail(400, "a header field is not NAME: VALUE");
  }
  std::string_view value = trim(text.substr(colon + 1));
  for (char c : value) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7F) {
      return fail(400, "a header field's value holds a control character");
    }
  }
  std::string name = lower(text.substr(0, colon));
  if (name == "content-length") {
    if (value.empty() || value.size() > 15) return fail(400, "Content-Length is not a length");
    std::size_t v = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return fail(400, "Content-Length is not a length");
      v = v * 10 + static_cast<std::size_t>(c - '0');
    }
    if (sawLength_ && v != request_.contentLength) {
      return fail(400, "two different Content-Length fields");
    }
    sawLength_ = true;
    request_.contentLength = v;
  } else if (name == "transfer-encoding") {
    transferEncoding_ += transferEncoding_.empty() ? std::string(value) : "," + std::string(value);
  } else if (name == "connection") {
    if (listHas(value, "close")) request_.closeAfter = true;
    if (request_.minorVersion == 0 && listHas(value, "keep-alive")) request_.closeAfter = false;
  } else if (name == "expect") {
    if (lower(value) == "100-continue") request_.expectContinue = true;
  }
  request_.headers.emplace_back(std::move(name), std::string(value));
  return true;
}

bool RequestParser::headComplete() {
  if (!transferEncoding_.empty()) {
    if (sawLength_) return fail(400, "Content-Length together with Transfer-Encoding");
    if (listHas(transferEncoding_, "chunked")) {
      return fail(411, "a chunked request body is not taken: send Content-Length");
    }
    return fail(501, "Transfer-Encoding \"" + transferEncoding_ + "\" is not taken");
  }
  std::size_t most = bodyLimit_ ? bodyLimit_(request_) : 0;
  if (request_.contentLength > most) {
    return fail(413, "the request body is larger than " + std::to_string(most) + " bytes");
  }
  state_ = request_.contentLength == 0 ? State::Done : State::Body;
  return true;
}

}  // namespace gw::http
