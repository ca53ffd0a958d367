// The Intel HEX reader on its own: digit pairs, how a text is cut into
// blocks, and which texts it refuses, each without sending anything.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"
#include "unit/intel_hex.h"

namespace qvx::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One delivery from the parser: start address, a copy of the bytes, and whether it came through
// finalBlock.
struct Block {
  int start;
  Bytes data;
  bool final;
  bool operator==(const Block& o) const {
    return start == o.start && data == o.data && final == o.final;
  }
};
// GoogleTest finds this operator through the namespace of Block and uses it to print a failed
// comparison; without it the raw bytes of the object would be shown.
std::ostream& operator<<(std::ostream& os, const Block& b) {
  return os << (b.final ? "final " : "") << "block at " << b.start << ", " << b.data.size()
            << " bytes";
}

// Keeps the deliveries in the order they came, so that tests can check both their content and how
// far parsing got before a refusal.
class RecordingSink final : public HexBlockSink {
 public:
  void block(int start, std::uint8_t* data, int length) override {
    // The data must be copied: the pointer leads into the caller's buffer, which the parser fills
    // again for the next block.
    blocks.push_back({start, Bytes(data, data + length), false});
  }
  void finalBlock(int start, std::uint8_t* data, int length) override {
    blocks.push_back({start, Bytes(data, data + length), true});
  }
  std::vector<Block> blocks;
};

// Parses a copy of text in a heap buffer of exactly its size plus the
// terminator, so that a read past the terminator shows under
// AddressSanitizer.
struct Parsed {
  HexStatus status;
  std::vector<Block> blocks;
};
Parsed parse(const std::string& text) {
  std::unique_ptr<char[]> exact(new char[text.size() + 1]);
  std::memcpy(exact.get(), text.c_str(), text.size() + 1);
  // Shared by all calls and not cleared between them. Earlier results stay valid because the sink
  // holds copies.
  static std::uint8_t buffer[kBlockCapacity];
  RecordingSink sink;
  const HexStatus status = parseIntelHex(exact.get(), buffer, sink);
  return {status, sink.blocks};
}

// checksumDelta shifts the checksum away from the right value; the default 0 leaves the record
// valid.
std::string record(int address, const Bytes& data, int type = 0, int checksumDelta = 0) {
  return intelHexRecord(address, data, type, checksumDelta);
}
// Type 01 at address 0000 with no data. The bytes 00 00 00 01 FF add up to 0x100, whose low byte
// is zero, as the format requires.
const std::string kEnd = ":00000001FF\r\n";
// A record without its line end.
std::string bare(const std::string& rec) { return rec.substr(0, rec.size() - 2); }

// Values wrap at 256 through the cast, so a start value above 255, such as an address, contributes
// its low byte.
Bytes run(int from, int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(from + i));
  return b;
}
Bytes join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(HexPairToByteTest, DigitsBothCasesAndOtherCharacters) {
  // Letters take the low nibble plus 9: 'A' is 0x41, so 1 + 9 = 10, and lower case gives the same.
  // 'G' yields 16, so "G0" is 256 and the result must be wider than a byte. The characters 0x80
  // and 0xFF check that a signed char does not change the outcome.
  const struct {
    char high, low;
    int value;
  } cases[] = {
      {'0', '0', 0x00}, {'0', '9', 0x09}, {'9', '0', 0x90}, {'0', 'A', 0x0A},
      {'0', 'F', 0x0F}, {'a', '0', 0xA0}, {'f', 'f', 0xFF}, {'F', 'F', 0xFF},
      {'7', 'e', 0x7E}, {'C', '3', 0xC3}, {'b', 'D', 0xBD},
      // Not rejected: low nibble + 9 for anything that is not a decimal digit.
      {'G', '0', 16 * 16}, {'0', 'g', 16}, {'0', 'Z', 10 + 9}, {'0', ' ', 9},
      {'0', ':', 10 + 9}, {'0', '/', 15 + 9}, {'0', '\x80', 9}, {'0', '\xFF', 15 + 9},
      {'0', '@', 9}, {'0', '`', 9},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hexPairToByte(c.high, c.low), c.value) << "'" << c.high << c.low << "'";
  }
}

TEST(IntelHexTest, ContiguousRecordsMakeOneBlock) {
  const Bytes a = run(0, 16), b = run(0x40, 16);
  // The second record starts at 0x10, exactly where the first one's 16 bytes end, which is what
  // joins them.
  const Parsed p = parse(record(0x0000, a) + record(0x0010, b) + kEnd);
  EXPECT_EQ(p.status, HexStatus::kComplete);
  // The end record at 0000 breaks the run: the block goes, then an empty one.
  EXPECT_EQ(p.blocks, (std::vector<Block>{{0, join(a, b), false}, {0, {}, true}}));
}

