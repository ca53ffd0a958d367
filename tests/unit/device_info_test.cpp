// Device information exports: what they report, their presets and result lines.
#include <cstring>

#include "library_fixture.h"
#include "transport/config_protocol.h"

namespace qvx::test {
namespace {

// Checks the exports that read or set one found device. SetUp fills slot 0 as a search would and
// sets the found count to 1, so index 0 is valid and index 1 is not. The tests then call the
// exports and compare outputs, error codes and logged result lines with that record. Result lines
// are compared as a whole list, so the order of the calls matters.
class DeviceInfoTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    DeviceRecord& r = foundSlot(0);
    std::strcpy(r.ipText, "127.0.0.10");
    // The leading zero makes the logged MAC text empty, while the letters after it would show if
    // logging went past that zero.
    const std::uint8_t mac[6] = {0x00, 0x41, 0x42, 0x00, 0x43, 0x44};
    std::memcpy(r.mac, mac, 6);
    std::uint8_t reply[30] = {};
    // The version bytes pass through the real decoder, so the 150 expected later covers decoding
    // and export together.
    reply[5] = 0x15;
    reply[6] = 0x50;
    const SearchReplyFields f = decodeSearchReply(reply);
    r.firmMajor = f.firmMajor;
    r.firmMinor = f.firmMinor;
    r.firmType[0] = 'X';
    r.firmType[1] = '6';
    r.unitId = 255;
    r.model = -1;
    gState.foundCount = 1;
  }
};

TEST_F(DeviceInfoTest, ReportsWhatSearchStoredWithResultLines) {
  gState.logMask = 2;
  char ip[16];
  unsigned char mac[6];
  int version = 0, id = 0, model = 0;
  char* type = nullptr;
  // There is no room for a terminator, so the export may write exactly two characters, and the
  // comparison below gives the length itself.
  char type2[2] = {'?', '?'};
  ASSERT_EQ(QuorvexGetIpAddress(0, ip), 1);
  ASSERT_EQ(QuorvexGetMacAddress(0, mac), 1);
  ASSERT_EQ(QuorvexGetFirmVersion(0, &version), 1);
  ASSERT_EQ(QuorvexGetFirmType(0, &type), 1);
  ASSERT_EQ(QuorvexGetFirmType2(0, type2), 1);
  ASSERT_EQ(QuorvexGetId(0, &id), 1);
  ASSERT_EQ(QuorvexGetModel(0, &model), 1);
  EXPECT_STREQ(ip, "127.0.0.10");
  EXPECT_EQ(0, std::memcmp(mac, gTable[0].mac, 6));
  EXPECT_EQ(version, 150);
  // Both sides are char pointers, so this compares addresses and not text.
  EXPECT_EQ(type, gTable[0].firmType) << "points into the library's table";
  EXPECT_EQ(std::string(type2, 2), "X6");
  EXPECT_EQ(id, 255);
  EXPECT_EQ(model, -1);
  EXPECT_EQ(logTexts(), (std::vector<std::string>{
                            "QuorvexGetIpAddress:0:127.0.0.10", "QuorvexGetMacAddress:0:",
                            "QuorvexGetFirmVersion:0:150", "QuorvexGetFirmType:0:X6",
                            "QuorvexGetFirmType2:0:X6", "QuorvexGetId:0:255", "QuorvexGetModel:0:-1"}))
      << "the MAC text ends at its first zero byte";
}

TEST_F(DeviceInfoTest, FailuresLeaveThePresetsAndCodes) {
  const struct {
    int index;
    // An index beyond the found devices gives 3, however large it is; a negative one gives 6.
    int code;
  } cases[] = {{1, 3}, {-1, 6}, {300, 3}};
  for (const auto& c : cases) {
    char ip[16] = "x";
    unsigned char mac[6] = {7, 7, 7, 7, 7, 7};
    int version = 5;
    char typeBuffer[2] = {'a', 'b'};
    // The pointer has to lead to writable memory even for a call that fails, because the preset
    // stores a zero through it instead of changing the pointer.
    char* type = typeBuffer;
    char type2[2] = {'c', 'd'};
    EXPECT_EQ(QuorvexGetIpAddress(c.index, ip), 0);
    EXPECT_EQ(lastError(), c.code);
    EXPECT_EQ(ip[0], '\0');
    EXPECT_EQ(QuorvexGetMacAddress(c.index, mac), 0);
    EXPECT_EQ(mac[0], 0);
    // The preset clears just the first byte of the MAC; the other bytes keep the caller's values.
    EXPECT_EQ(mac[1], 7);
    EXPECT_EQ(QuorvexGetFirmVersion(c.index, &version), 0);
    EXPECT_EQ(version, 0);
    EXPECT_EQ(QuorvexGetFirmType(c.index, &type), 0);
    EXPECT_EQ(type, typeBuffer);
    EXPECT_EQ(typeBuffer[0], '\0') << "the character the pointer points at";
    EXPECT_EQ(typeBuffer[1], 'b');
    EXPECT_EQ(QuorvexGetFirmType2(c.index, type2), 0);
    EXPECT_EQ(std::string(type2, 2), "cd") << "left untouched";
    EXPECT_EQ(QuorvexSetTimeOut(c.index, 100), 0);
    EXPECT_EQ(lastError(), c.code);
  }
  // Once the library has ended, even the valid index 0 fails, now with code 1.
  QuorvexEnd();
  char type2[2] = {'c', 'd'};
  EXPECT_EQ(QuorvexGetFirmType2(0, type2), 0);
  EXPECT_EQ(lastError(), 1);
  EXPECT_EQ(std::string(type2, 2), "cd");
  // Leaves the library initialised again, as it was before the QuorvexEnd above.
  ASSERT_EQ(QuorvexInit(), 1);
}

TEST_F(DeviceInfoTest, SettersStoreAnyValueAndNullOutputsAreRefused) {
  gState.logMask = 2;
  EXPECT_EQ(QuorvexSetTimeOut(0, 3000), 1);
  EXPECT_EQ(gTable[0].timeoutMs, 3000);
  EXPECT_EQ(QuorvexSetModel(0, 42), 1);
  EXPECT_EQ(gTable[0].model, 42);
  // The setter takes -1 like any other value; it is also the model that SetUp stores.
  EXPECT_EQ(QuorvexSetModel(0, -1), 1);
  EXPECT_EQ(gTable[0].model, -1);
  EXPECT_EQ(logTexts(), (std::vector<std::string>{"QuorvexSetTimeOut:0:3000", "QuorvexSetModel:0:42",
                                                 "QuorvexSetModel:0:-1"}));
  // The index is valid here, so code 6 comes from the null output; it is the same code as for a
  // negative index.
  EXPECT_EQ(QuorvexGetId(0, nullptr), 0);
  EXPECT_EQ(lastError(), 6);
  EXPECT_EQ(QuorvexGetFirmType(0, nullptr), 0);
  EXPECT_EQ(lastError(), 6);
}

}  // namespace
}  // namespace qvx::test
