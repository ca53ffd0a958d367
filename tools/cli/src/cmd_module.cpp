// serial, cp, set-ip, reset, performance and factory-defaults: settings of
// the unit's network module.
#include <cstdio>
#include <optional>
#include <string>

#include "Quorvex.h"
#include "cli.h"
#include "commands.h"

namespace qcli {

namespace {

// The six values travel together because the library reads and writes them in one call. They stay
// plain numbers, also in the report.
struct SerialSettings {
  int baud = 0, dataBits = 0, parity = 0, stopBits = 0, flow = 0, port = 0;
};

SerialSettings readSerial(Session& s) {
  SerialSettings v;
  s.check(QuorvexGetSerialParameter(s.slot(), &v.baud, &v.dataBits, &v.parity, &v.stopBits,
                                    &v.flow, &v.port),
          "QuorvexGetSerialParameter");
  return v;
}

void reportSerial(Report& r, const SerialSettings& v) {
  r.pairs({{"baud rate", std::to_string(v.baud)},
           {"data bits", std::to_string(v.dataBits)},
           {"parity", std::to_string(v.parity)},
           {"stop bits", std::to_string(v.stopBits)},
           {"flow control", std::to_string(v.flow)},
           {"data port", std::to_string(v.port)}});
  r.doc()["baudRate"] = v.baud;
  r.doc()["dataBits"] = v.dataBits;
  r.doc()["parity"] = v.parity;
  r.doc()["stopBits"] = v.stopBits;
  r.doc()["flowControl"] = v.flow;
  r.doc()["dataPort"] = v.port;
}

// An empty result means "option not given". It has to differ from 0, which is a valid value for
// --parity and --flow. Callers keep hi within the range of int, so the cast loses nothing; the
// largest, for --baud, is exactly the maximum of a 32-bit int.
std::optional<int> optionNumber(Args& args, const char* name, long long lo, long long hi) {
  if (!args.has(name)) return std::nullopt;
  return static_cast<int>(parseNumber(args.value(name), name, lo, hi));
}

// Shorthand for the commands here that need a found unit but no open connection. Those with
// another need build their Plan directly.
Plan found(std::function<void(Session&, Report&)> run) {
  return Plan{Need::Found, std::move(run), {}};
}

// Parses the options into optionals, then returns a function that reads the current settings,
// replaces the given ones and writes all six back.
Plan planSerialSet(Args& args) {
  const auto baud = optionNumber(args, "--baud", 1, 2147483647LL);
  const auto dataBits = optionNumber(args, "--data-bits", 7, 8);
  const auto parity = optionNumber(args, "--parity", 0, 2);
  const auto stopBits = optionNumber(args, "--stop-bits", 1, 2);
  const auto flow = optionNumber(args, "--flow", 0, 255);
  const auto port = optionNumber(args, "--port", 1, 65535);
  args.done();
  // Each test asks whether the option is present, not whether its value is nonzero, so "serial set
  // --parity 0" passes. Without any option the command would rewrite the same settings for
  // nothing, so it is refused before the unit is touched.
  if (!baud && !dataBits && !parity && !stopBits && !flow && !port) {
    throw UsageError{"serial set: give at least one of --baud, --data-bits, --parity, "
                     "--stop-bits, --flow, --port"};
  }
  // Captured by copy, because the function runs after planSerialSet has returned and its locals
  // are gone.
  return found([=](Session& s, Report& r) {
    // The setter takes all six values, so the ones not given must first be read from the unit's
    // current settings. With 19200 baud and 8 data bits in place, --baud 9600 writes 9600 and 8.
    SerialSettings v = readSerial(s);
    v.baud = baud.value_or(v.baud);
    v.dataBits = dataBits.value_or(v.dataBits);
    v.parity = parity.value_or(v.parity);
    v.stopBits = stopBits.value_or(v.stopBits);
    v.flow = flow.value_or(v.flow);
    v.port = port.value_or(v.port);
    s.check(QuorvexSetSerialParameter(s.slot(), v.baud, v.dataBits, v.parity, v.stopBits, v.flow,
                                      v.port),
            "QuorvexSetSerialParameter");
    r.line("serial settings written; the module is back");
    // Read again after the write, so the report shows what the library now returns and not merely
    // what was asked for.
    reportSerial(r, readSerial(s));
  });
}

int pinState(const std::string& text, const char* what) { return parseOnOff(text, what) ? 1 : 0; }

// Pins are numbered from 1 here, unlike the digital channels, which count from 0.
std::string pinStates(int p1, int p2, int p3) {
  return "pin 1=" + std::to_string(p1) + " pin 2=" + std::to_string(p2) +
         " pin 3=" + std::to_string(p3);
}

}  // namespace

// "set" goes to planSerialSet before args.done() because it still has options to take; "get" has
// none.
Plan planSerial(Args& args, const Globals&) {
  const std::string sub = args.next("get|set");
  if (sub == "set") return planSerialSet(args);
  if (sub != "get") throw UsageError{"unknown 'serial' subcommand '" + sub + "'"};
  args.done();
  return found([](Session& s, Report& r) { reportSerial(r, readSerial(s)); });
}

// Each subcommand parses its own arguments and returns its own plan. get and set work on the
// module's configuration and need a found unit; in and out deal with live pin states and need a
// connection.
Plan planCp(Args& args, const Globals&) {
  const std::string sub = args.next("get|set|in|out");
  if (sub == "get") {
    args.done();
    return found([](Session& s, Report& r) {
      int m1 = 0, m2 = 0, m3 = 0, flag = 0;
      s.check(QuorvexGetCPMode(s.slot(), &m1, &m2, &m3, &flag), "QuorvexGetCPMode");
      r.line("pin functions " + std::to_string(m1) + " " + std::to_string(m2) + " " +
             std::to_string(m3) + ", flag " + std::to_string(flag));
      r.doc()["functions"] = Json::array({m1, m2, m3});
      r.doc()["flag"] = flag;
    });
  }
  if (sub == "set") {
    const int m1 = static_cast<int>(parseNumber(args.next("MODE1"), "MODE1", 0, 255));
    const int m2 = static_cast<int>(parseNumber(args.next("MODE2"), "MODE2", 0, 255));
    const int m3 = static_cast<int>(parseNumber(args.next("MODE3"), "MODE3", 0, 255));
    // -1 marks a flag that was not given; it cannot clash with a real one, which is 0 to 255.
    const int flag = args.more() ? static_cast<int>(parseNumber(args.next("FLAG"), "FLAG", 0, 255))
                                 : -1;
    args.done();
    return found([=](Session& s, Report& r) {
      // A local copy is needed because values captured by copy are const inside the lambda.
      int flagNow = flag;
      // The setter has no way to leave the flag alone, so the current one is read and written
      // back. "cp set 1 2 3" on a module with flag 5 writes 1, 2, 3 and 5. The pin functions read
      // along with it are discarded.
      if (flagNow < 0) {
        int a = 0, b = 0, c = 0;
        s.check(QuorvexGetCPMode(s.slot(), &a, &b, &c, &flagNow), "QuorvexGetCPMode");
      }
      s.check(QuorvexSetCPMode(s.slot(), m1, m2, m3, flagNow), "QuorvexSetCPMode");
      r.line("pin functions set to " + std::to_string(m1) + " " + std::to_string(m2) + " " +
             std::to_string(m3) + ", flag " + std::to_string(flagNow) + "; the module is back");
      r.doc()["functions"] = Json::array({m1, m2, m3});
      r.doc()["flag"] = flagNow;
    });
  }
  if (sub == "in") {
    args.done();
    return Plan{Need::Connected,
                [](Session& s, Report& r) {
                  int p1 = 0, p2 = 0, p3 = 0;
                  s.check(QuorvexInCP(s.slot(), &p1, &p2, &p3), "QuorvexInCP");
                  r.line(pinStates(p1, p2, p3));
                  r.doc()["pins"] = Json::array({p1, p2, p3});
                },
                {}};
  }
  if (sub == "out") {
    // Taken in separate statements to fix the order P1, P2, P3; as arguments of one call they
    // could be evaluated in any order.
    const int p1 = pinState(args.next("P1"), "P1");
    const int p2 = pinState(args.next("P2"), "P2");
    const int p3 = pinState(args.next("P3"), "P3");
    args.done();
    return Plan{Need::Connected,
                [=](Session& s, Report& r) {
                  s.check(QuorvexOutCP(s.slot(), p1, p2, p3), "QuorvexOutCP");
                  r.line("set " + pinStates(p1, p2, p3));
                  r.doc()["pins"] = Json::array({p1, p2, p3});
                },
                {}};
  }
  throw UsageError{"unknown 'cp' subcommand '" + sub + "'"};
}

// Two ways to choose the module: by the last two bytes of its MAC address, or with --first
// whichever answers. With --first no MAC argument is expected, so the next argument is already the
// IP address.
Plan planSetIp(Args& args, const Globals& globals) {
  const bool first = args.has("--first");
  unsigned char tail[6] = {};
  int tailLength = 0;
  if (!first) {
    const std::string mac = args.next("XX:XX (the end of the module's MAC address)");
    // The result is used as the number of bytes stored in tail, with 0 for text that is not
    // accepted.
    tailLength = parseMac(mac, tail, true);
    if (tailLength == 0) {
      throw UsageError{"set-ip: the MAC address's last two bytes (XX:XX) or a whole MAC "
                       "address expected, got '" + mac + "'"};
    }
  }
  const std::string ipText = args.next("A.B.C.D");
  unsigned char ip[4];
  std::string canonical;
  // canonical, not the text as typed, goes into the messages and the JSON.
  if (!parseIpv4(ipText, ip, &canonical)) {
    throw UsageError{"set-ip: a dotted IPv4 address expected, got '" + ipText + "'"};
  }
  args.done();
  // Picks the last two bytes for either form: "XX:XX" has length 2 and gives tail[0] and tail[1],
  // a whole address has length 6 and gives tail[4] and tail[5]. With --first the length is 0; the
  // tests then keep the index from going negative, and the bytes are not used.
  const unsigned char mac5 = tail[tailLength - 2 < 0 ? 0 : tailLength - 2];
  const unsigned char mac6 = tail[tailLength - 1 < 0 ? 0 : tailLength - 1];
  // Copied out of globals, so the function that runs later does not depend on that reference.
  const int waitMs = globals.waitMs;
  // No unit is needed beforehand: neither branch uses a slot. The lambda copies the ip array as a
  // whole, as capture by copy does with arrays.
  return Plan{Need::None,
              [=](Session& s, Report& r) {
                if (first) {
                  // Only a positive result counts as success. It is turned into the 1 or 0 that
                  // s.check gets elsewhere, so a negative value is not mistaken for true.
                  const int ok = QuorvexFirstFoundSetIpAddress(waitMs, ip[0], ip[1], ip[2], ip[3]);
                  s.check(ok > 0 ? 1 : 0, "QuorvexFirstFoundSetIpAddress");
                  r.line("address " + canonical + " sent to the first module that answered, "
                         "if any did");
                  r.doc()["ip"] = canonical;
                  r.doc()["first"] = true;
                } else {
                  s.check(QuorvexSetIpAddress(mac5, mac6, ip[0], ip[1], ip[2], ip[3]),
                          "QuorvexSetIpAddress");
                  char tailText[8];
                  // Five characters and the terminator fit into 8 bytes. The short form is shown
                  // even when a whole MAC address was typed, since only these two bytes are sent.
                  std::snprintf(tailText, sizeof tailText, "%02x:%02x", mac5, mac6);
                  r.line("address " + canonical + " sent to the module whose MAC address ends in " +
                         tailText);
                  r.doc()["ip"] = canonical;
                  r.doc()["macTail"] = std::string(tailText);
                }
              },
              {}};
}

// The message says "sent" because the success of this call is all that is checked; nothing is read
// back afterwards.
Plan planReset(Args& args, const Globals&) {
  args.done();
  return found([](Session& s, Report& r) {
    s.check(QuorvexReset(s.slot()), "QuorvexReset");
    r.line("restart sent to unit " + std::to_string(s.slot()));
    r.doc()["reset"] = true;
  });
}

// The word is parsed while planning, so a wrong one is refused before any unit is contacted.
Plan planPerformance(Args& args, const Globals&) {
  const bool on = parseOnOff(args.next("on|off"), "performance");
  args.done();
  return found([on](Session& s, Report& r) {
    s.check(QuorvexSetPerformance(s.slot(), on ? 1 : 0), "QuorvexSetPerformance");
    r.line(std::string("performance mode ") + (on ? "on" : "off") + "; the module is back");
    r.doc()["performance"] = on;
  });
}

Plan planFactoryDefaults(Args& args, const Globals&) {
  args.done();
  return found([](Session& s, Report& r) {
    s.check(QuorvexSetXPortDefault(s.slot()), "QuorvexSetXPortDefault");
    r.line("factory defaults restored and stored");
    r.doc()["factoryDefaults"] = true;
  });
}

}  // namespace qcli
