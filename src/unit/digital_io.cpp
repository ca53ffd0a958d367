// Digital inputs and outputs: six exports over one routing table that says,
// per model code and generation, where a unit's channels live (the
// microcontroller's lines, its input-bits query, or the module's pins) and
// how many there are.
#include "unit/digital_io.h"

#include "Quorvex.h"
#include "core/frame.h"
#include "module/pins.h"
#include "unit/command_channel.h"
#include "unit/identity.h"

namespace qvx {

int serialExchange(int deviceIndex, const std::uint8_t* command, int length,
                   std::uint8_t reply[2], bool completeReply) {
  if (QuorvexSendSerialData(deviceIndex, command, length) <= 0) return 0;
  const int received = QuorvexReceiveSerialData(deviceIndex, reply, 2);
  if (received <= 0) return 0;
  if (received == 1 && completeReply && QuorvexReceiveSerialData(deviceIndex, reply + 1, 1) <= 0) {
    return 0;
  }
  return 1;
}

namespace {

enum class InputPath {
  kRefused,
  kMicro,         // getpio: flags 0..4
  kInputBits,     // query 0xEC: bits 0..6 of the second reply byte
  kPinsAndMicro,  // getcp, then getpio: flags 0..4, pin 1 as bit 5, pin 2 as bit 6
};

enum class OutputPath {
  kRefused,
  kMicro,  // getpicpio / setpicpio: outputs 0..4
  kPins,   // getcp / setcp: pins 1..3
};

enum class Generation { kAny, kQ, kOther };

struct IoRoute {
  int model;
  Generation generation;
  InputPath inputs;
  int inputChannels;
  OutputPath outputs;
  int outputChannels;  // also the bits that the all-channel exports carry
};

constexpr IoRoute kRoutes[] = {
    {-1, Generation::kAny, InputPath::kRefused, 0, OutputPath::kRefused, 0},
    {0, Generation::kAny, InputPath::kMicro, 3, OutputPath::kMicro, 5},
    {1, Generation::kQ, InputPath::kMicro, 3, OutputPath::kMicro, 3},
    {1, Generation::kOther, InputPath::kMicro, 3, OutputPath::kPins, 3},
    {2, Generation::kQ, InputPath::kInputBits, 7, OutputPath::kRefused, 0},
    {2, Generation::kOther, InputPath::kPinsAndMicro, 7, OutputPath::kRefused, 0},
    {3, Generation::kAny, InputPath::kRefused, 0, OutputPath::kMicro, 5},
    {4, Generation::kAny, InputPath::kMicro, 3, OutputPath::kMicro, 5},
    {5, Generation::kAny, InputPath::kMicro, 5, OutputPath::kRefused, 0},
    {6, Generation::kAny, InputPath::kMicro, 3, OutputPath::kMicro, 5},
    {7, Generation::kAny, InputPath::kMicro, 2, OutputPath::kMicro, 5},
    {8, Generation::kAny, InputPath::kMicro, 2, OutputPath::kMicro, 5},
    {9, Generation::kAny, InputPath::kMicro, 2, OutputPath::kMicro, 5},
    {10, Generation::kAny, InputPath::kMicro, 2, OutputPath::kMicro, 5},
};

// The function code that module pin 1, 2 or 3 needs to serve as an output.
constexpr int kOutputPinCode[3] = {5, 7, 9};

// nullptr for a model code outside -1..10.
const IoRoute* findRoute(int model, int generation) {
  const bool q = generation == kGenerationQ;
  for (const IoRoute& r : kRoutes) {
    if (r.model != model) continue;
    if (r.generation == Generation::kAny || (r.generation == Generation::kQ) == q) return &r;
  }
  return nullptr;
}

int packFlags(const PioFlags& f) {
  int bits = 0;
  for (int k = 0; k < 5; ++k) bits |= (f.flag[k] != 0 ? 1 : 0) << k;
  return bits;
}

PioFlags unpackFlags(int bits) {
  PioFlags f{};
  for (int k = 0; k < 5; ++k) f.flag[k] = (bits >> k) & 1;
  return f;
}

int lowBits(int count) { return (1 << count) - 1; }

bool readInputs(InputPath path, int deviceIndex, int* bits) {
  int pins = 0;
  if (path == InputPath::kInputBits) {
    static constexpr std::uint8_t kQuery[1] = {0xEC};
    std::uint8_t reply[2] = {};
    if (!serialExchange(deviceIndex, kQuery, 1, reply, true)) return false;
    *bits = reply[1] & 0x7F;
    return true;
  }
  if (path == InputPath::kPinsAndMicro) {
    int cp1 = 0, cp2 = 0, cp3 = 0;
    if (!getcp(deviceIndex, &cp1, &cp2, &cp3)) return false;
    pins = (cp1 ? 0x20 : 0) | (cp2 ? 0x40 : 0);
  }
  PioFlags flags{};
  if (!getpio(deviceIndex, &flags)) return false;
  *bits = packFlags(flags) | pins;
  return true;
}

// Micro: all five outputs as read. Pins: the three pin states.
bool readOutputs(OutputPath path, int deviceIndex, int* bits) {
  if (path == OutputPath::kPins) {
    int cp1 = 0, cp2 = 0, cp3 = 0;
    if (!getcp(deviceIndex, &cp1, &cp2, &cp3)) return false;
    *bits = (cp1 ? 1 : 0) | (cp2 ? 2 : 0) | (cp3 ? 4 : 0);
    return true;
  }
  PioFlags flags{};
  if (!getpicpio(deviceIndex, &flags)) return false;
  *bits = packFlags(flags);
  return true;
}

bool writeOutputs(OutputPath path, int deviceIndex, int bits) {
  if (path == OutputPath::kPins) return setcp(deviceIndex, bits & 1, bits & 2, bits & 4) != 0;
  return setpicpio(deviceIndex, unpackFlags(bits)) != 0;
}

// The steps every one of the six shares up to the dispatch: call line,
// lastError 0, the output preset, the connected-unit check and the output
// pointer. false: the call has failed. *route is null for a model code
// outside -1..10, with which the call succeeds at once.
bool enterIo(const char* name, int deviceIndex, int* out, bool reads, const IoRoute** route) {
  enterCall(name);
  if (reads) preset(out);
  if (!checkConnectedUnit(deviceIndex)) return false;
  if (reads && !requireOutput(out)) return false;
  const DeviceRecord& r = slot(deviceIndex);
  *route = findRoute(r.model, r.generation);
  return true;
}

bool channelIn(int channel, int count) {
  if (channel >= 0 && channel < count) return true;
  return failWith(kNotPossible, false);
}

// Model 1 away from generation 3 drives the module's pins, each only when
// its function code makes it an output.
bool pinServesAsOutput(OutputPath path, int deviceIndex, int channel) {
  if (path != OutputPath::kPins) return true;
  const DeviceRecord& r = slot(deviceIndex);
  const int codes[3] = {r.cpMode1, r.cpMode2, r.cpMode3};
  if (codes[channel] == kOutputPinCode[channel]) return true;
  return failWith(kNotPossible, false);
}

}  // namespace
}  // namespace qvx

