// Fault rules: construction, description and the program's notation.
#include <cstdlib>
#include <sstream>
#include <vector>

#include "sim/fault.h"

namespace qvx::sim {

namespace {

Fault make(Fault::Kind k) {
  Fault f;
  f.kind = k;
  return f;
}

const char* kindName(Fault::Kind k) {
  switch (k) {
    case Fault::Kind::Silence: return "silence";
    case Fault::Kind::Truncate: return "truncate";
    case Fault::Kind::CloseMidReply: return "close";
    case Fault::Kind::CloseOnAccept: return "closeonaccept";
    case Fault::Kind::Corrupt: return "corrupt";
    case Fault::Kind::Split: return "split";
    case Fault::Kind::Prefix: return "prefix";
    case Fault::Kind::Delay: return "delay";
    case Fault::Kind::Replace: return "replace";
    case Fault::Kind::Repeat: return "repeat";
    case Fault::Kind::Ignore: return "ignore";
  }
  return "?";
}

std::vector<std::string> splitOn(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  return parts;
}

bool number(const std::string& s, long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 0);
  if (*end != 0) return false;
  *out = v;
  return true;
}

// "01-02-ff" or "0102ff" to bytes.
bool hexBytes(const std::string& s, Bytes* out) {
  std::string digits;
  for (char c : s) {
    if (c != '-' && c != ' ') digits += c;
  }
  if (digits.size() % 2) return false;
  out->clear();
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = digits.substr(i, 2);
    const long v = std::strtol(pair.c_str(), &end, 16);
    if (*end != 0) return false;
    out->push_back(static_cast<std::uint8_t>(v));
  }
  return true;
}

}  // namespace

Fault Fault::silence() { return make(Kind::Silence); }
Fault Fault::truncate(std::size_t keep) {
  Fault f = make(Kind::Truncate);
  f.size = keep;
  return f;
}
Fault Fault::closeMidReply(std::size_t keep) {
  Fault f = make(Kind::CloseMidReply);
  f.size = keep;
  return f;
}
Fault Fault::closeOnAccept() {
  Fault f = make(Kind::CloseOnAccept);
  f.trigger = trigger::kConnect;
  return f;
}
Fault Fault::corrupt(std::size_t index, std::uint8_t m) {
  Fault f = make(Kind::Corrupt);
  f.size = index;
  f.mask = m;
  return f;
}
Fault Fault::split(std::size_t pieceBytes, int gapMs) {
  Fault f = make(Kind::Split);
  f.size = pieceBytes == 0 ? 1 : pieceBytes;
  f.delayMs = gapMs;
  return f;
}
Fault Fault::prefix(Bytes junkBytes) {
  Fault f = make(Kind::Prefix);
  f.bytes = std::move(junkBytes);
  return f;
}
Fault Fault::delay(int ms) {
  Fault f = make(Kind::Delay);
  f.delayMs = ms;
  return f;
}
Fault Fault::replace(Bytes reply) {
  Fault f = make(Kind::Replace);
  f.bytes = std::move(reply);
  return f;
}
Fault Fault::repeat(int n, int gapMs) {
  Fault f = make(Kind::Repeat);
  f.size = n < 1 ? 1 : static_cast<std::size_t>(n);
  f.delayMs = gapMs;
  return f;
}
Fault Fault::ignore() { return make(Kind::Ignore); }

std::string Fault::describe() const {
  std::ostringstream o;
  o << kindName(kind);
  switch (kind) {
    case Kind::Truncate:
    case Kind::CloseMidReply: o << " keep " << size; break;
    case Kind::Corrupt: o << " byte " << size << " ^ " << static_cast<int>(mask); break;
    case Kind::Split: o << " pieces of " << size << " every " << delayMs << " ms"; break;
    case Kind::Delay: o << " " << delayMs << " ms"; break;
    case Kind::Repeat: o << " x" << size; break;
    case Kind::Prefix:
    case Kind::Replace: o << " " << bytes.size() << " bytes"; break;
    default: break;
  }
  if (trigger == trigger::kAny) {
    o << " on any";
  } else if (trigger == trigger::kConnect) {
    o << " on connect";
  } else {
    o << " on 0x" << std::hex << trigger << std::dec;
  }
  if (uses < 0) {
    o << ", always";
  } else {
    o << ", " << uses << " time(s)";
  }
  if (armedByWrite) o << ", after a write";
  return o.str();
}

