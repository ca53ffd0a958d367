/*
 * Turns argv into a Globals and an Args in one pass from left to right, then checks that the
 * options naming the unit fit together. scanCommandLine drives the pass: values of global options
 * go to takeGlobal, the first bare word becomes the command, and later words and the command's own
 * options are stored in Args. A command's options are known only once its word has been looked up,
 * so they must follow it, while global options may stand anywhere. Command code then takes words
 * with next and ends with done. Rejected input leaves through usage as a UsageError.
 */
#include "args.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli.h"

namespace qcli {

namespace {

[[noreturn]] void usage(const std::string& message) { throw UsageError{message}; }

// Lets "-5" through as a word instead of an option. Only the character after the dash is tested,
// so "-5x" passes too and is left for parseNumber to reject.
bool isNegativeNumber(const std::string& s) {
  return s.size() > 1 && s[0] == '-' && s[1] >= '0' && s[1] <= '9';
}

// Global options that take a value, and the flags.
const char* const kGlobalValued[] = {"--timeout", "--log",         "--wait",      "--unit",
                                     "--ip",      "--mac",         "--id",        "--model",
                                     "--host",    "--via",         "--config-port", "--data-port",
                                     "--cp-port"};

// The list must agree with the chain in takeGlobal: a name listed here but not handled there would
// swallow its value without effect.
bool isGlobalValued(const std::string& o) {
  for (const char* g : kGlobalValued) {
    if (o == g) return true;
  }
  return false;
}

// Setting the same kind twice is allowed, which is what lets --id and --model combine. It also
// means a repeated option overrides: "--unit 1 --unit 2" selects 2, while "--unit 1 --host x" is
// refused.
void setSelector(Selector* s, Selector::Kind kind, const std::string& option) {
  if (s->kind != Selector::Kind::None && s->kind != kind) {
    usage("only one way of naming the unit may be given (" + option + ")");
  }
  s->kind = kind;
}

// Each option is also noted in seen, because a field that holds its default cannot show whether
// the option was given. checkSelector relies on that record.
void takeGlobal(const std::string& o, const std::string& v, Globals* g,
                std::map<std::string, std::string>* seen) {
  (*seen)[o] = v;
  Selector& s = g->unit;
  if (o == "--timeout") {
    g->timeoutMs = static_cast<int>(parseNumber(v, "--timeout", 1, 3600000));
  } else if (o == "--log") {
    g->logMask = static_cast<int>(parseNumber(v, "--log", 0, 15));
  } else if (o == "--wait") {
    g->waitMs = static_cast<int>(parseNumber(v, "--wait", 0, 3600000));
  } else if (o == "--unit") {
    setSelector(&s, Selector::Kind::Index, o);
    s.index = static_cast<int>(parseNumber(v, "--unit", 0, 255));
  } else if (o == "--ip") {
    setSelector(&s, Selector::Kind::Ip, o);
    unsigned char ip[4];
    // Only the canonical text is kept in the selector; the four octets serve the check and are
    // dropped.
    if (!parseIpv4(v, ip, &s.ip)) usage("--ip: a dotted IPv4 address expected, got '" + v + "'");
  } else if (o == "--mac") {
    setSelector(&s, Selector::Kind::Mac, o);
    if (parseMac(v, s.mac, false) != 6) usage("--mac: six hex bytes like 00:11:22:33:44:55 expected");
  } else if (o == "--id" || o == "--model") {
    setSelector(&s, Selector::Kind::IdModel, o);
    if (o == "--id") s.id = static_cast<int>(parseNumber(v, "--id", 0, 255));
    else s.model = static_cast<int>(parseNumber(v, "--model", -1, 255));
  } else if (o == "--host") {
    setSelector(&s, Selector::Kind::Host, o);
    if (v.empty()) usage("--host: a host name or address expected");
    s.host = v;
  } else if (o == "--via") {
    setSelector(&s, Selector::Kind::Via, o);
    if (v.empty()) usage("--via: a host name or address expected");
    s.host = v;
  } else if (o == "--config-port") {
    s.configPort = static_cast<int>(parseNumber(v, "--config-port", 1, 65535));
  } else if (o == "--data-port") {
    s.dataPort = static_cast<int>(parseNumber(v, "--data-port", 0, 65535));
  } else if (o == "--cp-port") {
    s.cpPort = static_cast<int>(parseNumber(v, "--cp-port", 1, 65535));
  }
}

// Runs after the whole scan, since the options that depend on each other may come in either order.
void checkSelector(const Selector& s, const std::map<std::string, std::string>& seen) {
  if (s.kind == Selector::Kind::IdModel && (!seen.count("--id") || !seen.count("--model"))) {
    usage("--id and --model go together");
  }
  // Presence is taken from seen, not from the values: cpPort is 30704 even when nobody gave it.
  const bool portsGiven = seen.count("--config-port") || seen.count("--data-port") ||
                          seen.count("--cp-port");
  if (s.kind == Selector::Kind::Via && !seen.count("--config-port")) {
    usage("--via needs --config-port, the router's port that leads to the unit's 30718");
  }
  if (s.kind != Selector::Kind::Via && portsGiven) {
    usage("--config-port, --data-port and --cp-port go with --via");
  }
}

}  // namespace

std::string Selector::describe() const {
  char mac6[32];
  std::snprintf(mac6, sizeof mac6, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
                mac[3], mac[4], mac[5]);
  switch (kind) {
    case Kind::None: return "no unit";
    case Kind::Index: return "unit " + std::to_string(index);
    case Kind::Ip: return "IP address " + ip;
    case Kind::Mac: return std::string("MAC address ") + mac6;
    case Kind::IdModel:
      return "identifier " + std::to_string(id) + " and model " + std::to_string(model);
    case Kind::Host: return "host " + host;
    case Kind::Via: return host + ":" + std::to_string(configPort);
  }
  // Reached only if kind holds a value outside the enumerators.
  return "";
}

// Returns a reference, so the empty case needs a string with static lifetime. Otherwise it points
// into words_, and a later addWord may invalidate it.
const std::string& Args::peek() const {
  static const std::string kNone;
  return more() ? words_[next_] : kNone;
}

std::string Args::next(const char* what) {
  if (!more()) usage(std::string("missing ") + what);
  return words_[next_++];
}

// Call it after the last expected word has been taken; it names only the first one left over.
void Args::done() const {
  if (more()) usage("unexpected argument '" + words_[next_] + "'");
}

void scanCommandLine(int argc, char** argv, OptionLookup lookup, Globals* g, Args* args) {
  std::map<std::string, std::string> seen;
  const std::vector<CommandOption>* own = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string inlineValue;
    bool hasInline = false;
    if (a.rfind("--", 0) == 0) {
      // Splits at the first '=', so the value may contain more of them: "--host=a=b" gives
      // "--host" and "a=b".
      const std::size_t eq = a.find('=');
      if (eq != std::string::npos) {
        inlineValue = a.substr(eq + 1);
        a.resize(eq);
        hasInline = true;
      }
    }
    // Without an inline value this advances i past the word it takes, so call it at most once per
    // option. The next word is taken whatever it looks like, which lets "--model -1" work.
    const auto valueOf = [&](const std::string& option) -> std::string {
      if (hasInline) return inlineValue;
      if (i + 1 >= argc) usage(option + " needs a value");
      return argv[++i];
    };
    if (a == "--json") {
      g->json = true;
    } else if (a == "--original-messages") {
      g->originalMessages = true;
    } else if (a == "-h" || a == "--help") {
      g->help = true;
    } else if (isGlobalValued(a)) {
      // Global names are tested before the command's own, so a command option of the same name
      // would never be matched.
      takeGlobal(a, valueOf(a), g, &seen);
    } else if (a.size() > 1 && a[0] == '-' && !isNegativeNumber(a)) {
      const CommandOption* match = nullptr;
      if (own) {
        for (const CommandOption& o : *own) {
          if (a == o.name) match = &o;
        }
      }
      if (!match) {
        usage("unknown option '" + a + "'" +
              (args->command.empty() ? std::string() : " for '" + args->command + "'"));
      }
      // A flag is stored with an empty value so that has finds it.
      args->addOption(a, match->valueName ? valueOf(a) : std::string());
    } else if (args->command.empty()) {
      args->command = a;
      own = lookup(a);
    } else {
      args->addWord(a);
    }
  }
  checkSelector(g->unit, seen);
}

