// in, out, outs and watch: the unit's digital inputs and outputs.
#include <chrono>
#include <csignal>
#include <ctime>
#include <string>
#include <thread>

#include "Quorvex.h"
#include "cli.h"
#include "commands.h"

namespace qcli {

namespace {

// Model number of the selected unit, needed here only to choose how many channels to show. A
// result of -1 (a unit not identified) is passed on as it is; the channel functions then fall back
// to their default of 5.
int modelOf(Session& s) {
  int model = -1;
  s.check(QuorvexGetModel(s.slot(), &model), "QuorvexGetModel");
  return model;
}

// Takes CH if one is left on the command line. -1 stands for "all channels": it lies outside the
// accepted 0 to 31, so planIn and planOuts can tell the two cases apart with ch >= 0.
int optionalChannel(Args& args) {
  if (!args.more()) return -1;
  // The range is the same for all models because the arguments are parsed before a session exists,
  // so the unit's model is not known yet.
  const int ch = static_cast<int>(parseNumber(args.next("CH"), "CH", 0, 31));
  args.done();
  return ch;
}

// The hex text and the "bits" value carry the whole number as read, while the channel count is
// what shapes the list and the array.
void reportBits(Report& r, const char* what, int bits, int channels) {
  r.line(std::string(what) + " " + hexByte(bits) + ": " + bitList(bits, channels));
  r.doc()["bits"] = bits;
  r.doc()["channels"] = bitArray(bits, channels);
}

void reportChannel(Report& r, const char* what, int channel, int value) {
  r.line(std::string(what) + " " + std::to_string(channel) + ": " + std::to_string(value));
  r.doc()["channel"] = channel;
  r.doc()["value"] = value;
}

// volatile sig_atomic_t is the type that a signal handler may portably write while the main code
// reads it. The handler sets the flag and nothing else; pause and watch test it and do the actual
// stopping.
volatile std::sig_atomic_t gInterrupted = 0;
void onInterrupt(int) { gInterrupted = 1; }

// Local time with milliseconds, such as "2024-05-01 13:07:09.042". The milliseconds come from the
// time since the epoch, because strftime has no field for them.
std::string timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm local{};
#if defined(_WIN32)
  // The two platform variants take their arguments in opposite order. Both fill the caller's
  // struct instead of a shared static one.
  localtime_s(&local, &t);
#else
  localtime_r(&t, &local);
#endif
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  char full[48];
  std::snprintf(full, sizeof full, "%s.%03ld", text, ms);
  return full;
}

// Sleeps in short steps so that Ctrl-C ends the wait quickly.
void pause(int ms) {
  // A steady clock keeps the wait at its length when the system time is changed meanwhile.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!gInterrupted && std::chrono::steady_clock::now() < end) {
    // A wait of 50 ms sleeps three times 20 ms, so it can run over by up to one slice. Waits below
    // 20 ms are slept in one go, so a 1 ms interval is not stretched to 20.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms < 20 ? ms : 20));
  }
}

// Lists the channels that differ, with old and new state. For before = 5 (101), after = 6 (110)
// and 5 channels the result is "0: 1->0, 1: 0->1"; channel 2 is set in both and is left out.
std::string changedList(int before, int after, int channels) {
  std::string text;
  for (int k = 0; k < channels; ++k) {
    const int a = (before >> k) & 1;
    const int b = (after >> k) & 1;
    if (a == b) continue;
    if (!text.empty()) text += ", ";
    text += std::to_string(k) + ": " + std::to_string(a) + "->" + std::to_string(b);
  }
  return text;
}

