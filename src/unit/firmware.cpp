// QuorvexPicFirmwareUpdate, QuorvexPicFirmwareUpdateIntelHex and the
// progress extension QuorvexSetFirmwareProgress.
//
// Every byte of the loader dialogue goes through the pass-through exports, so
// their checks, their lastError and their trace lines apply to each step.
#include <cstdint>
#include <mutex>

#include "Quorvex.h"
#include "core/frame.h"
#include "core/pause.h"
#include "platform/net.h"
#include "platform/system.h"
#include "unit/identity.h"
#include "unit/intel_hex.h"

using namespace qvx;

namespace {

constexpr int kMaxSteps = 65535;    // what the size command can carry
constexpr int kAckEvery = 4;        // steps 0, 4, 8, ... are acknowledged
constexpr int kBlockPauseMs = 100;  // after every Intel HEX block but the last

// The callback and its context, set by QuorvexSetFirmwareProgress and kept
// until replaced. Uploads on other threads read them while a caller may set
// them: the lock makes each read see one pair that was set together.
struct ProgressPair {
  QuorvexFirmwareProgress callback;
  void* context;
};
std::mutex gProgressLock;
ProgressPair gProgress{nullptr, nullptr};

ProgressPair progressPair() {
  const std::lock_guard<std::mutex> lock(gProgressLock);
  return gProgress;
}

// Where a dialogue's steps fall in the whole upload: a raw update is its own
// whole, an Intel HEX block counts on from the blocks before it.
struct ProgressSpan {
  int base;
  int total;
};

// The callback runs outside the lock, so that it may set another one.
void report(const ProgressSpan& span, int done) {
  const ProgressPair p = progressPair();
  if (p.callback) p.callback(span.base + done, span.total, p.context);
}

bool send(int deviceIndex, const unsigned char* bytes, int length) {
  return QuorvexSendSerialData(deviceIndex, bytes, length) != 0;
}

// One receive of up to `size` bytes; the answer's content is not looked at.
bool receive(int deviceIndex, int size) {
  unsigned char answer[4];
  return QuorvexReceiveSerialData(deviceIndex, answer, size) != 0;
}

// Sends the tunnel's small writes at once while a dialogue runs. Without
// it, each unacknowledged step waits for the unit's delayed TCP
// acknowledgement (about 10 ms on Linux, up to 200 ms on Windows), which
// would make a 64 KiB image take minutes instead of tens of seconds.
class NoDelayScope {
 public:
  explicit NoDelayScope(int deviceIndex) : socket_(slot(deviceIndex).dataSocket) {
    net::setNoDelay(socket_, 1);
  }
  ~NoDelayScope() { net::setNoDelay(socket_, 0); }
  NoDelayScope(const NoDelayScope&) = delete;
  NoDelayScope& operator=(const NoDelayScope&) = delete;