// The sign is removed before the base prefix, so "-0x10" gives -16. The base is 10 without a
// prefix, so "010" is ten, not octal.
long long parseNumber(const std::string& text, const char* what, long long lo, long long hi) {
  const std::string range = " (" + std::to_string(lo) + ".." + std::to_string(hi) + ")";
  std::string t = text;
  bool negative = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    negative = t[0] == '-';
    t.erase(0, 1);
  }
  int base = 10;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.erase(0, 2);
  } else if (t.size() > 2 && t[0] == '0' && (t[1] == 'b' || t[1] == 'B')) {
    base = 2;
    t.erase(0, 2);
  }
  // strtoull would accept a sign or a leading space itself; without this test "--5" would get
  // through with two signs.
  if (t.empty() || t[0] == '-' || t[0] == '+' || t[0] == ' ') {
    usage(std::string(what) + ": a number expected, got '" + text + "'");
  }
  // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would be
  // mistaken for a new one.
  errno = 0;
  char* end = nullptr;
  const unsigned long long magnitude = std::strtoull(t.c_str(), &end, base);
  if (*end != 0) usage(std::string(what) + ": a number expected, got '" + text + "'");
  // The 2^62 limit keeps the cast and the negation below within long long.
  if (errno == ERANGE || magnitude > (1ULL << 62)) {
    usage(std::string(what) + ": " + text + " is out of range" + range);
  }
  const long long v = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
  if (v < lo || v > hi) usage(std::string(what) + ": " + text + " is out of range" + range);
  return v;
}