using namespace qvx;

extern "C" {

int QUORVEX_CALL QuorvexInPio(int deviceIndex, int channel, int* value) {
  const IoRoute* route = nullptr;
  if (!enterIo("QuorvexInPio", deviceIndex, value, true, &route)) return 0;
  if (route) {
    if (route->inputs == InputPath::kRefused) return failWith(kNotPossible, 0);
    if (!channelIn(channel, route->inputChannels)) return 0;
    int bits = 0;
    if (!readInputs(route->inputs, deviceIndex, &bits)) return 0;
    *value = (bits >> channel) & 1;
  }
  logf(LOG_RESULT, "QuorvexInPio:%d:%d:%d", deviceIndex, channel, *value);
  return 1;
}

int QUORVEX_CALL QuorvexInPioAll(int deviceIndex, int* bits) {
  const IoRoute* route = nullptr;
  if (!enterIo("QuorvexInPioAll", deviceIndex, bits, true, &route)) return 0;
  if (route) {
    if (route->inputs == InputPath::kRefused) return failWith(kNotPossible, 0);
    // All the bits read, also those beyond the channels that QuorvexInPio
    // admits (bits 3 and 4 of model 0): callers rely on it.
    if (!readInputs(route->inputs, deviceIndex, bits)) return 0;
  }
  logf(LOG_RESULT, "QuorvexInPioAll:%d:%d", deviceIndex, *bits);
  return 1;
}

int QUORVEX_CALL QuorvexOutPio(int deviceIndex, int channel, int value) {
  const IoRoute* route = nullptr;
  if (!enterIo("QuorvexOutPio", deviceIndex, nullptr, false, &route)) return 0;
  if (route) {
    if (route->outputs == OutputPath::kRefused) return failWith(kNotPossible, 0);
    if (!channelIn(channel, route->outputChannels) ||
        !pinServesAsOutput(route->outputs, deviceIndex, channel)) {
      return 0;
    }
    // Read, change one channel, write back: the others keep the values read.
    int bits = 0;
    if (!readOutputs(route->outputs, deviceIndex, &bits)) return 0;
    bits = (bits & ~(1 << channel)) | ((value != 0 ? 1 : 0) << channel);
    if (!writeOutputs(route->outputs, deviceIndex, bits)) return 0;
  }
  // The value as passed (5 for a channel switched on): log readers rely on it.
  logf(LOG_RESULT, "QuorvexOutPio:%d:%d:%d", deviceIndex, channel, value);
  return 1;
}

int QUORVEX_CALL QuorvexOutPioAll(int deviceIndex, int bits) {
  const IoRoute* route = nullptr;
  if (!enterIo("QuorvexOutPioAll", deviceIndex, nullptr, false, &route)) return 0;
  if (route) {
    if (route->outputs == OutputPath::kRefused) return failWith(kNotPossible, 0);
    // The read must succeed, although its values are not used.
    int current = 0;
    if (!readOutputs(route->outputs, deviceIndex, &current)) return 0;
    if (!writeOutputs(route->outputs, deviceIndex, bits & lowBits(route->outputChannels))) return 0;
  }
  logf(LOG_RESULT, "QuorvexOutPioAll:%d:%d", deviceIndex, bits);
  return 1;
}

int QUORVEX_CALL QuorvexGetOut(int deviceIndex, int channel, int* value) {
  const IoRoute* route = nullptr;
  if (!enterIo("QuorvexGetOut", deviceIndex, value, true, &route)) return 0;
  if (route) {
    if (route->outputs == OutputPath::kRefused) return failWith(kNotPossible, 0);
    if (!channelIn(channel, route->outputChannels) ||
        !pinServesAsOutput(route->outputs, deviceIndex, channel)) {
      return 0;
    }
    int bits = 0;
    if (!readOutputs(route->outputs, deviceIndex, &bits)) return 0;
    *value = (bits >> channel) & 1;
  }
  logf(LOG_RESULT, "QuorvexGetOut:%d:%d:%d", deviceIndex, channel, *value);
  return 1;
}

int QUORVEX_CALL QuorvexGetOutAll(int deviceIndex, int* bits) {
  const IoRoute* route = nullptr;
  if (!enterIo("QuorvexGetOutAll", deviceIndex, bits, true, &route)) return 0;
  if (route) {
    if (route->outputs == OutputPath::kRefused) return failWith(kNotPossible, 0);
    int all = 0;
    if (!readOutputs(route->outputs, deviceIndex, &all)) return 0;
    *bits = all & lowBits(route->outputChannels);
  }
  logf(LOG_RESULT, "QuorvexGetOutAll:%d:%d", deviceIndex, *bits);
  return 1;
}

}  // extern "C"