// service:trigger:kind[:argument[:argument]][:always|:times=N|:afterwrite]...
bool parseFault(const std::string& text, Service* service, Fault* fault, std::string* error) {
  const std::vector<std::string> p = splitOn(text, ':');
  if (p.size() < 3) {
    *error = "expected service:trigger:kind[:args]";
    return false;
  }
  if (!parseService(p[0], service)) {
    *error = "unknown service '" + p[0] + "'";
    return false;
  }
  int trig = trigger::kAny;
  long v = 0;
  if (p[1] == "any") {
    trig = trigger::kAny;
  } else if (p[1] == "connect") {
    trig = trigger::kConnect;
  } else if (p[1] == "hello") {
    trig = trigger::kLoaderHello;
  } else if (p[1] == "ack") {
    trig = trigger::kLoaderAck;
  } else if (p[1] == "closing") {
    trig = trigger::kLoaderClosing;
  } else if (p[1] == "done") {
    trig = trigger::kLoaderDone;
  } else if (p[1].size() == 1 && !(p[1][0] >= '0' && p[1][0] <= '9')) {
    trig = static_cast<unsigned char>(p[1][0]);
  } else if (number(p[1], &v) && v >= 0 && v <= 255) {
    trig = static_cast<int>(v);
  } else {
    *error = "bad trigger '" + p[1] + "'";
    return false;
  }
  std::size_t i = 3;
  auto numArg = [&](long* out) {
    if (i < p.size() && number(p[i], out)) {
      ++i;
      return true;
    }
    return false;
  };
  const std::string& k = p[2];
  Fault f;
  long a = 0;
  long b = 0;
  if (k == "silence") {
    f = Fault::silence();
  } else if (k == "truncate" && numArg(&a)) {
    f = Fault::truncate(static_cast<std::size_t>(a));
  } else if (k == "close" && numArg(&a)) {
    f = Fault::closeMidReply(static_cast<std::size_t>(a));
  } else if (k == "closeonaccept") {
    f = Fault::closeOnAccept();
  } else if (k == "corrupt" && numArg(&a)) {
    if (!numArg(&b)) b = 1;
    f = Fault::corrupt(static_cast<std::size_t>(a), static_cast<std::uint8_t>(b));
  } else if (k == "split" && numArg(&a) && numArg(&b)) {
    f = Fault::split(static_cast<std::size_t>(a), static_cast<int>(b));
  } else if (k == "delay" && numArg(&a)) {
    f = Fault::delay(static_cast<int>(a));
  } else if (k == "repeat" && numArg(&a)) {
    if (!numArg(&b)) b = 0;
    f = Fault::repeat(static_cast<int>(a), static_cast<int>(b));
  } else if ((k == "prefix" || k == "replace") && i < p.size()) {
    Bytes bytes;
    if (!hexBytes(p[i], &bytes)) {
      *error = "bad hex bytes '" + p[i] + "'";
      return false;
    }
    ++i;
    f = k == "prefix" ? Fault::prefix(bytes) : Fault::replace(bytes);
  } else if (k == "ignore") {
    f = Fault::ignore();
  } else {
    *error = "unknown fault or missing argument '" + k + "'";
    return false;
  }
  if (k != "closeonaccept" || trig != trigger::kAny) f.trigger = trig;
  for (; i < p.size(); ++i) {
    if (p[i] == "always") {
      f.always();
    } else if (p[i] == "afterwrite") {
      f.afterWrite();
    } else if (p[i].rfind("times=", 0) == 0 && number(p[i].substr(6), &a)) {
      f.times(static_cast<int>(a));
    } else {
      *error = "unknown option '" + p[i] + "'";
      return false;
    }
  }
  *fault = f;
  return true;
}

}  // namespace qvx::sim
