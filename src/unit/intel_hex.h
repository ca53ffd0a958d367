// The Intel HEX reader of the firmware loader: records 00 (data) and 01 (end
// of file), CR and LF only between records, 16-bit addresses. It cuts the
// text into blocks of contiguous addresses and hands each block to a sink;
// it neither sends nor waits, so it can be tested and fuzzed on its own.
#pragma once

#include <cstdint>

namespace qvx {

// The value of two hexadecimal characters, high digit first. Each character
// c counts as (c AND 0x0F), plus 9 when c - '0' (as an unsigned byte) is
// above 9: digits and both cases of A-F give their values, and no character
// is rejected (any other gives its low nibble + 9, so up to 24).
int hexPairToByte(char high, char low);

// One block buffer holds a block; a longer block is refused.
inline constexpr int kBlockCapacity = 65536;

// Receives the blocks of a text as the reader completes them. `data` points
// into the reader's buffer, which is reused from its start for the next
// block; data[length] may be written when length is odd (room for a pad
// byte, since an odd length is below the capacity).
class HexBlockSink {
 public:
  // A gathered block that the next record's address does not continue.
  virtual void block(int startAddress, std::uint8_t* data, int length) = 0;
  // The block gathered when the end-of-file record has passed its checksum;
  // the reader stops after it.
  virtual void finalBlock(int startAddress, std::uint8_t* data, int length) = 0;

 protected:
  ~HexBlockSink() = default;
};

enum class HexStatus {
  kComplete,     // end-of-file record read and the final block delivered
  kBadStart,     // a character other than ':', CR or LF where a record must begin
  kEndOfText,    // the text ended before an end-of-file record
  kCutShort,     // the text ended inside a record
  kBadType,      // a record type other than 00 and 01
  kTooLong,      // the record would make the block outgrow the buffer
  kBadChecksum,  // the record's bytes do not sum to 0 (mod 256)
};

// Reads the zero-terminated text record by record. Per record: type test,
// then the address test (a record that does not continue the gathered block
// first delivers that block to sink.block and starts a new one at its
// address), then its data are appended and its checksum tested. So a record
// whose checksum fails after breaking the run has already caused the
// previous block to be delivered. Nothing at or past the terminator is read.
// `buffer` holds kBlockCapacity bytes.
HexStatus parseIntelHex(const char* text, std::uint8_t* buffer, HexBlockSink& sink);

const char* hexStatusName(HexStatus status);

}  // namespace qvx