// Reads the inputs once as a baseline, then polls and reports each difference from the last value
// seen. A count of 0 or less means no limit.
void watch(Session& s, Report& r, int intervalMs, int count) {
  const int channels = inputChannels(modelOf(s));
  int bits = 0;
  s.check(QuorvexInPioAll(s.slot(), &bits), "QuorvexInPioAll");
  std::string when = timestamp();
  r.line(when + "  inputs " + hexByte(bits) + ": " + bitList(bits, channels));
  r.doc()["intervalMs"] = intervalMs;
  Json initial = Json::object();
  initial["time"] = when;
  initial["bits"] = bits;
  r.doc()["initial"] = initial;
  Json changes = Json::array();
  // Cleared before the handler goes in, so that a flag left from earlier cannot end the loop at
  // once. The previous handler is kept and put back on both ways out of the loop.
  gInterrupted = 0;
  void (*previous)(int) = std::signal(SIGINT, onInterrupt);
  int seen = 0;
  // seen counts changes, not polls: a poll without a change skips the increment, so --count 3
  // waits for three changes however long they take.
  while (!gInterrupted && (count <= 0 || seen < count)) {
    pause(intervalMs);
    // Ctrl-C during the wait ends the loop without another read of the unit.
    if (gInterrupted) break;
    int now = 0;
    // Tested by hand instead of with s.check, because the signal handler has to be restored before
    // the failure is reported.
    if (!QuorvexInPioAll(s.slot(), &now)) {
      std::signal(SIGINT, previous);
      s.fail("QuorvexInPioAll");
    }
    // Only states at the moment of a poll are compared. An input that switches and returns between
    // two polls leaves no trace, so the interval sets the shortest pulse that is sure to be seen.
    if (now == bits) continue;
    when = timestamp();
    r.line(when + "  inputs " + hexByte(now) + ": " + bitList(now, channels) + "  (" +
           changedList(bits, now, channels) + ")");
    Json c = Json::object();
    c["time"] = when;
    c["bits"] = now;
    // XOR leaves a 1 for each bit that differs: 5 ^ 6 = 3, so channels 0 and 1 changed.
    c["changed"] = bits ^ now;
    changes.push_back(c);
    bits = now;
    ++seen;
  }
  std::signal(SIGINT, previous);
  r.doc()["changes"] = changes;
}

}  // namespace

// Parsing happens now; the returned function runs later with the channel it captured. The model is
// asked for only when all inputs are read, since a single channel needs no channel count.
Plan planIn(Args& args, const Globals&) {
  const int ch = optionalChannel(args);
  return Plan{Need::Connected,
              [ch](Session& s, Report& r) {
                int value = 0;
                if (ch >= 0) {
                  s.check(QuorvexInPio(s.slot(), ch, &value), "QuorvexInPio");
                  reportChannel(r, "input", ch, value);
                } else {
                  s.check(QuorvexInPioAll(s.slot(), &value), "QuorvexInPioAll");
                  reportBits(r, "inputs", value, inputChannels(modelOf(s)));
                }
              },
              {}};
}

Plan planOut(Args& args, const Globals&) {
  if (args.has("--all")) {
    // 0x1F covers five outputs, channels 0 to 4, and is the limit for every model.
    const int bits = static_cast<int>(parseNumber(args.value("--all"), "BITS", 0, 0x1F));
    args.done();
    return Plan{Need::Connected,
                [bits](Session& s, Report& r) {
                  s.check(QuorvexOutPioAll(s.slot(), bits), "QuorvexOutPioAll");
                  r.line("outputs set to " + hexByte(bits));
                  r.doc()["bits"] = bits;
                },
                {}};
  }
  const int ch = static_cast<int>(parseNumber(args.next("CH"), "CH", 0, 31));
  const int value = parseOnOff(args.next("0|1"), "value") ? 1 : 0;
  args.done();
  return Plan{Need::Connected,
              [ch, value](Session& s, Report& r) {
                s.check(QuorvexOutPio(s.slot(), ch, value), "QuorvexOutPio");
                r.line("output " + std::to_string(ch) + " set to " + std::to_string(value));
                r.doc()["channel"] = ch;
                r.doc()["value"] = value;
              },
              {}};
}

// Counterpart of planIn for the outputs: it reads back their state and changes nothing.
Plan planOuts(Args& args, const Globals&) {
  const int ch = optionalChannel(args);
  return Plan{Need::Connected,
              [ch](Session& s, Report& r) {
                int value = 0;
                if (ch >= 0) {
                  s.check(QuorvexGetOut(s.slot(), ch, &value), "QuorvexGetOut");
                  reportChannel(r, "output", ch, value);
                } else {
                  s.check(QuorvexGetOutAll(s.slot(), &value), "QuorvexGetOutAll");
                  reportBits(r, "outputs", value, outputChannels(modelOf(s)));
                }
              },
              {}};
}

Plan planWatch(Args& args, const Globals&) {
  const int interval = args.has("--interval")
                           ? static_cast<int>(parseNumber(args.value("--interval"), "--interval", 1,
                                                          3600000))
                           : 200;
  // 0 means "no limit" to watch. The option itself starts at 1, so 0 can only come from leaving it
  // out.
  const int count = args.has("--count")
                        ? static_cast<int>(parseNumber(args.value("--count"), "--count", 1, 1000000))
                        : 0;
  args.done();
  return Plan{Need::Connected,
              [interval, count](Session& s, Report& r) { watch(s, r, interval, count); }, {}};
}

}  // namespace qcli
