// Automatic output switching: six exports, one row each. Each sends one short
// command through the pass-through exports and reads the unit's two-byte
// answer without checking it. The switching time travels as an index into a
// fixed table of 33 times, in both directions.
#include "Quorvex.h"
#include "core/frame.h"
#include "features/model_set.h"
#include "unit/digital_io.h"

namespace qvx {
namespace {

constexpr int kSwitchingTimeCount = 33;
constexpr std::int32_t kSwitchingTimes[kSwitchingTimeCount] = {
    100,  200,  300,  400,  500,  600,  700,  800,  900,   1000,  1100,
    1200, 1300, 1400, 1500, 1600, 1700, 1800, 1900, 2000,  3000,  4000,
    5000, 6000, 7000, 8000, 9000, 10000, 11000, 12000, 13000, 14000, 15000,
};

// Accepted always, or only on a unit of generation 3; every other known code
// is refused.
constexpr ModelSet kAlways{3, 4};
constexpr ModelSet kOnGenerationQ{0, 1, 6};

bool modelAccepted(const DeviceRecord& r) {
  return kAlways.has(r.model) || (r.generation == kGenerationQ && kOnGenerationQ.has(r.model));
}

// The requested time rounded up to the next table entry; false above 15000.
bool timeToIndex(int time, std::uint8_t* index) {
  for (int i = 0; i < kSwitchingTimeCount; ++i) {
    if (kSwitchingTimes[i] >= time) {
      *index = static_cast<std::uint8_t>(i);
      return true;
    }
  }
  return false;
}

struct SwitchingMember {
  const char* name;
  std::uint8_t command;
  // Setters: the byte sent after the command; false when the argument has
  // no byte.
  bool (*encode)(int argument, std::uint8_t* value);
  // Getters: the result from reply byte 1; false when the byte means nothing.
  bool (*decode)(std::uint8_t byte, int* result);
};

enum Member {
  kSetActive,
  kGetActive,
  kSetTime,
  kGetTime,
  kSetPio,
  kGetPio,
};

// The whole byte, not masked (0xFF gives 255): callers rely on it.
bool wholeByte(std::uint8_t byte, int* result) {
  *result = byte;
  return true;
}

constexpr SwitchingMember kMembers[] = {
    {"QuorvexSetAutoSwitchingActive", 0xF1,
     [](int active, std::uint8_t* v) {
       *v = active != 0 ? 1 : 0;
       return true;
     },
     nullptr},
    {"QuorvexGetAutoSwitchingActive", 0xE1, nullptr, wholeByte},
    {"QuorvexSetAutoSwitchingTime", 0xF2, timeToIndex, nullptr},
    {"QuorvexGetAutoSwitchingTime", 0xE2, nullptr,
     // An index beyond the table is an invalid reply.
     [](std::uint8_t index, int* time) {
       if (index >= kSwitchingTimeCount) return false;
       *time = kSwitchingTimes[index];
       return true;
     }},
    {"QuorvexSetAutoSwitchingPio", 0xF3,
     [](int mask, std::uint8_t* v) {
       *v = static_cast<std::uint8_t>(mask & 0x1F);
       return true;
     },
     nullptr},
    {"QuorvexGetAutoSwitchingPio", 0xE3, nullptr, wholeByte},
};
static_assert(sizeof kMembers / sizeof kMembers[0] == kGetPio + 1, "one row per member");

// The argument is encoded before the entry check: a time without a table
// entry is refused with 6 even on a library that is not initialised (the
// other encodings cannot fail). A model code outside -1..10 sends nothing.
int setSwitching(Member which, int deviceIndex, int argument) {
  const SwitchingMember& m = kMembers[which];
  enterCall(m.name);
  std::uint8_t value = 0;
  if (!m.encode(argument, &value)) return failWith(kNotPossible, 0);
  if (!checkConnectedUnit(deviceIndex)) return 0;
  const DeviceRecord& r = slot(deviceIndex);
  if (isKnownModel(r.model)) {
    if (!modelAccepted(r)) return failWith(kNotPossible, 0);
    const std::uint8_t command[2] = {m.command, value};
    std::uint8_t reply[2] = {};
    if (!serialExchange(deviceIndex, command, 2, reply, false)) return 0;
  }
  // The argument as passed (5 for an active flag sent as 1, 63 for a mask
  // sent as 0x1F): log readers rely on it.
  logf(LOG_RESULT, "%s:%d:%d", m.name, deviceIndex, argument);
  return 1;
}

// The first reply byte is never compared with the command (callers rely on
// units whose answers differ there); a reply that arrives as one byte is
// completed by one more receive.
int getSwitching(Member which, int deviceIndex, int* result) {
  const SwitchingMember& m = kMembers[which];
  enterCall(m.name);
  preset(result);
  if (!checkConnectedUnit(deviceIndex) || !requireOutput(result)) return 0;
  const DeviceRecord& r = slot(deviceIndex);
  if (isKnownModel(r.model)) {
    if (!modelAccepted(r)) return failWith(kNotPossible, 0);
    const std::uint8_t command[1] = {m.command};
    std::uint8_t reply[2] = {};
    if (!serialExchange(deviceIndex, command, 1, reply, true)) return 0;
    if (!m.decode(reply[1], result)) return failWith(kBadReply, 0);
  }
  logf(LOG_RESULT, "%s:%d:%d", m.name, deviceIndex, *result);
  return 1;
}

}  // namespace
}  // namespace qvx

using namespace qvx;

extern "C" {

int QUORVEX_CALL QuorvexSetAutoSwitchingActive(int deviceIndex, int active) {
  return setSwitching(kSetActive, deviceIndex, active);
}
int QUORVEX_CALL QuorvexGetAutoSwitchingActive(int deviceIndex, int* active) {
  return getSwitching(kGetActive, deviceIndex, active);
}
int QUORVEX_CALL QuorvexSetAutoSwitchingTime(int deviceIndex, int time) {
  return setSwitching(kSetTime, deviceIndex, time);
}
int QUORVEX_CALL QuorvexGetAutoSwitchingTime(int deviceIndex, int* time) {
  return getSwitching(kGetTime, deviceIndex, time);
}
int QUORVEX_CALL QuorvexSetAutoSwitchingPio(int deviceIndex, int mask) {
  return setSwitching(kSetPio, deviceIndex, mask);
}
int QUORVEX_CALL QuorvexGetAutoSwitchingPio(int deviceIndex, int* mask) {
  return getSwitching(kGetPio, deviceIndex, mask);
}

}  // extern "C"
