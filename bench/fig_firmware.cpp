// Figure 7: a 16 KiB firmware image (8192 two-byte steps) through
// QuorvexPicFirmwareUpdate, against the same loader dialogue made raw: the
// drain's 1 ms wait before every send, the same sends, the same receives,
// with TCP_NODELAY for the dialogue as the library sets it.
#include <vector>

#include "Quorvex.h"
#include "figures.h"

namespace bench {
namespace {

constexpr int kImageBytes = 16 * 1024;
constexpr int kSteps = kImageBytes / 2;

// The raw dialogue; each send is preceded by the 1 ms readiness wait that
// the library's drain makes.
bool rawSend(os::Handle h, const unsigned char* data, int length) {
  os::waitReadable(h, 0, 1000);
  return os::sendBytes(h, data, length) == length;
}

bool rawReceive(os::Handle h, int size) {
  unsigned char answer[4];
  return os::receiveBytes(h, answer, size) > 0;
}

bool rawDialogue(os::Handle h, const unsigned char* image, int steps) {
  static const unsigned char kGreeting[4] = {'@', 'V', 'O', 'R'};
  static const unsigned char kCompletion[1] = {'C'};
  const unsigned char size[3] = {'S', static_cast<unsigned char>(steps & 0xFF),
                                 static_cast<unsigned char>(steps >> 8)};
  if (!rawSend(h, kGreeting, 4) || !rawReceive(h, 4)) return false;
  if (!rawSend(h, size, 3)) return false;
  for (int i = 0; i < steps; ++i) {
    if (!rawSend(h, image + 2 * i, 2)) return false;
    if (i % 4 == 0 && !rawReceive(h, 4)) return false;
  }
  if (!rawReceive(h, 2)) return false;
  return rawSend(h, kCompletion, 1) && rawReceive(h, 1);
}

// As the library does for the dialogue: small sends leave at once, not
// after the unit acknowledges the previous one (Nagle).
bool rawUpload(os::Handle h, const unsigned char* image, int steps) {
  os::setNoDelay(h, true);
  const bool ok = rawDialogue(h, image, steps);
  os::setNoDelay(h, false);
  return ok;
}

}  // namespace

void figureFirmware(SingleUnit& u) {
  std::vector<unsigned char> image(kImageBytes);
  for (int i = 0; i < kImageBytes; ++i) image[i] = static_cast<unsigned char>(i * 7 + 3);
  const int runs = reps(2) > 1 ? 2 : 1;
  Samples lib(static_cast<std::size_t>(runs)), raw(static_cast<std::size_t>(runs));
  int libOk = 0, rawOk = 0;
  for (int r = 0; r < runs; ++r) {
    double t0 = nowUs();
    libOk += QuorvexPicFirmwareUpdate(u.device, 0, image.data(), kSteps);
    lib.add(nowUs() - t0);
    t0 = nowUs();
    rawOk += rawUpload(u.floor.raw, image.data(), kSteps);
    raw.add(nowUs() - t0);
  }
  rowRatio("7", "16 KiB upload (8192 steps) vs raw dialogue", lib.median(), raw.median(), 1.05,
           "<= 1.05 x raw dialogue");
  const double stepsFloor = kSteps * u.waitUs;
  // The rest above this floor is the unit's: 2048 acknowledgement round trips
  // and its closing answer.
  row("7", "16 KiB upload vs steps x 1 ms wait", formatUs(lib.median()), formatUs(stepsFloor),
      formatRatio(lib.median() / stepsFloor), "(acks and closing answer above it)", "-");
  info("fig7 %d runs: library succeeded %d, raw %d; per step: library %s, raw %s, wait %s", runs,
       libOk, rawOk, formatUs(lib.median() / kSteps).c_str(),
       formatUs(raw.median() / kSteps).c_str(), formatUs(u.waitUs).c_str());
}

}  // namespace bench