 private:
  net::Socket socket_;
};

// Greeting, size, data steps with their acknowledgements, closing answer,
// completion, last answer. Any failed send or receive ends it; lastError is
// what the pass-through export left.
bool runDialogue(int deviceIndex, const std::uint8_t* data, int steps, const ProgressSpan& span) {
  static constexpr unsigned char kGreeting[4] = {'@', 'V', 'O', 'R'};
  static constexpr unsigned char kCompletion[1] = {'C'};
  const unsigned char size[3] = {'S', static_cast<unsigned char>(steps & 0xFF),
                                 static_cast<unsigned char>((steps >> 8) & 0xFF)};
  const NoDelayScope noDelay(deviceIndex);
  report(span, 0);
  if (!send(deviceIndex, kGreeting, 4) || !receive(deviceIndex, 4)) return false;
  if (!send(deviceIndex, size, 3)) return false;
  for (int i = 0; i < steps; ++i) {
    if (!send(deviceIndex, data + 2 * i, 2)) return false;
    if (i % kAckEvery == 0 && !receive(deviceIndex, 4)) return false;
    report(span, i + 1);
  }
  if (!receive(deviceIndex, 2)) return false;
  if (!send(deviceIndex, kCompletion, 1) || !receive(deviceIndex, 1)) return false;
  report(span, steps);
  return true;
}

// The export's whole frame, with the block's place in the upload.
int updateFirmware(int deviceIndex, int startAddress, const std::uint8_t* data, int count,
                   const ProgressSpan& span) {
  enterCall("QuorvexPicFirmwareUpdate");
  if (!checkConnectedUnit(deviceIndex)) return 0;
  const int model = slot(deviceIndex).model;
  const FirmwareSupport support =
      isKnownModel(model) ? modelInfo(model).firmware : FirmwareSupport::kSkipped;
  if (support == FirmwareSupport::kRefused) return failWith(kNotPossible, 0);
  if (support == FirmwareSupport::kPerformed) {
    // Only a dialogue that would run needs a count the size command can
    // carry and data to send; skipped models succeed whatever they are.
    if (count > kMaxSteps || (count > 0 && data == nullptr)) return failWith(kNotPossible, 0);
    if (!runDialogue(deviceIndex, data, count > 0 ? count : 0, span)) return 0;
  }
  logf(LOG_RESULT, "QuorvexPicFirmwareUpdate:%d:%d", deviceIndex, startAddress);
  return 1;
}

// Steps of a block: two bytes each, an odd last byte padded.
int stepsOf(int length) { return (length + 1) / 2; }

// Pre-pass sink: adds up the steps of every block the text would send.
class StepCounter final : public HexBlockSink {
 public:
  void block(int, std::uint8_t*, int length) override { steps += stepsOf(length); }
  void finalBlock(int, std::uint8_t*, int length) override { steps += stepsOf(length); }
  int steps = 0;
};

// Runs the loader dialogue for each block the reader delivers.
class BlockLoader final : public HexBlockSink {
 public:
  BlockLoader(int deviceIndex, int totalSteps) : deviceIndex_(deviceIndex), total_(totalSteps) {}

  // A block's result is not reported; the pause gives the loader time to
  // finish writing it.
  void block(int startAddress, std::uint8_t* data, int length) override {
    load(startAddress, data, length);
    pauseMs(kBlockPauseMs);
  }
  void finalBlock(int startAddress, std::uint8_t* data, int length) override {
    result = load(startAddress, data, length);
  }
  int result = 0;

 private:
  int load(int startAddress, std::uint8_t* data, int length) {
    if (length % 2) data[length] = 0xFF;
    const int steps = stepsOf(length);
    const int r = updateFirmware(deviceIndex_, startAddress, data, steps, {done_, total_});
    done_ += steps;
    return r;
  }
  int deviceIndex_;
  int total_;
  int done_ = 0;
};

}  // namespace

extern "C" {

int QUORVEX_CALL QuorvexPicFirmwareUpdate(int deviceIndex, int startAddress,
                                          const unsigned char* data, int count) {
  return updateFirmware(deviceIndex, startAddress, data, count, {0, count > 0 ? count : 0});
}

int QUORVEX_CALL QuorvexPicFirmwareUpdateIntelHex(int deviceIndex, const char* hexText) {
  enterCall("QuorvexPicFirmwareUpdateIntelHex");
  if (!checkConnectedUnit(deviceIndex)) return 0;
  if (!hexText) return failWith(kNotPossible, 0);
  // With a progress callback, a dry run over the text gives the total: it
  // counts the steps of every block that the real run will send, up to a
  // fault if there is one, without sending anything.
  // The block buffer is the call's own, on its stack, so that uploads to
  // other units on other threads (or from a progress callback) cannot
  // overwrite it, and nothing is allocated.
  std::uint8_t blockBuffer[kBlockCapacity];
  int totalSteps = 0;
  if (progressPair().callback) {
    StepCounter counter;
    parseIntelHex(hexText, blockBuffer, counter);
    totalSteps = counter.steps;
  }
  BlockLoader loader(deviceIndex, totalSteps);
  if (parseIntelHex(hexText, blockBuffer, loader) != HexStatus::kComplete) {
    return failWith(kNotPossible, 0);
  }
  return loader.result;
}

int QUORVEX_CALL QuorvexSetFirmwareProgress(QuorvexFirmwareProgress callback, void* context) {
  enterCallKeepError("QuorvexSetFirmwareProgress");
  {
    const std::lock_guard<std::mutex> lock(gProgressLock);
    gProgress = ProgressPair{callback, callback ? context : nullptr};
  }
  logf(LOG_RESULT, "QuorvexSetFirmwareProgress:%d", callback ? 1 : 0);
  return 1;
}

}  // extern "C"