bool parseOnOff(const std::string& text, const char* what) {
  if (text == "on" || text == "1") return true;
  if (text == "off" || text == "0") return false;
  usage(std::string(what) + ": on or off (1 or 0) expected, got '" + text + "'");
}

bool parseIpv4(const std::string& text, unsigned char out[4], std::string* canonical) {
  unsigned v[4];
  char tail = 0;
  if (std::sscanf(text.c_str(), "%3u.%3u.%3u.%3u%c", &v[0], &v[1], &v[2], &v[3], &tail) != 4) {
    return false;
  }
  // sscanf skips blanks and takes signs before a number, so "1. 2.3.4" would pass without this
  // loop.
  for (char c : text) {
    if (!(c == '.' || (c >= '0' && c <= '9'))) return false;
  }
  // Three digits allow up to 999, hence the check. Rely on out only when the result is true, as
  // earlier octets are already written when a later one fails.
  for (int i = 0; i < 4; ++i) {
    if (v[i] > 255) return false;
    out[i] = static_cast<unsigned char>(v[i]);
  }
  if (canonical) {
    *canonical = std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) +
                 "." + std::to_string(v[3]);
  }
  return true;
}

// Returns the number of bytes written, 6 or 2, or 0 for bad text. Bytes are gathered locally
// first, so out is untouched on failure.
int parseMac(const std::string& text, unsigned char* out, bool allowTail) {
  unsigned char bytes[6];
  int n = 0;
  std::size_t pos = 0;
  while (pos <= text.size() && n < 6) {
    const std::size_t sep = text.find_first_of(":-", pos);
    const std::string part = text.substr(pos, sep == std::string::npos ? std::string::npos : sep - pos);
    // An empty part catches doubled separators and one at the end, as in "00:11:".
    if (part.empty() || part.size() > 2) return 0;
    for (char c : part) {
      if (!std::strchr("0123456789abcdefABCDEF", c)) return 0;
    }
    bytes[n++] = static_cast<unsigned char>(std::strtoul(part.c_str(), nullptr, 16));
    if (sep == std::string::npos) {
      // One past the end marks the text as used up; the check after the loop depends on it.
      pos = text.size() + 1;
      break;
    }
    pos = sep + 1;
  }
  if (pos <= text.size()) return 0;  // more than six parts
  if (n != 6 && !(allowTail && n == 2)) return 0;
  std::memcpy(out, bytes, static_cast<std::size_t>(n));
  return n;
}

}  // namespace qcli
