// Pulse counting: sixteen exports, one row each, over the n-byte exchanges.
// Readers send their command with getPICparameter2 and decode a reply of a
// fixed length; writers send theirs with setPICparameter2, which wants the
// whole command back. A row holds the member's model set, its own checks in
// the order they are made, its command (fixed bytes plus packed arguments),
// the reply length and decoder, and the values of its result line.
#include <cstdio>

#include "Quorvex.h"
#include "core/frame.h"
#include "features/model_set.h"
#include "features/pulse_packing.h"
#include "unit/command_channel.h"

namespace qvx {
namespace {

// Set R also needs generation 3, which its members test among their own
// checks.
constexpr ModelSet kSetP{0, 5, 6};
constexpr ModelSet kSetR{0, 1, 2, 4, 5, 6};

// The caller's values in the export's order, and its out-parameters.
struct PulseArgs {
  std::int32_t in[4];
  std::int32_t* out[4];
};

// Own checks, each refused with 6. The range checks also refuse negative
// values, which the packings would otherwise send as their low bits.
enum class Check : std::uint8_t {
  kNone,
  kGeneration,      // the unit's generation is 3
  kChannel,         // 0..4
  kMode,            // 0..3
  kDetectTime,      // 0 or 4..20
  kChannelOfModel,  // channels 3 and 4 not on model codes 0 and 6
};
struct CheckStep {
  Check check;
  std::uint8_t arg;
};

// kNone ends a row's values.
enum class Source : std::uint8_t { kNone, kArg, kOut, kReplyByte1 };
// kEnalbe: the channel setter's word, spelled "ENALBE" where the reader
// writes "ENABLE"; log readers rely on the spelling.
enum class Style : std::uint8_t { kNumber, kEdge, kEnable, kEnalbe };
struct ResultValue {
  Source source;
  std::uint8_t index;
  Style style;
};

constexpr int kMaxChecks = 4;
constexpr int kMaxValues = 4;
constexpr int kMaxCommand = 8;

struct PulseMember {
  const char* name;
  ModelSet models;
  CheckStep checks[kMaxChecks];
  std::uint8_t prefix[2];  // the fixed command bytes
  int prefixLength;
  // Appends the bytes packed from the arguments; returns how many.
  int (*pack)(const PulseArgs& a, std::uint8_t* tail);
  int replyLength;  // 0 for writers: the reply repeats the command
  int outputs;      // out-parameters the caller must supply
  void (*decode)(const std::uint8_t* reply, PulseArgs& a);
  ResultValue values[kMaxValues];
  // Pulse-mode switches: the state read first, for which nothing is sent
  // (-1 for the other members).
  int doneWhenState;
};

enum Member {
  kOn,
  kOff,
  kGetState,
  kGetCount,
  kGetCount2,
  kSetConfig,
  kGetConfig,
  kSetConfig2,
  kGetConfig2,
  kSetConfigChannel,
  kGetConfigChannel,
  kSetAlart,
  kGetAlart,
  kContinuesOn,
  kContinuesOff,
  kContinuesGetState,
};

std::uint8_t lowByte(std::int32_t v) { return static_cast<std::uint8_t>(v); }

constexpr CheckStep kGen{Check::kGeneration, 0};
constexpr CheckStep channelArg(std::uint8_t i) { return {Check::kChannel, i}; }
constexpr ResultValue arg(std::uint8_t i, Style s = Style::kNumber) { return {Source::kArg, i, s}; }
constexpr ResultValue out(std::uint8_t i, Style s = Style::kNumber) { return {Source::kOut, i, s}; }
// The state readers log the raw reply byte, not the state: log readers rely
// on it.
constexpr ResultValue kRawState{Source::kReplyByte1, 0, Style::kNumber};

constexpr PulseMember kMembers[] = {
    {"QuorvexPulseModeOn", kSetP, {}, {0xF4, 0x01}, 2, nullptr, 0, 0, nullptr, {}, 1},
    {"QuorvexPulseModeOff", kSetP, {}, {0xF4, 0x02}, 2, nullptr, 0, 0, nullptr, {}, 0},
    {"QuorvexPulseModeGetState", kSetP, {}, {0xE4}, 1, nullptr, 2, 1,
     // On when the byte is 0, the reverse of the continuous mode's reader:
     // callers rely on it.
     [](const std::uint8_t* r, PulseArgs& a) { *a.out[0] = r[1] == 0 ? 1 : 0; },
     {kRawState}, -1},
    {"QuorvexPulseModeGetCount", kSetP, {}, {0xF5, 0x04}, 2, nullptr, 5, 1,
     [](const std::uint8_t* r, PulseArgs& a) { *a.out[0] = unpackCount16(r + 1); },
     {out(0)}, -1},
    {"QuorvexPulseModeGetCount2", kSetR, {kGen, channelArg(0)}, {0xE5}, 1,
     [](const PulseArgs& a, std::uint8_t* t) {
       t[0] = lowByte(a.in[0]);
       return 1;
     },
     7, 1, [](const std::uint8_t* r, PulseArgs& a) { *a.out[0] = unpack32(r + 1); },
     {arg(0), out(0)}, -1},
    {"QuorvexPulseModeSetConfig", kSetP,
     {channelArg(0), {Check::kMode, 2}, {Check::kDetectTime, 3}, {Check::kChannelOfModel, 0}},
     {0xF6}, 1,
     [](const PulseArgs& a, std::uint8_t* t) {
       t[0] = configByte(a.in[0], a.in[1], a.in[2]);
       t[1] = lowByte(a.in[3]);
       return 2;
     },
     0, 0, nullptr, {arg(0), arg(1, Style::kEdge), arg(2), arg(3)}, -1},
    {"QuorvexPulseModeGetConfig", kSetP, {}, {0xE6}, 1, nullptr, 3, 4,
     [](const std::uint8_t* r, PulseArgs& a) {
       *a.out[0] = (r[1] & 7) - 1;
       *a.out[1] = (r[1] >> 3) & 1;
       *a.out[2] = (r[1] >> 4) & 3;
       *a.out[3] = r[2];
     },
     {out(0), out(1, Style::kEdge), out(2), out(3)}, -1},
    {"QuorvexPulseModeSetConfig2", kSetR, {kGen, {Check::kMode, 0}, {Check::kDetectTime, 1}},
     {0xF8}, 1,
     [](const PulseArgs& a, std::uint8_t* t) {
       t[0] = lowByte(a.in[0] & 3);
       t[1] = lowByte(a.in[1]);
       return 2;
     },
     0, 0, nullptr, {arg(0), arg(1)}, -1},
    {"QuorvexPulseModeGetConfig2", kSetR, {kGen}, {0xE8}, 1, nullptr, 3, 2,
     [](const std::uint8_t* r, PulseArgs& a) {
       *a.out[0] = r[1] & 3;
       *a.out[1] = r[2];
     },
     {out(0), out(1)}, -1},
    {"QuorvexPulseModeSetConfigChannel", kSetR, {channelArg(0), kGen}, {0xFB}, 1,
     [](const PulseArgs& a, std::uint8_t* t) {
       t[0] = lowByte(((a.in[0] & 7) << 4) | (a.in[1] ? 8 : 0) | (a.in[2] ? 4 : 0));
       return 1;
     },
     0, 0, nullptr, {arg(0), arg(1, Style::kEnalbe), arg(2, Style::kEdge)}, -1},
    {"QuorvexPulseModeGetConfigChannel", kSetR, {channelArg(0), kGen}, {0xEB}, 1,
     [](const PulseArgs& a, std::uint8_t* t) {
       t[0] = lowByte(a.in[0] & 7);
       return 1;
     },
     3, 2,
     [](const std::uint8_t* r, PulseArgs& a) {
       *a.out[0] = (r[2] >> 3) & 1;
       *a.out[1] = (r[2] >> 2) & 1;
     },
     {arg(0), out(0, Style::kEnable), out(1, Style::kEdge)}, -1},
    {"QuorvexPulseModeSetAlart", kSetR, {kGen, channelArg(0)}, {0xF9}, 1,
     [](const PulseArgs& a, std::uint8_t* t) {
       t[0] = alertByte(a.in[0], a.in[1]);
       pack32(static_cast<std::uint32_t>(a.in[2]), t + 1);
       return 7;
     },
     // alertMode is logged as passed (5 stays 5) though only two bits of it
     // are sent: log readers rely on it.
     0, 0, nullptr, {arg(0), arg(1), arg(2)}, -1},
    {"QuorvexPulseModeGetAlart", kSetR, {kGen}, {0xE9}, 1, nullptr, 8, 3,
     [](const std::uint8_t* r, PulseArgs& a) {
       *a.out[0] = r[1] & 7;
       *a.out[1] = (r[1] >> 3) & 3;
       *a.out[2] = unpack32(r + 2);
     },
     {out(0), out(1), out(2)}, -1},
    {"QuorvexPulseModeContinuesOn", kSetP, {}, {0xF7, 0x01}, 2, nullptr, 0, 0, nullptr, {}, -1},
    {"QuorvexPulseModeContinuesOff", kSetP, {}, {0xF7, 0x02}, 2, nullptr, 0, 0, nullptr, {}, -1},
    {"QuorvexPulseModeContinuesGetState", kSetP, {}, {0xE7}, 1, nullptr, 2, 1,
     [](const std::uint8_t* r, PulseArgs& a) { *a.out[0] = r[1] != 0 ? 1 : 0; },
     {kRawState}, -1},
};
static_assert(sizeof kMembers / sizeof kMembers[0] == kContinuesGetState + 1,
              "one row per member");

bool passes(const CheckStep& step, const DeviceRecord& r, const PulseArgs& a) {
  const std::int32_t v = a.in[step.arg];
  switch (step.check) {
    case Check::kNone: return true;
    case Check::kGeneration: return r.generation == kGenerationQ;
    case Check::kChannel: return v >= 0 && v <= 4;
    case Check::kMode: return v >= 0 && v <= 3;
    case Check::kDetectTime: return v == 0 || (v >= 4 && v <= 20);
    case Check::kChannelOfModel: return !(v >= 3 && (r.model == 0 || r.model == 6));
  }
  return false;
}

bool ownChecksPass(const PulseMember& m, const DeviceRecord& r, const PulseArgs& a) {
  for (const CheckStep& step : m.checks) {
    if (!passes(step, r, a)) return failWith(kNotPossible, false);
  }
  return true;
}

int buildCommand(const PulseMember& m, const PulseArgs& a, std::uint8_t* command) {
  for (int i = 0; i < m.prefixLength; ++i) command[i] = m.prefix[i];
  return m.prefixLength + (m.pack ? m.pack(a, command + m.prefixLength) : 0);
}

// Name, index, then the row's values. reply is null when nothing was
// exchanged (a model code outside -1..10): the state readers then print the
// state as the caller passed it, as the other readers print their untouched
// outputs. Numbers print as signed 32-bit values on every system, so a value
// of 2^31 or more prints negative (3000000000 as -1294967296): log readers
// rely on it.
void writeResult(const PulseMember& m, int deviceIndex, const PulseArgs& a,
                 const std::uint8_t* reply) {
  if (!logEnabled(LOG_RESULT)) return;
  char line[kLogLineSize];
  int n = std::snprintf(line, sizeof line, "%s:%d", m.name, deviceIndex);
  for (const ResultValue& v : m.values) {
    if (v.source == Source::kNone || n < 0 || n >= static_cast<int>(sizeof line)) break;
    std::int32_t value = 0;
    switch (v.source) {
      case Source::kNone: break;
      case Source::kArg: value = a.in[v.index]; break;
      case Source::kOut: value = *a.out[v.index]; break;
      case Source::kReplyByte1: value = reply ? reply[1] : *a.out[0]; break;
    }
    const char* text = nullptr;
    switch (v.style) {
      case Style::kNumber: break;
      case Style::kEdge: text = value ? "DOWN" : "UP"; break;
      case Style::kEnable: text = value ? "ENABLE" : "DISABLE"; break;
      case Style::kEnalbe: text = value ? "ENALBE" : "DISABLE"; break;
    }
    const std::size_t room = sizeof line - static_cast<std::size_t>(n);
    n += text ? std::snprintf(line + n, room, ":%s", text)
              : std::snprintf(line + n, room, ":%d", static_cast<int>(value));
  }
  writeLog(line, LOG_RESULT);
}

// A model code outside -1..10 is not refused: after the own checks the
// member sends nothing, and readers leave their outputs as passed.
int readPulse(Member which, int deviceIndex, PulseArgs a) {
  const PulseMember& m = kMembers[which];
  enterCall(m.name);
  if (!checkConnectedUnit(deviceIndex)) return 0;
  for (int i = 0; i < m.outputs; ++i) {
    if (!requireOutput(a.out[i])) return 0;
  }
  const DeviceRecord& r = slot(deviceIndex);
  if (!ownChecksPass(m, r, a)) return 0;
  std::uint8_t reply[kMaxExchange] = {};
  const std::uint8_t* received = nullptr;
  if (isKnownModel(r.model)) {
    if (!m.models.has(r.model)) return failWith(kNotPossible, 0);
    std::uint8_t command[kMaxCommand];
    const int length = buildCommand(m, a, command);
    if (!getPICparameter2(deviceIndex, command, length, reply, m.replyLength)) return 0;
    m.decode(reply, a);
    received = reply;
  }
  writeResult(m, deviceIndex, a, received);
  return 1;
}

// The pulse-mode switches read the state first and send nothing when the
// unit is already there. A failed state read ends the call with its error;
// a state read that exchanged nothing (a model code outside -1..10) leaves
// the decision to that model's rule below.
int writePulse(Member which, int deviceIndex, PulseArgs a) {
  const PulseMember& m = kMembers[which];
  enterCall(m.name);
  if (!checkConnectedUnit(deviceIndex)) return 0;
  const DeviceRecord& r = slot(deviceIndex);
  if (m.doneWhenState >= 0) {
    int state = -1;
    if (!QuorvexPulseModeGetState(deviceIndex, &state)) return 0;
    if (isKnownModel(r.model) && state == m.doneWhenState) return 1;
  }
  if (!ownChecksPass(m, r, a)) return 0;
  if (isKnownModel(r.model)) {
    if (!m.models.has(r.model)) return failWith(kNotPossible, 0);
    std::uint8_t command[kMaxCommand];
    const int length = buildCommand(m, a, command);
    if (!setPICparameter2(deviceIndex, command, length)) return 0;
  }
  writeResult(m, deviceIndex, a, nullptr);
  return 1;
}

PulseArgs args(std::int32_t a0 = 0, std::int32_t a1 = 0, std::int32_t a2 = 0,
               std::int32_t a3 = 0) {
  return PulseArgs{{a0, a1, a2, a3}, {}};
}
PulseArgs outs(std::int32_t* o0, std::int32_t* o1 = nullptr, std::int32_t* o2 = nullptr,
               std::int32_t* o3 = nullptr, std::int32_t a0 = 0) {
  return PulseArgs{{a0, 0, 0, 0}, {o0, o1, o2, o3}};
}

}  // namespace
}  // namespace qvx

