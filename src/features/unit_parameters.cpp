// Unit timing and mail parameters: twelve exports, one row each, over the
// two-byte parameter exchange. A setter writes [register, value] and expects
// both bytes back; a getter reads [0x90, selector] and takes its part of the
// byte. Disconnection and notice time share register 0x91: each setter writes
// the whole byte, each getter extracts its own nibble.
#include "Quorvex.h"
#include "core/frame.h"
#include "features/model_set.h"
#include "unit/command_channel.h"

namespace qvx {
namespace {

constexpr ModelSet kSetP{0, 5, 6};
constexpr ModelSet kSetQ{0, 5, 6, 7, 8, 9, 10};

constexpr std::uint8_t kReadCommand = 0x90;

// What a setter accepts and sends: the checked value (its low 8 bits only
// when lowByteOnly) must lie in min..max, and the byte sent is
// value * scale + offset. Negative arguments are refused wherever the whole
// argument is checked.
struct SetRule {
  bool lowByteOnly;
  int min;
  int max;
  int scale;
  int offset;
};

// What a getter takes from the byte read: (byte >> shift) & mask.
struct GetRule {
  int selector;
  int shift;
  int mask;
};

struct ParameterMember {
  const char* name;
  ModelSet models;
  std::uint8_t command;  // the register written, or kReadCommand
  SetRule set;
  GetRule get;
};

enum Member {
  kSetDisconnectionTime,
  kGetDisconnectionTime,
  kSetNoticeTime,
  kGetNoticeTime,
  kSetResendWaitTime,
  kGetResendWaitTime,
  kSetDiDetectTime,
  kGetDiDetectTime,
  kSetDiMailLogic,
  kGetDiMailLogic,
  kSetDiMailEnable,
  kGetDiMailEnable,
};

constexpr ParameterMember kMembers[] = {
    {"QuorvexSetDisconnectionTime", kSetP, 0x91, {false, 0, 15, 1, 0}, {}},
    {"QuorvexGetDisconnectionTime", kSetP, kReadCommand, {}, {0, 0, 0x0F}},
    {"QuorvexSetNoticeTime", kSetQ, 0x91, {false, 0, 4, 16, 15}, {}},
    {"QuorvexGetNoticeTime", kSetQ, kReadCommand, {}, {0, 4, 0x0F}},
    {"QuorvexSetResendWaitTime", kSetP, 0x92, {false, 1, 15, 1, 0}, {}},
    {"QuorvexGetResendWaitTime", kSetP, kReadCommand, {}, {1, 0, 0xFF}},
    {"QuorvexSetDiDetectTime", kSetQ, 0x93, {false, 4, 20, 1, 0}, {}},
    {"QuorvexGetDiDetectTime", kSetQ, kReadCommand, {}, {2, 0, 0xFF}},
    {"QuorvexSetDiMailLogic", kSetP, 0x94, {true, 0, 31, 1, 0}, {}},
    {"QuorvexGetDiMailLogic", kSetP, kReadCommand, {}, {3, 0, 0xFF}},
    {"QuorvexSetDiMailEnable", kSetP, 0x95, {true, 0, 31, 1, 0}, {}},
    {"QuorvexGetDiMailEnable", kSetP, kReadCommand, {}, {4, 0, 0xFF}},
};
static_assert(sizeof kMembers / sizeof kMembers[0] == kGetDiMailEnable + 1, "one row per member");

// A model code outside -1..10 is not refused: the member then sends nothing
// and checks no value.
int setParameter(Member which, int deviceIndex, int value) {
  const ParameterMember& m = kMembers[which];
  enterCall(m.name);
  if (!checkConnectedUnit(deviceIndex)) return 0;
  const int model = slot(deviceIndex).model;
  if (isKnownModel(model)) {
    if (!m.models.has(model)) return failWith(kNotPossible, 0);
    const int checked = m.set.lowByteOnly ? (value & 0xFF) : value;
    if (checked < m.set.min || checked > m.set.max) return failWith(kNotPossible, 0);
    if (!setPICparameter(deviceIndex, m.command, checked * m.set.scale + m.set.offset)) return 0;
  }
  // The value as passed (256 for a mail logic sent as 0x00): log readers
  // rely on it.
  logf(LOG_RESULT, "%s:%d:%d", m.name, deviceIndex, value);
  return 1;
}

int getParameter(Member which, int deviceIndex, int* result) {
  const ParameterMember& m = kMembers[which];
  enterCall(m.name);
  preset(result);
  if (!checkConnectedUnit(deviceIndex) || !requireOutput(result)) return 0;
  const int model = slot(deviceIndex).model;
  if (isKnownModel(model)) {
    if (!m.models.has(model)) return failWith(kNotPossible, 0);
    int byte = 0;
    if (!getPICparameter(deviceIndex, m.command, m.get.selector, &byte)) return 0;
    *result = (byte >> m.get.shift) & m.get.mask;
  }
  logf(LOG_RESULT, "%s:%d:%d", m.name, deviceIndex, *result);
  return 1;
}

}  // namespace
}  // namespace qvx

using namespace qvx;

extern "C" {

int QUORVEX_CALL QuorvexSetDisconnectionTime(int deviceIndex, int time) {
  return setParameter(kSetDisconnectionTime, deviceIndex, time);
}
int QUORVEX_CALL QuorvexGetDisconnectionTime(int deviceIndex, int* time) {
  return getParameter(kGetDisconnectionTime, deviceIndex, time);
}
int QUORVEX_CALL QuorvexSetNoticeTime(int deviceIndex, int time) {
  return setParameter(kSetNoticeTime, deviceIndex, time);
}
int QUORVEX_CALL QuorvexGetNoticeTime(int deviceIndex, int* time) {
  return getParameter(kGetNoticeTime, deviceIndex, time);
}
int QUORVEX_CALL QuorvexSetResendWaitTime(int deviceIndex, int time) {
  return setParameter(kSetResendWaitTime, deviceIndex, time);
}
int QUORVEX_CALL QuorvexGetResendWaitTime(int deviceIndex, int* time) {
  return getParameter(kGetResendWaitTime, deviceIndex, time);
}
int QUORVEX_CALL QuorvexSetDiDetectTime(int deviceIndex, int time) {
  return setParameter(kSetDiDetectTime, deviceIndex, time);
}
int QUORVEX_CALL QuorvexGetDiDetectTime(int deviceIndex, int* time) {
  return getParameter(kGetDiDetectTime, deviceIndex, time);
}
int QUORVEX_CALL QuorvexSetDiMailLogic(int deviceIndex, int logic) {
  return setParameter(kSetDiMailLogic, deviceIndex, logic);
}
int QUORVEX_CALL QuorvexGetDiMailLogic(int deviceIndex, int* logic) {
  return getParameter(kGetDiMailLogic, deviceIndex, logic);
}
int QUORVEX_CALL QuorvexSetDiMailEnable(int deviceIndex, int enable) {
  return setParameter(kSetDiMailEnable, deviceIndex, enable);
}
int QUORVEX_CALL QuorvexGetDiMailEnable(int deviceIndex, int* enable) {
  return getParameter(kGetDiMailEnable, deviceIndex, enable);
}

}  // extern "C"
