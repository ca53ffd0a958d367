/*
 * Gathers contiguous Intel HEX data in the caller's buffer in one forward pass and hands each run
 * to the sink. Cursor guards the end of the text; parseIntelHex stops at the first fault, and
 * blocks delivered before it stay delivered.
 */
#include "unit/intel_hex.h"

namespace qvx {

namespace {

// 'a' is 0x61: low nibble 1, plus 9, gives 10. The cast wraps characters below '0' to large
// values, so they take the 9 too.
int hexDigit(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u & 0x0F) + (static_cast<unsigned char>(u - 0x30) > 9 ? 9 : 0);
}

// Walks the text one digit pair at a time and never steps over the
// terminator: a pair cut by it is reported, not converted.
class Cursor {
 public:
  explicit Cursor(const char* text) : p_(text) {}

  char peek() const { return *p_; }
  void skip() { ++p_; }

  // One pair into *value; false when the text ends before its second digit.
  bool pair(int* value) {
    // The second character is read only if the first is not the terminator.
    if (p_[0] == '\0' || p_[1] == '\0') return false;
    *value = hexPairToByte(p_[0], p_[1]);
    p_ += 2;
    return true;
  }

 private:
  const char* p_;
};

}  // namespace

int hexPairToByte(char high, char low) { return hexDigit(high) * 16 + hexDigit(low); }

HexStatus parseIntelHex(const char* text, std::uint8_t* buffer, HexBlockSink& sink) {
  Cursor in(text);
  bool haveStart = false;
  int blockStart = 0;
  int blockLength = 0;

  for (;;) {
    while (in.peek() == '\r' || in.peek() == '\n') in.skip();
    if (in.peek() == '\0') return HexStatus::kEndOfText;
    if (in.peek() != ':') return HexStatus::kBadStart;
    in.skip();

    int count = 0, addressHigh = 0, addressLow = 0, type = 0;
    if (!in.pair(&count) || !in.pair(&addressHigh) || !in.pair(&addressLow) || !in.pair(&type)) {
      return HexStatus::kCutShort;
    }
    if (type != 0x00 && type != 0x01) return HexStatus::kBadType;
    const int address = addressHigh * 256 + addressLow;

    if (!haveStart) {
      haveStart = true;
      blockStart = address;
    }
    // The end-of-file record takes this test too: after 16 bytes from 0x0100, address 0x0110
    // continues the block, while 0x0000 sends them to block and leaves finalBlock an empty one.
    if (blockStart + blockLength != address) {
      sink.block(blockStart, buffer, blockLength);
      blockStart = address;
      blockLength = 0;
    }
    // Tested before copying, so the writes below stay inside the buffer; characters that are not
    // hex digits can make count as large as 408.
    if (count > kBlockCapacity - blockLength) return HexStatus::kTooLong;

    int sum = count + addressHigh + addressLow + type;
    for (int i = 0; i < count; ++i) {
      int value = 0;
      if (!in.pair(&value)) return HexStatus::kCutShort;
      buffer[blockLength++] = static_cast<std::uint8_t>(value);
      sum += value;
    }
    int checksum = 0;
    if (!in.pair(&checksum)) return HexStatus::kCutShort;
    // The record :00000001FF sums to 1 + 255 = 256, whose low byte is 0.
    if (((sum + checksum) & 0xFF) != 0) return HexStatus::kBadChecksum;

    if (type == 0x01) {
      sink.finalBlock(blockStart, buffer, blockLength);
      return HexStatus::kComplete;
    }
  }
}

const char* hexStatusName(HexStatus status) {
  switch (status) {
    case HexStatus::kComplete: return "complete";
    case HexStatus::kBadStart: return "bad record start";
    case HexStatus::kEndOfText: return "no end-of-file record";
    case HexStatus::kCutShort: return "record cut short";
    case HexStatus::kBadType: return "record type not supported";
    case HexStatus::kTooLong: return "block too long";
    case HexStatus::kBadChecksum: return "bad checksum";
  }
  return "?";
}

}  // namespace qvx