TEST(IntelHexTest, BlocksFollowTheAddresses) {
  const Bytes a = run(1, 3), b = run(7, 5), c = run(9, 2);
  // A record joins the current block when its address equals the block's start plus the bytes
  // collected so far. With 3 bytes at 0x1000 and 5 at 0x1003, an end record at 0x1008 fits on and
  // turns the whole block into the final one. The address after 0xFFFF does not wrap to 0, and an
  // empty data record does not cause an empty block.
  const struct {
    const char* what;
    std::string text;
    std::vector<Block> blocks;
  } cases[] = {
      {"gap", record(0x0000, a) + record(0x0100, b) + kEnd,
       {{0, a, false}, {0x100, b, false}, {0, {}, true}}},
      {"end record continues the block", record(0x1000, a) + record(0x1003, b) + record(0x1008, {}, 1),
       {{0x1000, join(a, b), true}}},
      {"address going back", record(0x0010, a) + record(0x0000, b) + kEnd,
       {{0x10, a, false}, {0, b, false}, {0, {}, true}}},
      {"only an end record", kEnd, {{0, {}, true}}},
      {"end record at its own address", record(0x0123, {}, 1), {{0x123, {}, true}}},
      {"empty data record", record(0x0050, {}) + record(0x0050, c) + kEnd,
       {{0x50, c, false}, {0, {}, true}}},
      {"end record with data", record(0x0000, a) + record(0x0003, c, 1), {{0, join(a, c), true}}},
      {"top of the address space", record(0xFFF0, run(0, 16)) + record(0x0000, a) + kEnd,
       {{0xFFF0, run(0, 16), false}, {0, a, false}, {0, {}, true}}},
      {"line ends and none", "\r\n\n" + bare(record(0x0000, a)) + "\n" + bare(record(0x0003, b)) +
                                 "\r\r" + bare(record(0x0100, c)) + bare(kEnd),
       {{0, join(a, b), false}, {0x100, c, false}, {0, {}, true}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const Parsed p = parse(k.text);
    EXPECT_EQ(p.status, HexStatus::kComplete) << hexStatusName(p.status);
    EXPECT_EQ(p.blocks, k.blocks);
  }
}

TEST(IntelHexTest, LowerCaseDigitsAndTextAfterTheEndRecord) {
  std::string text = record(0x0A00, {0xAB, 0xCD, 0xEF}) + kEnd;
  // The cast to unsigned char is needed because tolower is undefined for negative values. Colons
  // and line ends pass through unchanged.
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The trailing text would be refused as a bad record start if parsing went on past the end
  // record.
  const Parsed p = parse(text + "anything: not read\x01");
  EXPECT_EQ(p.status, HexStatus::kComplete);
  EXPECT_EQ(p.blocks, (std::vector<Block>{{0x0A00, {0xAB, 0xCD, 0xEF}, false}, {0, {}, true}}));
}

TEST(IntelHexTest, RefusedTexts) {
  const Bytes a = run(0, 16);
  const std::string good = record(0x0000, a);
  const std::vector<Block> first = {{0, a, false}};
  // sentBefore shows the order of the checks. The type is examined before a gap sends the pending
  // block, so type 05 at 0x0100 leaves nothing sent. The checksum comes after that step, so a bad
  // one behind a gap finds the first block already gone. A block still pending when the text is
  // refused is not delivered.
  const struct {
    const char* what;
    std::string text;
    HexStatus status;
    std::vector<Block> sentBefore;
  } cases[] = {
      {"empty text", "", HexStatus::kEndOfText, {}},
      {"line ends only", "\r\n\r\n", HexStatus::kEndOfText, {}},
      {"no end record", good, HexStatus::kEndOfText, {}},
      {"no end record after a gap", good + record(0x0100, {1}), HexStatus::kEndOfText, first},
      {"blank before a record", " " + good + kEnd, HexStatus::kBadStart, {}},
      {"blank after the checksum", good.substr(0, good.size() - 2) + " \r\n" + kEnd,
       HexStatus::kBadStart, {}},
      {"tab after the checksum", good.substr(0, good.size() - 2) + "\t" + kEnd,
       HexStatus::kBadStart, {}},
      {"other character", good + "x" + kEnd, HexStatus::kBadStart, {}},
      {"type 02", record(0x0000, {0x10, 0x00}, 2) + kEnd, HexStatus::kBadType, {}},
      {"type 04 first", record(0x0000, {0x00, 0x01}, 4) + good + kEnd, HexStatus::kBadType, {}},
      {"type 05 after a block", good + record(0x0100, {0, 0, 0, 0}, 5) + kEnd,
       HexStatus::kBadType, {}},
      {"checksum off by one", record(0x0000, a, 0, 1) + kEnd, HexStatus::kBadChecksum, {}},
      {"bad end record checksum", good + ":00000001FE\r\n", HexStatus::kBadChecksum, first},
      // The record breaks the run: its block has gone before the checksum fails.
      {"bad checksum after a gap", good + record(0x0100, {1, 2}, 0, 0x80) + kEnd,
       HexStatus::kBadChecksum, first},
      {"bad checksum continuing", good + record(0x0010, {1, 2}, 0, 0x80) + kEnd,
       HexStatus::kBadChecksum, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Parsed p = parse(c.text);
    EXPECT_EQ(p.status, c.status) << hexStatusName(p.status);
    EXPECT_EQ(p.blocks, c.sentBefore);
  }
}

// Cuts the text after every character up to the end record's checksum, to tell a text that stops
// between records from one that stops inside a record.
TEST(IntelHexTest, EveryCutInsideARecordStopsAtTheTerminator) {
  const std::string records[] = {record(0x0000, run(0, 5)), record(0x0040, run(9, 3))};
  const std::string text = records[0] + records[1] + kEnd;
  // Where complete records end (before their line ends).
  const std::size_t ends[] = {0, records[0].size() - 2, records[0].size() + records[1].size() - 2};
  const std::size_t complete = records[0].size() + records[1].size() + kEnd.size() - 2;
  for (std::size_t n = 0; n < complete; ++n) {
    SCOPED_TRACE(n);
    const std::string prefix = text.substr(0, n);
    // Trailing line ends do not count as the start of a record, so they are removed before
    // comparing with the boundaries. A prefix made of nothing else gives length 0, which is also a
    // boundary.
    const std::size_t trimmed = prefix.find_last_not_of("\r\n") + 1;  // npos + 1 == 0
    bool atBoundary = false;
    for (std::size_t e : ends) atBoundary = atBoundary || trimmed == e;
    const Parsed p = parse(prefix);
    EXPECT_EQ(p.status, atBoundary ? HexStatus::kEndOfText : HexStatus::kCutShort)
        << hexStatusName(p.status);
    // The second record and the end record break the run: a block goes as
    // soon as the header of the record after it is complete.
    const std::size_t second = records[0].size(), last = second + records[1].size();
    // A header is the colon and eight digits, nine characters. The first record is 23 characters
    // long with its line end, so the first block appears from n = 23 + 9 = 32, and the second from
    // n = 42 + 9 = 51.
    EXPECT_EQ(p.blocks.size(), (n >= second + 9 ? 1u : 0u) + (n >= last + 9 ? 1u : 0u));
    // The final block needs a complete end record, checksum included, and no prefix in this loop
    // has one.
    for (const Block& b : p.blocks) EXPECT_FALSE(b.final);
  }
  // One character more than the longest cut completes the checksum; the line end after it is not
  // needed.
  EXPECT_EQ(parse(text.substr(0, complete)).status, HexStatus::kComplete);
}

TEST(IntelHexTest, BlockOfExactlyTheBufferAndOneByteMore) {
  std::string full;
  // 4096 records of 16 bytes fill the buffer exactly, 65536 bytes. The end record at 0000 then
  // does not continue the run, so an empty final block follows.
  for (int address = 0; address < 0x10000; address += 16) full += record(address, run(address, 16));
  const Parsed p = parse(full + kEnd);
  ASSERT_EQ(p.status, HexStatus::kComplete);
  ASSERT_EQ(p.blocks.size(), 2u);
  EXPECT_EQ(p.blocks[0].data.size(), 65536u);
  EXPECT_EQ(p.blocks[0].data[0xABCD], static_cast<std::uint8_t>(0xABC0 + 0xD));

  // Records near the top of the address space that continue a block from 0.
  std::string over;
  // Stops one record early: 0xFFF0 is 65520 bytes, and the 17 bytes added next make 65537. The run
  // was unbroken until then, so nothing has been delivered when it is refused.
  for (int address = 0; address < 0xFFF0; address += 16) over += record(address, run(0, 16));
  over += record(0xFFF0, run(0, 17)) + kEnd;
  const Parsed q = parse(over);
  EXPECT_EQ(q.status, HexStatus::kTooLong);
  EXPECT_TRUE(q.blocks.empty());

  // A count digit pair that is not hexadecimal gives a count above 255: it
  // is read as such and still cannot overrun the buffer.
  std::string wide;
  // Fills 0xFF00 = 65280 bytes, leaving room for 256. A count of at most 255 would still fit
  // there, so it takes one above the byte range to overflow.
  for (int address = 0; address < 0xFF00; address += 0x80) wide += record(address, run(0, 0x80));
  // "GG" reads as 16 * 16 + 16 = 272, and 65280 + 272 = 65552 is 16 too many. The 600 digits cover
  // the 544 that such a record needs for its data, so the text is not simply cut short.
  wide += ":GGFF0000" + std::string(600, '0');
  const Parsed r = parse(wide);
  EXPECT_EQ(r.status, HexStatus::kTooLong);
}

}  // namespace
}  // namespace qvx::test
