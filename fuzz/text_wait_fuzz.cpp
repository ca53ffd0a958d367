// Fuzz target for the console text wait (TextWait): a stream of console
// bursts against one awaited text. The outcome and the moment it is reached
// are compared with a model that looks at whole bursts: a burst is the bytes
// up to a zero byte or a failed receive; at most 255 bytes are held, so a
// longer burst is searched in windows of 255 bytes that overlap by the
// text's length less one (a text is never lost at a cut); each window and
// each burst counts once towards the limit of 250; an empty burst ends the
// wait.
//
// Input: byte 0 picks the text (0-2: the console's own texts, else a text of
// the input's own of 1..256 bytes that follows it). Then a stream of tokens:
// 0x00 ends a burst, 0x01 n v stands for the byte v (n + 1) * 16 times (v 0:
// that many burst ends), any other byte is itself. Two burst ends follow the
// input, as when the console falls silent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "transport/sockets.h"

namespace {

using qvx::TextWait;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr const char* kConsoleTexts[] = {"Press Enter to go into Setup Mode", "Your choice",
                                         "Parameters stored ..."};

struct Outcome {
  TextWait::Step step;
  std::size_t event;  // index of the event at which it was decided
};

// Events: a byte value 1..255, or 0 for the end of a burst.
Outcome model(const std::string& text, const std::vector<std::uint8_t>& events) {
  const std::size_t keep = text.size() - 1 < 254 ? text.size() - 1 : 254;
  int counted = 0;
  std::size_t i = 0;
  while (i < events.size()) {
    const std::size_t first = i;
    std::string burst;
    while (i < events.size() && events[i] != 0) burst += static_cast<char>(events[i++]);
    const std::size_t end = i;  // the burst's end event
    ++i;
    if (burst.empty()) return {TextWait::kGiveUp, end};
    std::size_t start = 0;
    bool cut = false;
    for (;;) {
      if (burst.size() - start >= static_cast<std::size_t>(TextWait::kCapacity)) {
        // A full window is searched at its last byte; the bytes of a burst
        // are consecutive events.
        const std::size_t last = first + start + TextWait::kCapacity - 1;
        if (burst.substr(start, TextWait::kCapacity).find(text) != std::string::npos) {
          return {TextWait::kFound, last};
        }
        if (++counted >= TextWait::kMaxBursts) return {TextWait::kGiveUp, last};
        start += TextWait::kCapacity - keep;
        cut = true;
        continue;
      }
      // The rest of the burst; after a cut the kept bytes were searched
      // already, so a burst that ended right at a cut adds nothing.
      const bool fresh = cut ? burst.size() > start + keep : true;
      if (fresh) {
        if (burst.substr(start).find(text) != std::string::npos) return {TextWait::kFound, end};
        if (++counted >= TextWait::kMaxBursts) return {TextWait::kGiveUp, end};
      }
      break;
    }
  }
  check(false);  // the two final ends always decide
  return {TextWait::kContinue, 0};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t at = 1;
  std::string text;
  if (data[0] < 3) {
    text = kConsoleTexts[data[0]];
  } else {
    if (size < 2) return 0;
    const std::size_t length = static_cast<std::size_t>(data[1]) + 1;
    at = 2;
    if (size < at + length) return 0;
    for (std::size_t k = 0; k < length; ++k) {
      const std::uint8_t c = data[at + k];
      text += static_cast<char>(c > 1 ? c : c + 2);  // the text holds no 0 or 1
    }
    at += length;
  }

  std::vector<std::uint8_t> events;
  while (at < size) {
    const std::uint8_t t = data[at++];
    if (t == 0x01) {
      if (at + 2 > size) break;
      const std::size_t n = (static_cast<std::size_t>(data[at]) + 1) * 16;
      events.insert(events.end(), n, data[at + 1]);
      at += 2;
    } else {
      events.push_back(t);
    }
  }
  events.push_back(0);
  events.push_back(0);

  // The text lives on the heap at its exact size, so that a read past its
  // end shows.
  std::vector<char> heapText(text.begin(), text.end());
  heapText.push_back('\0');
  TextWait wait(heapText.data());
  Outcome got{TextWait::kContinue, 0};
  for (std::size_t e = 0; e < events.size(); ++e) {
    const TextWait::Step step = events[e] ? wait.onByte(events[e]) : wait.onBurstEnd();
    if (step != TextWait::kContinue) {
      got = {step, e};
      break;
    }
  }
  const Outcome want = model(text, events);
  check(got.step == want.step);
  check(got.event == want.event);
  return 0;
}
