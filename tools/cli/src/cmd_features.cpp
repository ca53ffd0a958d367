// param, autoswitch and pulse: features of the unit's microcontroller.
#include <string>

#include "Quorvex.h"
#include "cli.h"
#include "commands.h"

namespace qcli {

namespace {

using Getter = int(QUORVEX_CALL*)(int, int*);
using Setter = int(QUORVEX_CALL*)(int, int);

// Ties a command-line name to its getter and setter. The two export names are what error reports
// are given, since a function pointer cannot supply its own name.
struct Parameter {
  const char* name;
  Getter get;
  Setter set;
  const char* getName;
  const char* setName;
};

// The order here is the order of the rows "param get" prints and of the names in the
// unknown-parameter message. A further parameter with the same signatures needs only a row.
const Parameter kParameters[] = {
    {"disconnection-time", QuorvexGetDisconnectionTime, QuorvexSetDisconnectionTime,
     "QuorvexGetDisconnectionTime", "QuorvexSetDisconnectionTime"},
    {"notice-time", QuorvexGetNoticeTime, QuorvexSetNoticeTime, "QuorvexGetNoticeTime",
     "QuorvexSetNoticeTime"},
    {"resend-wait-time", QuorvexGetResendWaitTime, QuorvexSetResendWaitTime,
     "QuorvexGetResendWaitTime", "QuorvexSetResendWaitTime"},
    {"di-detect-time", QuorvexGetDiDetectTime, QuorvexSetDiDetectTime, "QuorvexGetDiDetectTime",
     "QuorvexSetDiDetectTime"},
    {"di-mail-logic", QuorvexGetDiMailLogic, QuorvexSetDiMailLogic, "QuorvexGetDiMailLogic",
     "QuorvexSetDiMailLogic"},
    {"di-mail-enable", QuorvexGetDiMailEnable, QuorvexSetDiMailEnable, "QuorvexGetDiMailEnable",
     "QuorvexSetDiMailEnable"},
};

// The library's "operation cannot be carried out" code: what a unit model
// that lacks a parameter gets.
constexpr int kNotForThisUnit = 6;

// Returns a reference into the static table, so plans that run later may keep it. The match is
// exact and case-sensitive.
const Parameter& parameterNamed(const std::string& name) {
  for (const Parameter& p : kParameters) {
    if (name == p.name) return p;
  }
  // The list of valid names is built only after the search has failed.
  std::string names;
  for (const Parameter& p : kParameters) names += std::string(names.empty() ? "" : ", ") + p.name;
  throw UsageError{"unknown parameter '" + name + "' (one of " + names + ")"};
}

// The bounds are those of a 32-bit int, so the cast cannot change the value: 2147483647 passes and
// 2147483648 is a usage error. No narrower limit for a particular setting is applied here.
int int32(const std::string& text, const char* what) {
  return static_cast<int>(parseNumber(text, what, -2147483647LL - 1, 2147483647LL));
}

// Wraps the work that needs a connected unit. The plan functions read and check all their words
// first and put the library calls in run, so a bad word is reported before any of those calls.
// Because run outlives the planning function, it must capture locals by value.
Plan connected(std::function<void(Session&, Report&)> run) {
  return Plan{Need::Connected, std::move(run), {}};
}

// The fallback applies only when no word is left, so "autoswitch" alone acts like "autoswitch
// get". A word that is present is returned as it stands, and the caller has to reject unknown
// ones.
std::string subcommand(Args& args, const char* fallback) {
  return args.more() ? args.next("subcommand") : std::string(fallback);
}

// Being noreturn, it can end a function that returns a Plan without a return statement after it.
[[noreturn]] void unknownSub(const std::string& command, const std::string& sub) {
  throw UsageError{"unknown '" + command + "' subcommand '" + sub + "'"};
}

// True stands for down, matching the 1 that the setters below pass to the library and the non-zero
// test in edgeName. Keep the three in step.
bool parseEdge(const std::string& text) {
  if (text == "down" || text == "1") return true;
  if (text == "up" || text == "0") return false;
  throw UsageError{"edge: up or down expected, got '" + text + "'"};
}

// Takes an int so that it serves both the library's output values and the bool from parseEdge; any
// non-zero value reads as down.
const char* edgeName(int edge) { return edge ? "down" : "up"; }
const char* onOff(int v) { return v ? "on" : "off"; }

// ---- pulse ----

Plan pulseSwitch(bool on) {
  // The same plan serves both directions. The reported state is the one requested; it is not read
  // back from the unit.
  return connected([on](Session& s, Report& r) {
    if (on) s.check(QuorvexPulseModeOn(s.slot()), "QuorvexPulseModeOn");
    else s.check(QuorvexPulseModeOff(s.slot()), "QuorvexPulseModeOff");
    r.line(std::string("pulse mode ") + onOff(on));
    r.doc()["pulseMode"] = on;
  });
}

// One word is either the query "state" or the new setting, so "state" has to be tested before
// parseOnOff, which would refuse it.
Plan pulseContinuous(Args& args) {
  const std::string what = args.next("on|off|state");
  args.done();
  if (what == "state") {
    return connected([](Session& s, Report& r) {
      int state = 0;
      s.check(QuorvexPulseModeContinuesGetState(s.slot(), &state),
              "QuorvexPulseModeContinuesGetState");
      r.line(std::string("continuous mode ") + onOff(state));
      r.doc()["continuousMode"] = state != 0;
    });
  }
  // Parsed while planning, so a word such as "maybe" fails here and not inside the plan.
  const bool on = parseOnOff(what, "continuous");
  return connected([on](Session& s, Report& r) {
    if (on) s.check(QuorvexPulseModeContinuesOn(s.slot()), "QuorvexPulseModeContinuesOn");
    else s.check(QuorvexPulseModeContinuesOff(s.slot()), "QuorvexPulseModeContinuesOff");
    r.line(std::string("continuous mode ") + onOff(on));
    r.doc()["continuousMode"] = on;
  });
}

// Without a word this reads the configuration. The set form needs all four values in the order
// channel, edge, mode, detect time, and none has a default.
Plan pulseConfig(Args& args) {
  const std::string sub = subcommand(args, "get");
  if (sub == "get") {
    args.done();
    return connected([](Session& s, Report& r) {
      int ch = 0, edge = 0, mode = 0, detect = 0;
      s.check(QuorvexPulseModeGetConfig(s.slot(), &ch, &edge, &mode, &detect),
              "QuorvexPulseModeGetConfig");
      r.line("channel " + std::to_string(ch) + ", edge " + edgeName(edge) + ", mode " +
             std::to_string(mode) + ", detect time " + std::to_string(detect));
      r.doc()["channel"] = ch;
      r.doc()["edge"] = edgeName(edge);
      r.doc()["mode"] = mode;
      r.doc()["detectTime"] = detect;
    });
  }
  // Comes before any value is read, so a mistyped subcommand is named itself instead of causing a
  // complaint about a missing CH.
  if (sub != "set") unknownSub("pulse config", sub);
  const int ch = int32(args.next("CH"), "CH");
  const bool edge = parseEdge(args.next("up|down"));
  const int mode = int32(args.next("MODE"), "MODE");
  const int detect = int32(args.next("DETECT"), "DETECT");
  args.done();
  // Copies the parsed values, as the locals are gone by the time the plan runs.
  return connected([=](Session& s, Report& r) {
    s.check(QuorvexPulseModeSetConfig(s.slot(), ch, edge ? 1 : 0, mode, detect),
            "QuorvexPulseModeSetConfig");
    r.line("pulse configuration set");
    r.doc()["channel"] = ch;
    r.doc()["edge"] = edgeName(edge);
    r.doc()["mode"] = mode;
    r.doc()["detectTime"] = detect;
  });
}

// Carries only mode and detect time. With this pair of calls the edge is set per channel, through
// pulseChannel.
Plan pulseConfig2(Args& args) {
  const std::string sub = subcommand(args, "get");
  if (sub == "get") {
    args.done();
    return connected([](Session& s, Report& r) {
      int mode = 0, detect = 0;
      s.check(QuorvexPulseModeGetConfig2(s.slot(), &mode, &detect), "QuorvexPulseModeGetConfig2");
      r.line("mode " + std::to_string(mode) + ", detect time " + std::to_string(detect));
      r.doc()["mode"] = mode;
      r.doc()["detectTime"] = detect;
    });
  }
  if (sub != "set") unknownSub("pulse config2", sub);
  const int mode = int32(args.next("MODE"), "MODE");
  const int detect = int32(args.next("DETECT"), "DETECT");
  args.done();
  return connected([=](Session& s, Report& r) {
    s.check(QuorvexPulseModeSetConfig2(s.slot(), mode, detect), "QuorvexPulseModeSetConfig2");
    r.line("pulse configuration set");
    r.doc()["mode"] = mode;
    r.doc()["detectTime"] = detect;
  });
}

// There is no default subcommand, because both forms need a channel. The subcommand is checked
// first, so "pulse channel 3" reports an unknown subcommand "3" and not a missing CH.
Plan pulseChannel(Args& args) {
  const std::string sub = args.next("get|set");
  if (sub != "get" && sub != "set") unknownSub("pulse channel", sub);
  const int ch = int32(args.next("CH"), "CH");
  if (sub == "get") {
    args.done();
    return connected([ch](Session& s, Report& r) {
      int enable = 0, edge = 0;
      s.check(QuorvexPulseModeGetConfigChannel(s.slot(), ch, &enable, &edge),
              "QuorvexPulseModeGetConfigChannel");
      r.line("channel " + std::to_string(ch) + ": counting " + onOff(enable) + ", edge " +
             edgeName(edge));
      r.doc()["channel"] = ch;
      r.doc()["enabled"] = enable != 0;
      r.doc()["edge"] = edgeName(edge);
    });
  }
  // The words are read in the order switch, then edge, the same order in which the library call
  // takes them.
  const bool enable = parseOnOff(args.next("on|off"), "enable");
  const bool edge = parseEdge(args.next("up|down"));
  args.done();
  return connected([=](Session& s, Report& r) {
    s.check(QuorvexPulseModeSetConfigChannel(s.slot(), ch, enable ? 1 : 0, edge ? 1 : 0),
            "QuorvexPulseModeSetConfigChannel");
    r.line("channel " + std::to_string(ch) + ": counting " + onOff(enable) + ", edge " +
           edgeName(edge));
    r.doc()["channel"] = ch;
    r.doc()["enabled"] = enable;
    r.doc()["edge"] = edgeName(edge);
  });
}

Plan pulseAlert(Args& args) {
  const std::string sub = subcommand(args, "get");
  if (sub == "get") {
    args.done();
    return connected([](Session& s, Report& r) {
      int ch = 0, mode = 0;
      // The alert value is unsigned, unlike the other numbers here, and needs its own type for the
      // output pointer.
      unsigned int value = 0;
      s.check(QuorvexPulseModeGetAlart(s.slot(), &ch, &mode, &value), "QuorvexPulseModeGetAlart");
      r.line("alert: channel " + std::to_string(ch) + ", mode " + std::to_string(mode) +
             ", value " + std::to_string(value));
      r.doc()["channel"] = ch;
      r.doc()["mode"] = mode;
      // Widened to long long so that a value above 2147483647 stays positive in the document, for
      // example 4294967295.
      r.doc()["value"] = Json(static_cast<long long>(value));
    });
  }
  if (sub != "set") unknownSub("pulse alert", sub);
  const int ch = int32(args.next("CH"), "CH");
  const int mode = int32(args.next("MODE"), "MODE");
  // int32 would stop at 2147483647, so the value is parsed with the full unsigned 32-bit range.
  // Negative input is refused before the cast could wrap it.
  const unsigned int value =
      static_cast<unsigned int>(parseNumber(args.next("VALUE"), "VALUE", 0, 4294967295LL));
  args.done();
  return connected([=](Session& s, Report& r) {
    s.check(QuorvexPulseModeSetAlart(s.slot(), ch, mode, value), "QuorvexPulseModeSetAlart");
    r.line("alert set: channel " + std::to_string(ch) + ", mode " + std::to_string(mode) +
           ", value " + std::to_string(value));
    r.doc()["channel"] = ch;
    r.doc()["mode"] = mode;
    r.doc()["value"] = Json(static_cast<long long>(value));
  });
}

}  // namespace

// Accepts three forms: "get" alone for the whole table, "get NAME" for one parameter, and "set
// NAME VALUE".
Plan planParam(Args& args, const Globals&) {
  const std::string sub = args.next("get|set");
  // Tests for a further word before taking one, as that alone separates the full listing from a
  // single get.
  if (sub == "get" && !args.more()) {
    return connected([](Session& s, Report& r) {
      std::vector<std::pair<std::string, std::string>> rows;
      for (const Parameter& p : kParameters) {
        int value = 0;
        // Calls the getter directly instead of through check, so that one failure need not end the
        // listing. The last error must be read right after the failed call, before another library
        // call can replace it.
        if (p.get(s.slot(), &value)) {
          rows.emplace_back(p.name, std::to_string(value));
          r.doc()[p.name] = value;
        } else if (QuorvexGetLastError() == kNotForThisUnit) {
          rows.emplace_back(p.name, "- (not on this model)");
          // Keeps the key in the document although there is no value, so a reader finds the same
          // names for each model.
          r.doc()[p.name] = Json();
        } else {
          // Other errors do not count as a missing feature and are reported under the getter's
          // export name.
          s.fail(p.getName);
        }
      }
      // Rows are collected first and handed over together, after the loop has been through the
      // table.
      r.pairs(rows);
    });
  }
  if (sub != "get" && sub != "set") unknownSub("param", sub);
  const Parameter& p = parameterNamed(args.next("NAME"));
  if (sub == "get") {
    args.done();
    // Capturing p by reference is sound here because it refers to a table entry with static
    // lifetime, not to a local.
    return connected([&p](Session& s, Report& r) {
      int value = 0;
      s.check(p.get(s.slot(), &value), p.getName);
      r.line(std::string(p.name) + " " + std::to_string(value));
      r.doc()["name"] = p.name;
      r.doc()["value"] = value;
    });
  }
  const int value = int32(args.next("VALUE"), "VALUE");
  args.done();
  // The value is a local and is copied, while p may stay a reference into the table.
  return connected([&p, value](Session& s, Report& r) {
    s.check(p.set(s.slot(), value), p.setName);
    r.line(std::string(p.name) + " set to " + std::to_string(value));
    r.doc()["name"] = p.name;
    r.doc()["value"] = value;
  });
}

// Each setting has its own subcommand and library call; "get", also used when no word follows,
// gathers all three into one report.
Plan planAutoswitch(Args& args, const Globals&) {
  const std::string sub = subcommand(args, "get");
  if (sub == "get") {
    args.done();
    return connected([](Session& s, Report& r) {
      int active = 0, time = 0, mask = 0;
      s.check(QuorvexGetAutoSwitchingActive(s.slot(), &active), "QuorvexGetAutoSwitchingActive");
      s.check(QuorvexGetAutoSwitchingTime(s.slot(), &time), "QuorvexGetAutoSwitchingTime");
      s.check(QuorvexGetAutoSwitchingPio(s.slot(), &mask), "QuorvexGetAutoSwitchingPio");
      // The mask is shown twice, as a hex byte and as a list of its five bits.
      r.pairs({{"active", onOff(active)},
               {"time", std::to_string(time)},
               {"outputs", hexByte(mask) + ": " + bitList(mask, 5)}});
      r.doc()["active"] = active != 0;
      r.doc()["time"] = time;
      r.doc()["outputs"] = mask;
    });
  }
  if (sub == "on" || sub == "off") {
    args.done();
    const bool on = sub == "on";
    return connected([on](Session& s, Report& r) {
      s.check(QuorvexSetAutoSwitchingActive(s.slot(), on ? 1 : 0),
              "QuorvexSetAutoSwitchingActive");
      r.line(std::string("automatic switching ") + onOff(on));
      r.doc()["active"] = on;
    });
  }
  if (sub == "time") {
    const int time = int32(args.next("MS"), "MS");
    args.done();
    return connected([time](Session& s, Report& r) {
      // Sets the time, then reads it back, because the value in effect may differ from the
      // request. If 130 were asked for and 100 read back, the line would say "set to 100 (asked
      // for 130)", and the document holds both numbers.
      s.check(QuorvexSetAutoSwitchingTime(s.slot(), time), "QuorvexSetAutoSwitchingTime");
      int now = 0;
      s.check(QuorvexGetAutoSwitchingTime(s.slot(), &now), "QuorvexGetAutoSwitchingTime");
      r.line("automatic switching time set to " + std::to_string(now) +
             (now == time ? std::string() : " (asked for " + std::to_string(time) + ")"));
      r.doc()["requested"] = time;
      r.doc()["time"] = now;
    });
  }
  if (sub == "pio") {
    const int mask = int32(args.next("MASK"), "MASK");
    args.done();
    return connected([mask](Session& s, Report& r) {
      s.check(QuorvexSetAutoSwitchingPio(s.slot(), mask), "QuorvexSetAutoSwitchingPio");
      // The report covers the low five bits, the same ones "get" lists: a mask of 0x25 is shown as
      // 0x05. The library call above receives the mask as typed.
      r.line("automatic switching outputs set to " + hexByte(mask & 0x1F));
      r.doc()["outputs"] = mask & 0x1F;
    });
  }
  unknownSub("autoswitch", sub);
}

// Takes the first word and passes the rest on. The helpers that receive args check for leftover
// words themselves; the branches handled here must call done before they build a plan.
Plan planPulse(Args& args, const Globals&) {
  const std::string sub = args.next("subcommand");
  if (sub == "state") {
    args.done();
    return connected([](Session& s, Report& r) {
      int state = 0;
      s.check(QuorvexPulseModeGetState(s.slot(), &state), "QuorvexPulseModeGetState");
      r.line(std::string("pulse mode ") + onOff(state));
      r.doc()["pulseMode"] = state != 0;
    });
  }
  if (sub == "on" || sub == "off") {
    args.done();
    return pulseSwitch(sub == "on");
  }
  if (sub == "continuous") return pulseContinuous(args);
  if (sub == "config") return pulseConfig(args);
  if (sub == "config2") return pulseConfig2(args);
  if (sub == "channel") return pulseChannel(args);
  if (sub == "alert") return pulseAlert(args);
  if (sub == "count") {
    args.done();
    return connected([](Session& s, Report& r) {
      int count = 0;
      s.check(QuorvexPulseModeGetCount(s.slot(), &count), "QuorvexPulseModeGetCount");
      // A negative count stands for an overflow in the printed line, while the document keeps the
      // raw number.
      r.line(count < 0 ? std::string("count overflow") : "count " + std::to_string(count));
      r.doc()["count"] = count;
    });
  }
  if (sub == "count2") {
    const int ch = int32(args.next("CH"), "CH");
    args.done();
    return connected([ch](Session& s, Report& r) {
      int count = 0;
      s.check(QuorvexPulseModeGetCount2(s.slot(), ch, &count), "QuorvexPulseModeGetCount2");
      // This count comes back through an int but is read as unsigned, so -1 becomes 4294967295.
      // Unlike "count", a negative value does not mean overflow here.
      const unsigned int value = static_cast<unsigned int>(count);
      r.line("channel " + std::to_string(ch) + " count " + std::to_string(value));
      r.doc()["channel"] = ch;
      // Goes through long long for the same reason as the alert value: the upper half of the
      // unsigned range must not turn negative.
      r.doc()["count"] = Json(static_cast<long long>(value));
    });
  }
  unknownSub("pulse", sub);
}

}  // namespace qcli
