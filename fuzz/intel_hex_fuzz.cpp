// Fuzz target for the Intel HEX reader: any bytes as a zero-terminated text.
// Besides the sanitizers' checks it asserts what the loader relies on: blocks
// lie inside the buffer, no block follows the final one, the final block comes
// exactly when the text is complete, and no more data come out than the text
// can hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "unit/intel_hex.h"

namespace {

// Heap buffers of exact size, so that AddressSanitizer sees any step outside.
std::uint8_t* blockBuffer() {
  static std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[qvx::kBlockCapacity]);
  return buffer.get();
}

void check(bool ok) {
  if (!ok) std::abort();
}

class CheckingSink final : public qvx::HexBlockSink {
 public:
  void block(int start, std::uint8_t* data, int length) override { take(start, data, length); }
  void finalBlock(int start, std::uint8_t* data, int length) override {
    take(start, data, length);
    finals++;
  }
  int finals = 0;
  long long bytes = 0;

 private:
  void take(int start, std::uint8_t* data, int length) {
    check(finals == 0);
    check(data == blockBuffer());
    check(length >= 0 && length <= qvx::kBlockCapacity);
    check(start >= 0);
    // What the loader does with an odd block: pad it in place.
    if (length % 2) data[length] = 0xFF;
    volatile std::uint8_t sum = 0;
    for (int i = 0; i < length; ++i) sum = static_cast<std::uint8_t>(sum + data[i]);
    bytes += length;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<char[]> text(new char[size + 1]);
  std::memcpy(text.get(), data, size);
  text[size] = '\0';

  CheckingSink sink;
  const qvx::HexStatus status = qvx::parseIntelHex(text.get(), blockBuffer(), sink);
  check((status == qvx::HexStatus::kComplete) == (sink.finals == 1));
  // Each data byte takes at least two characters of the text.
  check(sink.bytes * 2 <= static_cast<long long>(size));
  return 0;
}