using namespace qvx;

extern "C" {

int QUORVEX_CALL QuorvexPulseModeOn(int deviceIndex) { return writePulse(kOn, deviceIndex, args()); }
int QUORVEX_CALL QuorvexPulseModeOff(int deviceIndex) {
  return writePulse(kOff, deviceIndex, args());
}
int QUORVEX_CALL QuorvexPulseModeGetState(int deviceIndex, int* state) {
  return readPulse(kGetState, deviceIndex, outs(state));
}
int QUORVEX_CALL QuorvexPulseModeGetCount(int deviceIndex, int* count) {
  return readPulse(kGetCount, deviceIndex, outs(count));
}
int QUORVEX_CALL QuorvexPulseModeGetCount2(int deviceIndex, int channel, int* count) {
  return readPulse(kGetCount2, deviceIndex, outs(count, nullptr, nullptr, nullptr, channel));
}
int QUORVEX_CALL QuorvexPulseModeSetConfig(int deviceIndex, int channel, int edge, int mode,
                                           int detectTime) {
  return writePulse(kSetConfig, deviceIndex, args(channel, edge, mode, detectTime));
}
int QUORVEX_CALL QuorvexPulseModeGetConfig(int deviceIndex, int* channel, int* edge, int* mode,
                                           int* detectTime) {
  return readPulse(kGetConfig, deviceIndex, outs(channel, edge, mode, detectTime));
}
int QUORVEX_CALL QuorvexPulseModeSetConfig2(int deviceIndex, int mode, int detectTime) {
  return writePulse(kSetConfig2, deviceIndex, args(mode, detectTime));
}
int QUORVEX_CALL QuorvexPulseModeGetConfig2(int deviceIndex, int* mode, int* detectTime) {
  return readPulse(kGetConfig2, deviceIndex, outs(mode, detectTime));
}
int QUORVEX_CALL QuorvexPulseModeSetConfigChannel(int deviceIndex, int channel, int enable,
                                                  int edge) {
  return writePulse(kSetConfigChannel, deviceIndex, args(channel, enable, edge));
}
int QUORVEX_CALL QuorvexPulseModeGetConfigChannel(int deviceIndex, int channel, int* enable,
                                                  int* edge) {
  return readPulse(kGetConfigChannel, deviceIndex, outs(enable, edge, nullptr, nullptr, channel));
}
int QUORVEX_CALL QuorvexPulseModeSetAlart(int deviceIndex, int channel, int alertMode,
                                          unsigned int alertValue) {
  return writePulse(kSetAlart, deviceIndex,
                    args(channel, alertMode, static_cast<std::int32_t>(alertValue)));
}
int QUORVEX_CALL QuorvexPulseModeGetAlart(int deviceIndex, int* channel, int* alertMode,
                                          unsigned int* alertValue) {
  // The unsigned value is written through its signed counterpart.
  return readPulse(kGetAlart, deviceIndex,
                   outs(channel, alertMode, reinterpret_cast<std::int32_t*>(alertValue)));
}
int QUORVEX_CALL QuorvexPulseModeContinuesOn(int deviceIndex) {
  return writePulse(kContinuesOn, deviceIndex, args());
}
int QUORVEX_CALL QuorvexPulseModeContinuesOff(int deviceIndex) {
  return writePulse(kContinuesOff, deviceIndex, args());
}
int QUORVEX_CALL QuorvexPulseModeContinuesGetState(int deviceIndex, int* state) {
  return readPulse(kContinuesGetState, deviceIndex, outs(state));
}

}  // extern "C"
