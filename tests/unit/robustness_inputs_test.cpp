// Caller input at the edges of the contract, over every export: indexes at
// each boundary of the entry-check families, null pointers where an output
// or input is required, negative and oversized lengths, and values at the
// limits of every range check. A refused call returns its failure value with
// the documented code and sends nothing.
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Quorvex.h"
#include "fake_module.h"
#include "library_fixture.h"
#include "unit/command_channel.h"

namespace qvx::test {
namespace {

// Each byte of this value is 0x5A, the code of 'Z', so the int and the byte outputs carry the same
// pattern. It is not 0, the value a failing call presets, so a preset output and an untouched one
// can be told apart.
constexpr int kSentinel = 0x5A5A5A5A;

// Every output an export may be given, filled with a sentinel before each
// call, so that what an export wrote (or did not) shows.
struct Outs {
  // Six is the widest case: QuorvexGetSerialParameter writes all of them. An export with more int
  // outputs needs a larger array here and a larger bound in expectLeft.
  int v[6];
  unsigned int u;
  char text[32];
  unsigned char bytes[32];
  // For QuorvexGetFirmType, which is given the address of a pointer and not a buffer.
  char* pointer;
  // The members have no initial values, so this must run before an Outs is handed to a call;
  // expectLeft compares against exactly this state.
  void reset() {
    for (int& x : v) x = kSentinel;
    u = static_cast<unsigned>(kSentinel);
    std::memset(text, 'Z', sizeof text);
    std::memset(bytes, 'Z', sizeof bytes);
    // Aimed at text, so that a preset written through the pointer shows up in text[0] and the same
    // check covers both kinds of text output.
    pointer = text;
  }
};

// Picks the formula for the expected error code in the boundary test. It also decides whether an
// index can be valid there: with all slots disconnected, a kConnected export has no valid index,
// while a kFound one accepts 0 up to foundCount - 1.
enum class Family { kFound, kConnected };

// What a failing call leaves in its outputs.
enum class Left {
  kNothing,    // no outputs
  kZero,       // the preset list: ints 0, the first byte of a text 0
  kUntouched,  // the other exports with outputs
};

// One row of the table that drives the boundary and the not-initialised tests. Rows are filled by
// position, and the three bools stand side by side, so two of them swapped still compile and
// merely change what is checked.
struct Export {
  const char* name;
  Family family;
  int failure;             // 0, or -1 for the connects
  Left left;
  // Counts from v[0] upwards, and matters for kZero rows: there the first `ints` values must be 0.
  // In a kUntouched row every output has to keep its sentinel whatever this number says.
  int ints;                // how many of Outs::v it writes (u counts as one more when used)
  bool usesText;           // Outs::text (or the character Outs::pointer points at)
  bool usesBytes;          // Outs::bytes
  bool local;              // no traffic: may be called on a valid found slot
  // Arguments other than the index and the outputs are fixed inside each lambda, so a test varies
  // the index or the library's state and nothing else.
  std::function<int(int index, Outs& o)> call;
};

// Long enough for the calls meant to get past the checks: 4 bytes for the serial send, and 3
// firmware steps at two bytes each, which is 6 of the 8.
const unsigned char kData[8] = {1, 2, 3, 4, 5, 6, 7, 8};
// Two well-formed Intel HEX records, so the text itself gives no ground for a failure. The first
// holds one data byte, 41, at address 0; its checksum is BE because 01 + 41 = 42 and 100 - 42 =
// BE, all in hex. The second is the end record.
const char kHex[] = ":0100000041BE\r\n:00000001FF\r\n";

// Builds the table afresh for each caller. A new per-unit export needs a row here and a new count
// in the boundary test, which compares the size with a fixed number. QuorvexClose stays out
// because it answers a disconnected slot with code 0, which fits neither family.
std::vector<Export> perUnitExports() {
  using F = Family;
  using L = Left;
  // After the name and family a row reads: failure, left, ints, usesText, usesBytes, local.
  // QuorvexGetMacAddress, for example, has 0, kZero, 0, false, true, true: it fails with 0, clears
  // bytes[0], leaves the ints alone, and sends nothing, so it is also called on a valid slot.
  return {
      // ---- found-unit entry check ----
      {"QuorvexGetIpAddress", F::kFound, 0, L::kZero, 0, true, false, true,
       [](int i, Outs& o) { return QuorvexGetIpAddress(i, o.text); }},
      {"QuorvexGetMacAddress", F::kFound, 0, L::kZero, 0, false, true, true,
       [](int i, Outs& o) { return QuorvexGetMacAddress(i, o.bytes); }},
      {"QuorvexGetFirmVersion", F::kFound, 0, L::kZero, 1, false, false, true,
       [](int i, Outs& o) { return QuorvexGetFirmVersion(i, &o.v[0]); }},
      {"QuorvexGetFirmType", F::kFound, 0, L::kZero, 0, true, false, true,
       [](int i, Outs& o) { return QuorvexGetFirmType(i, &o.pointer); }},
      {"QuorvexGetFirmType2", F::kFound, 0, L::kUntouched, 0, true, false, true,
       [](int i, Outs& o) { return QuorvexGetFirmType2(i, o.text); }},
      {"QuorvexGetId", F::kFound, 0, L::kZero, 1, false, false, true,
       [](int i, Outs& o) { return QuorvexGetId(i, &o.v[0]); }},
      {"QuorvexGetModel", F::kFound, 0, L::kZero, 1, false, false, true,
       [](int i, Outs& o) { return QuorvexGetModel(i, &o.v[0]); }},
      {"QuorvexSetTimeOut", F::kFound, 0, L::kNothing, 0, false, false, true,
       [](int i, Outs&) { return QuorvexSetTimeOut(i, 1000); }},
      {"QuorvexSetModel", F::kFound, 0, L::kNothing, 0, false, false, true,
       [](int i, Outs&) { return QuorvexSetModel(i, 0); }},
      {"QuorvexGetCPMode", F::kFound, 0, L::kUntouched, 4, false, false, true,
       [](int i, Outs& o) { return QuorvexGetCPMode(i, &o.v[0], &o.v[1], &o.v[2], &o.v[3]); }},
      {"QuorvexSetCPMode", F::kFound, 0, L::kNothing, 0, false, false, false,
       [](int i, Outs&) { return QuorvexSetCPMode(i, 5, 7, 9, 0); }},
      {"QuorvexGetSerialParameter", F::kFound, 0, L::kUntouched, 6, false, false, true,
       [](int i, Outs& o) {
         return QuorvexGetSerialParameter(i, &o.v[0], &o.v[1], &o.v[2], &o.v[3], &o.v[4], &o.v[5]);
       }},
      {"QuorvexSetSerialParameter", F::kFound, 0, L::kNothing, 0, false, false, false,
       [](int i, Outs&) { return QuorvexSetSerialParameter(i, 9600, 8, 0, 1, 0, 10001); }},
      {"QuorvexSetPerformance", F::kFound, 0, L::kNothing, 0, false, false, false,
       [](int i, Outs&) { return QuorvexSetPerformance(i, 1); }},
      {"QuorvexReset", F::kFound, 0, L::kNothing, 0, false, false, false,
       [](int i, Outs&) { return QuorvexReset(i); }},
      {"QuorvexSetXPortDefault", F::kFound, 0, L::kNothing, 0, false, false, false,
       [](int i, Outs&) { return QuorvexSetXPortDefault(i); }},
      {"QuorvexRequestIdModel", F::kFound, 0, L::kZero, 2, false, false, false,
       [](int i, Outs& o) { return QuorvexRequestIdModel(i, &o.v[0], &o.v[1]); }},
      {"QuorvexConnect", F::kFound, -1, L::kNothing, 0, false, false, false,
       [](int i, Outs&) { return QuorvexConnect(i); }},
      // ---- connected-unit entry check ----
      {"QuorvexSendSerialData", F::kConnected, 0, L::kNothing, 0, false, false, false,
       [](int i, Outs&) { return QuorvexSendSerialData(i, kData, 4); }},
      {"QuorvexReceiveSerialData", F::kConnected, 0, L::kUntouched, 0, false, true, false,
       [](int i, Outs& o) { return QuorvexReceiveSerialData(i, o.bytes, 4); }},
      {"QuorvexOutCP", F::kConnected, 0, L::kNothing, 0, false, false, false,
       [](int i, Outs&) { return QuorvexOutCP(i, 1, 0, 1); }},
      {"QuorvexInCP", F::kConnected, 0, L::kUntouched, 3, false, false, false,
       [](int i, Outs& o) { return QuorvexInCP(i, &o.v[0], &o.v[1], &o.v[2]); }},
      {"QuorvexPicFirmwareUpdate", F::kConnected, 0, L::kNothing, 0, false, false, false,
       [](int i, Outs&) { return QuorvexPicFirmwareUpdate(i, 0, kData, 3); }},
      {"QuorvexPicFirmwareUpdateIntelHex", F::kConnected, 0, L::kNothing, 0, false, false, false,
       [](int i, Outs&) { return QuorvexPicFirmwareUpdateIntelHex(i, kHex); }},
      {"QuorvexInPio", F::kConnected, 0, L::kZero, 1, false, false, false,
       [](int i, Outs& o) { return QuorvexInPio(i, 0, &o.v[0]); }},
      {"QuorvexInPioAll", F::kConnected, 0, L::kZero, 1, false, false, false,
       [](int i, Outs& o) { return QuorvexInPioAll(i, &o.v[0]); }},
      {"QuorvexOutPio", F::kConnected, 0, L::kNothing, 0, false, false, false,
       [](int i, Outs&) { return QuorvexOutPio(i, 0, 1); }},
      {"QuorvexOutPioAll", F::kConnected, 0, L::kNothing, 0, false, false, false,
       [](int i, Outs&) { return QuorvexOutPioAll(i, 3); }},
      {"QuorvexGetOut", F::kConnected, 0, L::kZero, 1, false, false, false,
       [](int i, Outs& o) { return QuorvexGetOut(i, 0, &o.v[0]); }},
      {"QuorvexGetOutAll", F::kConnected, 0, L::kZero, 1, false, false, false,
       [](int i, Outs& o) { return QuorvexGetOutAll(i, &o.v[0]); }},
      {"QuorvexSetAutoSwitchingActive", F::kConnected, 0, L::kNothing, 0, false, false, false,
       [](int i, Outs&) { return QuorvexSetAutoSwitchingActive(i, 1); }},
      {"QuorvexGetAutoSwitchingActive", F::kConnected, 0, L::kZero, 1, false, false, false,
       [](int i, Outs& o) { return QuorvexGetAutoSwitchingActive(i, &o.v[0]); }},
      {"QuorvexSetAutoSwitchingTime", F::kConnected, 0, L::kNothing, 0, false, false, false,
       [](int i, Outs&) { return QuorvexSetAutoSwitchingTime(i, 500); }},
      {"QuorvexGetAutoSwitchingTime", F::kConnected, 0, L::kZero, 1, false, false, false,
       [](int i, Outs& o) { return QuorvexGetAutoSwitchingTime(i, &o.v[0]); }},
      {"QuorvexSetAutoSwitchingPio", F::kConnected, 0, L::kNothing, 0, false, false, false,
       [](int i, Outs&) { return QuorvexSetAutoSwitchingPio(i, 3); }},
      {"QuorvexGetAutoSwitchingPio", F::kConnected, 0, L::kZero, 1, false, false, false,
       [](int i, Outs& o) { return QuorvexGetAutoSwitchingPio(i, &o.v[0]); }},
      {"QuorvexSetDisconnectionTime", F::kConnected, 0, L::kNothing, 0, false, false, false,
       [](int i, Outs&) { return QuorvexSetDisconnectionTime(i, 1); }},
      {"QuorvexGetDisconnectionTime", F::kConnected, 0, L::kZero, 1, false, false, false,
       [](int i, Outs& o) { return QuorvexGetDisconnectionTime(i, &o.v[0]); }},
      {"QuorvexSetNoticeTime", F::kConnected, 0, L::kNothing, 0, false, false, false,
       [](int i, Outs&) { return QuorvexSetNoticeTime(i, 1); }},
      {"QuorvexGetNoticeTime", F::kConnected, 0, L::kZero, 1, false, false, false,
       [](int i, Outs& o) { return QuorvexGetNoticeTime(i, &o.v[0]); }},
      {"QuorvexSetResendWaitTime", F::kConnected, 0, L::kNothing, 0, false, false, false,
       [](int i, Outs&) { return QuorvexSetResendWaitTime(i, 1); }},
      {"QuorvexGetResendWaitTime", F::kConnected, 0, L::kZero, 1, false, false, false,
       [](int i, Outs& o) { return QuorvexGetResendWaitTime(i, &o.v[0]); }},
      {"QuorvexSetDiDetectTime", F::kConnected, 0, L::kNothing, 0, false, false, false,
       [](int i, Outs&) { return QuorvexSetDiDetectTime(i, 4); }},
      {"QuorvexGetDiDetectTime", F::kConnected, 0, L::kZero, 1, false, false, false,
       [](int i, Outs& o) { return QuorvexGetDiDetectTime(i, &o.v[0]); }},
      {"QuorvexSetDiMailLogic", F::kConnected, 0, L::kNothing, 0, false, false, false,
       [](int i, Outs&) { return QuorvexSetDiMailLogic(i, 1); }},
      {"QuorvexGetDiMailLogic", F::kConnected, 0, L::kZero, 1, false, false, false,
       [](int i, Outs& o) { return QuorvexGetDiMailLogic(i, &o.v[0]); }},
      {"QuorvexSetDiMailEnable", F::kConnected, 0, L::kNothing, 0, false, false, false,
       [](int i, Outs&) { return QuorvexSetDiMailEnable(i, 1); }},
      {"QuorvexGetDiMailEnable", F::kConnected, 0, L::kZero, 1, false, false, false,
       [](int i, Outs& o) { return QuorvexGetDiMailEnable(i, &o.v[0]); }},
      {"QuorvexPulseModeOn", F::kConnected, 0, L::kNothing, 0, false, false, false,
       [](int i, Outs&) { return QuorvexPulseModeOn(i); }},
      {"QuorvexPulseModeOff", F::kConnected, 0, L::kNothing, 0, false, false, false,
       [](int i, Outs&) { return QuorvexPulseModeOff(i); }},
      {"QuorvexPulseModeGetState", F::kConnected, 0, L::kUntouched, 1, false, false, false,
       [](int i, Outs& o) { return QuorvexPulseModeGetState(i, &o.v[0]); }},
      {"QuorvexPulseModeGetCount", F::kConnected, 0, L::kUntouched, 1, false, false, false,
       [](int i, Outs& o) { return QuorvexPulseModeGetCount(i, &o.v[0]); }},
      {"QuorvexPulseModeGetCount2", F::kConnected, 0, L::kUntouched, 1, false, false, false,
       [](int i, Outs& o) { return QuorvexPulseModeGetCount2(i, 1, &o.v[0]); }},
      {"QuorvexPulseModeSetConfig", F::kConnected, 0, L::kNothing, 0, false, false, false,
       [](int i, Outs&) { return QuorvexPulseModeSetConfig(i, 1, 0, 1, 4); }},
      {"QuorvexPulseModeGetConfig", F::kConnected, 0, L::kUntouched, 4, false, false, false,
       [](int i, Outs& o) {
         return QuorvexPulseModeGetConfig(i, &o.v[0], &o.v[1], &o.v[2], &o.v[3]);
       }},
      {"QuorvexPulseModeSetConfig2", F::kConnected, 0, L::kNothing, 0, false, false, false,
       [](int i, Outs&) { return QuorvexPulseModeSetConfig2(i, 1, 4); }},
      {"QuorvexPulseModeGetConfig2", F::kConnected, 0, L::kUntouched, 2, false, false, false,
       [](int i, Outs& o) { return QuorvexPulseModeGetConfig2(i, &o.v[0], &o.v[1]); }},
      {"QuorvexPulseModeSetConfigChannel", F::kConnected, 0, L::kNothing, 0, false, false, false,
       [](int i, Outs&) { return QuorvexPulseModeSetConfigChannel(i, 1, 1, 0); }},
      {"QuorvexPulseModeGetConfigChannel", F::kConnected, 0, L::kUntouched, 2, false, false, false,
       [](int i, Outs& o) { return QuorvexPulseModeGetConfigChannel(i, 1, &o.v[0], &o.v[1]); }},
      {"QuorvexPulseModeSetAlart", F::kConnected, 0, L::kNothing, 0, false, false, false,
       [](int i, Outs&) { return QuorvexPulseModeSetAlart(i, 1, 1, 1000u); }},
      {"QuorvexPulseModeGetAlart", F::kConnected, 0, L::kUntouched, 3, false, false, false,
       [](int i, Outs& o) { return QuorvexPulseModeGetAlart(i, &o.v[0], &o.v[1], &o.u); }},
      {"QuorvexPulseModeContinuesOn", F::kConnected, 0, L::kNothing, 0, false, false, false,
       [](int i, Outs&) { return QuorvexPulseModeContinuesOn(i); }},
      {"QuorvexPulseModeContinuesOff", F::kConnected, 0, L::kNothing, 0, false, false, false,
       [](int i, Outs&) { return QuorvexPulseModeContinuesOff(i); }},
      {"QuorvexPulseModeContinuesGetState", F::kConnected, 0, L::kUntouched, 1, false, false, false,
       [](int i, Outs& o) { return QuorvexPulseModeContinuesGetState(i, &o.v[0]); }},
  };
}

// What a failed call left in the outputs it was given.
void expectLeft(const Export& e, const Outs& o) {
  // Goes over all six values and not just the first e.ints, so that a write beyond the declared
  // outputs is caught. For QuorvexRequestIdModel, with ints = 2, v[0] and v[1] must be 0 and v[2]
  // to v[5] must still hold the sentinel.
  for (int k = 0; k < 6; ++k) {
    // The conditional operator binds last, so this reads as (k < e.ints and kZero) ? 0 :
    // kSentinel.
    const int expected = k < e.ints && e.left == Left::kZero ? 0 : kSentinel;
    EXPECT_EQ(o.v[k], expected) << e.name << " output " << k;
  }
  // No kZero row is given u. QuorvexPulseModeGetAlart is the one export that receives it, and that
  // row is kUntouched, so the sentinel is right for every row.
  EXPECT_EQ(o.u, static_cast<unsigned>(kSentinel)) << e.name;
  const bool zero = e.left == Left::kZero;
  // A kZero row with usesText expects an empty string; all others expect the fill byte.
  // QuorvexGetFirmType2 has usesText but is kUntouched, so its buffer must still start with 'Z'.
  EXPECT_EQ(o.text[0], e.usesText && zero ? '\0' : 'Z') << e.name;
  EXPECT_EQ(o.bytes[0], e.usesBytes && zero ? 0 : 'Z') << e.name;
  EXPECT_EQ(o.text[1], 'Z') << e.name << ": only the first byte is preset";
  EXPECT_EQ(o.bytes[1], 'Z') << e.name << ": only the first byte is preset";
  // A failing QuorvexGetFirmType clears the character the pointer refers to and leaves the pointer
  // itself alone; this line checks the second half of that.
  EXPECT_EQ(o.pointer, o.text) << e.name;
}

// Adds nothing to LibraryTest. It gives these tests a suite name and is the base of the fixture
// with a connected slot.
class RobustInputsTest : public LibraryTest {};

// Every per-unit export at the index boundaries of its family, with 3 units
// found and with a full table: a negative index gives 6 in both families;
// the found-unit check gives 3 from foundCount on (also for 256 and more);
// the connected-unit check never looks at foundCount: 5 for any slot that is
// not connected, 6 outside 0..255. Outputs are preset or left as they were.
TEST_F(RobustInputsTest, EveryExportAtTheIndexBoundariesOfItsFamily) {
  const std::vector<Export> exports = perUnitExports();
  // Stops the test when a row was added or lost without this number being changed, since the loops
  // below would silently pass over a missing export.
  ASSERT_EQ(exports.size(), 64u) << "every per-unit export but QuorvexClose";
  // The connected-unit check must answer 5 for each slot in range, so the whole table is
  // disconnected first. An open slot is closed through the library before its flag is forced to 0,
  // because clearing the flag alone would leave the socket open.
  for (int i = 0; i < kTableSize; ++i) {
    if (gTable[i].connected) QuorvexClose(i);
    gTable[i].connected = 0;
  }
  // With 3 the limit of the found units lies well inside the table, so the two families give
  // different codes for the same index. With 256 it coincides with the table's end: a found-unit
  // export then accepts 255 and still answers 3, not 6, for 256.
  for (int found : {3, 256}) {
    gState.foundCount = found;
    for (const Export& e : exports) {
      // With 3 units found, the found-unit family should give 6, 6, valid, valid, 3, 3, 3, 3, 3
      // along this list, and the connected-unit family 6, 6, 5, 5, 5, 5, 5, 6, 6. With 256 found,
      // 255 and 256 occur twice, which does no harm.
      for (int index : {INT_MIN, -1, 0, found - 1, found, 254, 255, 256, INT_MAX}) {
        const bool inRange = index >= 0 && index <= 255;
        int expected;
        if (e.family == Family::kFound) {
          // The sign is tested before the comparison with found; otherwise a negative index would
          // count as below foundCount and so as valid. The -1 is a marker of this test and not an
          // error code.
          expected = index < 0 ? 6 : index >= found ? 3 : -1;  // -1: valid
        } else {
          // There is no marker for a valid index in this branch, because the loop at the top left
          // no slot connected.
          expected = inRange ? 5 : 6;
        }
        if (expected == -1 && !e.local) continue;  // would talk to a unit
        Outs o;
        o.reset();
        const int result = e.call(index, o);
        const std::string where = std::string(e.name) + "(" + std::to_string(index) +
                                  ") with foundCount " + std::to_string(found);
        // A successful call writes its outputs, so the check of what was left behind is skipped
        // and only the result and the cleared error code count.
        if (expected == -1) {
          EXPECT_EQ(result, 1) << where;
          EXPECT_EQ(lastError(), 0) << where;
          continue;
        }
        EXPECT_EQ(result, e.failure) << where;
        EXPECT_EQ(lastError(), expected) << where;
        expectLeft(e, o);
      }
    }
  }
  // QuorvexClose has its own rule for a slot that is not connected.
  gState.foundCount = 3;
  // Index 3 equals foundCount and still gives code 0, which shows that QuorvexClose does not look
  // at the number of units found.
  for (int index : {0, 3, 255}) {
    EXPECT_EQ(QuorvexClose(index), 0);
    EXPECT_EQ(lastError(), 0) << index;
  }
  // QuorvexClose returns 0 here as well as for an idle slot, so the error code is what separates a
  // refused index from nothing to close.
  for (int index : {INT_MIN, -1, 256}) {
    EXPECT_EQ(QuorvexClose(index), 0);
    EXPECT_EQ(lastError(), 6) << index;
  }
}

// Before QuorvexInit (and after QuorvexEnd) every export with an
// initialisation test fails with 1 before it looks at its arguments, even
// null pointers.
TEST_F(RobustInputsTest, EveryExportFailsWith1WhenNotInitialised) {
  // Undoes the initialisation made by the fixture. Index 0 is used throughout; the code must be 1
  // and not 3, 5 or 6, which shows that the initialisation test precedes the entry check.
  QuorvexEnd();
  for (const Export& e : perUnitExports()) {
    Outs o;
    o.reset();
    EXPECT_EQ(e.call(0, o), e.failure) << e.name;
    EXPECT_EQ(lastError(), 1) << e.name;
    expectLeft(e, o);
  }
  EXPECT_EQ(QuorvexClose(0), 0);
  EXPECT_EQ(lastError(), 1);
  EXPECT_EQ(QuorvexSearch(100), -1);
  EXPECT_EQ(lastError(), 1);
  EXPECT_EQ(QuorvexSetAutoRequestIdModel(1, 10003), 0);
  EXPECT_EQ(lastError(), 1);
  EXPECT_EQ(QuorvexConnectByIdModel(0, 0), -1);
  EXPECT_EQ(lastError(), 1);
  // In an initialised library a null address gives 6, as the null pointer test below shows, so
  // code 1 here proves the order of the two checks.
  EXPECT_EQ(QuorvexConnectByIpAddress(nullptr), -1);
  EXPECT_EQ(lastError(), 1);
  EXPECT_EQ(QuorvexConnectByMacAddress(nullptr), -1);
  EXPECT_EQ(lastError(), 1);
  EXPECT_EQ(QuorvexConnectOverIPMasquerade(nullptr, 100, 0, 30704, 30718), -1);
  EXPECT_EQ(lastError(), 1);
  EXPECT_EQ(QuorvexConnectDirect(nullptr, 100), -1);
  EXPECT_EQ(lastError(), 1);
  // Puts the library back into the initialised state in which the fixture handed it over, so that
  // the teardown finds what it expects.
  ASSERT_EQ(QuorvexInit(), 1);
}

// A loopback peer in the place of a unit's tunnel that records what
// arrives and answers every byte with itself (so two-byte writes and reads
// pass their echo test, while longer replies run into the timeout).
class EchoUnit {
 public:
  // The handler uses the flags, the mutex and the buffer through `this`, so all of them must exist
  // before peer_ is constructed; the order of the members below takes care of that.
  EchoUnit()
      : peer_([this](net::Socket s) {
          // The wait for data is bounded, so stop_ is looked at again even while the library sends
          // nothing, and the handler can end without the tunnel being closed.
          while (!stop_) {
            if (net::waitReadable(s, 0, 10000) != 1) continue;
            std::uint8_t in[512];
            const int n = net::receiveBytes(s, in, sizeof in);
            // Zero means that the other side closed the tunnel and a negative value that the read
            // failed; either way nothing more will arrive.
            if (n <= 0) return;
            {
              // The lock covers the append alone. The echo is sent after it is released, so a slow
              // send does not hold up take().
              std::lock_guard<std::mutex> g(mutex_);
              received_.insert(received_.end(), in, in + n);
            }
            // Sent after the bytes are recorded, so once the library has seen its echo, take() is
            // sure to find the bytes that caused it. The flag is read for each chunk, so setEcho
            // applies to what is handled from then on.
            if (echo_) sendAll(s, in, n);
          }
        }) {}
  // The body runs before any member is destroyed, so the handler is told to stop before peer_
  // goes.
  ~EchoUnit() { stop_ = true; }
  std::uint16_t port() const { return peer_.port(); }
  void setEcho(bool on) { echo_ = on; }
  // What arrived since the last call, after a moment for bytes in flight.
  // What the library sent before it returned is on its way already: when
  // some is expected, wait for it (up to 2 s; a busy machine is slow to
  // run this peer) before that moment.
  Bytes take(bool expectSome = false) {
    // Without expectSome the condition is false at once, and a check that nothing was sent costs
    // only the short pause below. With it the loop ends as soon as the first bytes are in.
    for (int i = 0; i < 200 && expectSome && nothingYet(); ++i) sleepMs(10);
    // Lets the rest of a message that came in several pieces join its first bytes; left behind,
    // they would be counted against the next call.
    sleepMs(30);
    std::lock_guard<std::mutex> g(mutex_);
    Bytes out;
    // The swap empties the buffer under the lock, so each take() starts from nothing and no byte
    // is reported twice.
    out.swap(received_);
    return out;
  }

 private:
  // Locks the mutex itself, so it must not be called while the mutex is held: std::mutex cannot be
  // locked twice by one thread. take() therefore calls it before taking its own lock.
  bool nothingYet() {
    std::lock_guard<std::mutex> g(mutex_);
    return received_.empty();
  }

  // Set by the test's thread and read by the peer's handler, hence atomic, like echo_.
  std::atomic<bool> stop_{false};
  std::atomic<bool> echo_{true};
  std::mutex mutex_;
  Bytes received_;
  // Must stay the last member. Members are destroyed in reverse order, so the peer goes before the
  // buffer, the mutex and the flags that its handler uses.
  LoopbackPeer peer_;
};

// Gives each test a slot 0 that is connected to an EchoUnit, so that accepted calls have somewhere
// to go and refused ones can be shown to send nothing.
class RobustConnectedInputsTest : public RobustInputsTest {
 protected:
  void SetUp() override {
    RobustInputsTest::SetUp();
    // After QuorvexInit: on Windows that starts the socket layer.
    unit_ = std::make_unique<EchoUnit>();
    connectSlot(0, unit_->port());
    // Replies that never come end quickly.
    gTable[0].timeoutMs = 100;
    // Writing the record's field does not touch the socket that connectSlot has already opened, so
    // its receive timeout is shortened separately.
    net::setReceiveTimeout(gTable[0].dataSocket, 100);
  }
  // Writes straight into the table. No export is called, so changing the kind of unit between two
  // calls adds no bytes to what take() reports.
  void setUnit(int model, int generation) {
    gTable[0].model = model;
    gTable[0].generation = generation;
  }
  void TearDown() override {
    // The reverse of SetUp: the peer uses the socket layer, so it goes while the library is still
    // initialised.
    unit_.reset();
    RobustInputsTest::TearDown();
  }
  std::unique_ptr<EchoUnit> unit_;
};

// Null pointers where an output (or an input) is required: code 6 after the
// entry check, before anything is sent. The entry check itself comes first.
TEST_F(RobustConnectedInputsTest, NullPointersAreRefusedWith6AfterTheEntryCheck) {
  setUnit(5, 3);  // accepted by the parameter and pulse families
  // The failure value is kept per case because the connect exports return -1 where the others
  // return 0.
  struct Case {
    const char* name;
    std::function<int()> call;
    int failure;
  };
  int a = 0, b = 0, c = 0;
  char* pointer = nullptr;
  // In calls with several outputs the null stands in different places: last for QuorvexGetCPMode,
  // third for QuorvexGetSerialParameter, second for QuorvexInCP. An export that tested its first
  // pointer alone would fail here. Passing a and b twice in one call is harmless, as a refused
  // call writes nothing.
  const Case cases[] = {
      {"QuorvexGetIpAddress", [] { return QuorvexGetIpAddress(0, nullptr); }, 0},
      {"QuorvexGetMacAddress", [] { return QuorvexGetMacAddress(0, nullptr); }, 0},
      {"QuorvexGetFirmVersion", [] { return QuorvexGetFirmVersion(0, nullptr); }, 0},
      {"QuorvexGetFirmType", [] { return QuorvexGetFirmType(0, nullptr); }, 0},
      {"QuorvexGetFirmType2", [] { return QuorvexGetFirmType2(0, nullptr); }, 0},
      {"QuorvexGetId", [] { return QuorvexGetId(0, nullptr); }, 0},
      {"QuorvexGetModel", [] { return QuorvexGetModel(0, nullptr); }, 0},
      {"QuorvexGetCPMode", [&] { return QuorvexGetCPMode(0, &a, &b, &c, nullptr); }, 0},
      {"QuorvexGetSerialParameter",
       [&] { return QuorvexGetSerialParameter(0, &a, &b, nullptr, &c, &a, &b); }, 0},
      {"QuorvexInCP", [&] { return QuorvexInCP(0, &a, nullptr, &c); }, 0},
      {"QuorvexSendSerialData", [] { return QuorvexSendSerialData(0, nullptr, 3); }, 0},
      {"QuorvexReceiveSerialData", [] { return QuorvexReceiveSerialData(0, nullptr, 3); }, 0},
      {"QuorvexPicFirmwareUpdate", [] { return QuorvexPicFirmwareUpdate(0, 0, nullptr, 1); }, 0},
      {"QuorvexPicFirmwareUpdateIntelHex", [] { return QuorvexPicFirmwareUpdateIntelHex(0, nullptr); },
       0},
      {"QuorvexInPio", [] { return QuorvexInPio(0, 0, nullptr); }, 0},
      {"QuorvexInPioAll", [] { return QuorvexInPioAll(0, nullptr); }, 0},
      {"QuorvexGetOut", [] { return QuorvexGetOut(0, 0, nullptr); }, 0},
      {"QuorvexGetOutAll", [] { return QuorvexGetOutAll(0, nullptr); }, 0},
      {"QuorvexGetAutoSwitchingActive", [] { return QuorvexGetAutoSwitchingActive(0, nullptr); }, 0},
      {"QuorvexGetAutoSwitchingTime", [] { return QuorvexGetAutoSwitchingTime(0, nullptr); }, 0},
      {"QuorvexGetAutoSwitchingPio", [] { return QuorvexGetAutoSwitchingPio(0, nullptr); }, 0},
      {"QuorvexGetDisconnectionTime", [] { return QuorvexGetDisconnectionTime(0, nullptr); }, 0},
      {"QuorvexGetNoticeTime", [] { return QuorvexGetNoticeTime(0, nullptr); }, 0},
      {"QuorvexGetResendWaitTime", [] { return QuorvexGetResendWaitTime(0, nullptr); }, 0},
      {"QuorvexGetDiDetectTime", [] { return QuorvexGetDiDetectTime(0, nullptr); }, 0},
      {"QuorvexGetDiMailLogic", [] { return QuorvexGetDiMailLogic(0, nullptr); }, 0},
      {"QuorvexGetDiMailEnable", [] { return QuorvexGetDiMailEnable(0, nullptr); }, 0},
      {"QuorvexPulseModeGetState", [] { return QuorvexPulseModeGetState(0, nullptr); }, 0},
      {"QuorvexPulseModeGetCount", [] { return QuorvexPulseModeGetCount(0, nullptr); }, 0},
      {"QuorvexPulseModeGetCount2", [] { return QuorvexPulseModeGetCount2(0, 1, nullptr); }, 0},
      {"QuorvexPulseModeGetConfig",
       [&] { return QuorvexPulseModeGetConfig(0, &a, &b, &c, nullptr); }, 0},
      {"QuorvexPulseModeGetConfig2", [&] { return QuorvexPulseModeGetConfig2(0, nullptr, &b); }, 0},
      {"QuorvexPulseModeGetConfigChannel",
       [&] { return QuorvexPulseModeGetConfigChannel(0, 1, &a, nullptr); }, 0},
      {"QuorvexPulseModeGetAlart", [&] { return QuorvexPulseModeGetAlart(0, &a, &b, nullptr); }, 0},
      {"QuorvexConnectByIpAddress", [] { return QuorvexConnectByIpAddress(nullptr); }, -1},
      {"QuorvexConnectByMacAddress", [] { return QuorvexConnectByMacAddress(nullptr); }, -1},
      {"QuorvexConnectOverIPMasquerade",
       [] { return QuorvexConnectOverIPMasquerade(nullptr, 100, 0, 30704, 30718); }, -1},
      {"QuorvexConnectDirect", [] { return QuorvexConnectDirect(nullptr, 100); }, -1},
  };
  // All per-unit calls go to slot 0, which passes both entry checks, so a 6 can come from the null
  // pointer alone.
  for (const Case& k : cases) {
    EXPECT_EQ(k.call(), k.failure) << k.name;
    EXPECT_EQ(lastError(), 6) << k.name;
  }
  // One check after the loop is enough, because the bytes of all the calls would have gathered in
  // the peer's buffer.
  EXPECT_EQ(unit_->take(), Bytes{}) << "nothing was sent";

  // The entry check comes first: its code, not 6.
  EXPECT_EQ(QuorvexGetId(3, nullptr), 0);
  // Slot 3 is not among the found units, so the found-unit check answers before the null output is
  // looked at.
  EXPECT_EQ(lastError(), 3);
  EXPECT_EQ(QuorvexInPio(1, 0, nullptr), 0);
  // Slot 1 lies within the table but is not connected, which gives 5.
  EXPECT_EQ(lastError(), 5);
  EXPECT_EQ(QuorvexPulseModeGetAlart(2, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(lastError(), 5);

  // Outputs that are not required: a null message buffer, no data for no
  // bytes, identification without outputs.
  EXPECT_EQ(QuorvexGetLastErrorMessage(nullptr), 1);
  // The result 0 is the number of bytes sent and not a failure; the error code 0 on the next line
  // is what tells the two apart.
  EXPECT_EQ(QuorvexSendSerialData(0, nullptr, 0), 0);
  EXPECT_EQ(lastError(), 0);
  EXPECT_EQ(QuorvexGetFirmType(0, &pointer), 1) << "a null pointer to be set is fine";
  // The caller gets the address of the text inside the table and not a copy, so what it points at
  // changes with the record.
  EXPECT_EQ(pointer, gTable[0].firmType);
  EXPECT_EQ(unit_->take(), Bytes{});
  // With the echo on, the unit would answer the two bytes sent below, and the call would not run
  // into the timeout this case is about.
  unit_->setEcho(false);
  EXPECT_EQ(QuorvexRequestIdModel(0, nullptr, nullptr), 0);
  EXPECT_EQ(lastError(), 10060) << "sent, and the silent unit timed out";
  EXPECT_EQ(unit_->take(true), (Bytes{0x55, 0x55}));
}

// A negative length never reaches the socket layer as a huge one: the pass
// -through exports and the n-byte exchanges refuse it with 6, send nothing
// and consume nothing of what waits on the tunnel.
TEST_F(RobustConnectedInputsTest, NegativeAndOversizedLengthsNeverReachTheSocket) {
  setUnit(0, 0);
  unsigned char buffer[8];
  std::memset(buffer, 'Z', sizeof buffer);
  // A negative int converted to an unsigned size becomes enormous; -1 would turn into the largest
  // value of the type. The check must therefore come before any such conversion.
  for (int length : {-1, -4, INT_MIN}) {
    EXPECT_EQ(QuorvexSendSerialData(0, kData, length), 0) << length;
    EXPECT_EQ(lastError(), 6) << length;
    EXPECT_EQ(QuorvexReceiveSerialData(0, buffer, length), 0) << length;
    EXPECT_EQ(lastError(), 6) << length;
  }
  EXPECT_EQ(unit_->take(), Bytes{});
  // The buffer keeps its fill, so the refused receives did not write to it.
  EXPECT_EQ(buffer[0], 'Z');

  // Bytes waiting on the tunnel stay there through refused and empty
  // receives, and arrive with the next real one.
  ASSERT_EQ(QuorvexSendSerialData(0, kData, 3), 3);
  // Besides checking the data, this waits until the peer has the three bytes and gives their echo
  // time to travel back, so that the receives below really have something waiting for them.
  EXPECT_EQ(unit_->take(true), (Bytes{1, 2, 3}));
  EXPECT_EQ(QuorvexReceiveSerialData(0, buffer, -1), 0);
  EXPECT_EQ(QuorvexReceiveSerialData(0, buffer, 0), 0);
  // Asking for nothing is not an error: it returns 0 like the refused call before it, but with
  // code 0 in place of 6.
  EXPECT_EQ(lastError(), 0);
  EXPECT_EQ(buffer[0], 'Z');
  // Asks for 8 and gets the 3 that are there: the receive returns what has arrived and does not
  // hold out for the full length.
  EXPECT_EQ(QuorvexReceiveSerialData(0, buffer, 8), 3);
  EXPECT_EQ(std::memcmp(buffer, kData, 3), 0);

  // The n-byte exchanges take 1..16 bytes each way.
  std::uint8_t reply[kMaxExchange] = {};
  // One byte longer than an exchange may carry, so that the oversized length 17 still lies within
  // the array.
  const std::uint8_t command[kMaxExchange + 1] = {0xE4};
  // The first six pairs break one length and keep the other in range, so each check has to work on
  // its own; the last breaks both at once.
  for (auto [commandLength, replyLength] :
       {std::pair{-1, 2}, std::pair{0, 2}, std::pair{17, 2}, std::pair{1, -1}, std::pair{1, 0},
        std::pair{1, 17}, std::pair{INT_MIN, INT_MIN}}) {
    EXPECT_EQ(getPICparameter2(0, command, commandLength, reply, replyLength), 0)
        << commandLength << " " << replyLength;
    EXPECT_EQ(lastError(), 6);
  }
  // The write-only exchange has a single length, tested just outside both ends of 1..16 and at
  // extremes.
  for (int length : {-1, 0, 17, INT_MAX}) {
    EXPECT_EQ(setPICparameter2(0, command, length), 0) << length;
    EXPECT_EQ(lastError(), 6);
  }
  // A firmware block longer than the size command can say is refused.
  for (int count : {65536, INT_MAX}) {
    // The block really holds 8 bytes, so the count must be refused before any data is read. The
    // limit is that of a 16-bit number: 65535 still fits, while 65536 cut to 16 bits would become
    // 0.
    EXPECT_EQ(QuorvexPicFirmwareUpdate(0, 0, kData, count), 0) << count;
    EXPECT_EQ(lastError(), 6);
  }
  EXPECT_EQ(unit_->take(), Bytes{});
}

// Values at the limits of every range check, one row per limit: a refused
// value fails with 6 and sends nothing; an accepted one goes out to the unit
// (the echo unit answers writes; longer replies time out, which is fine
// here).
TEST_F(RobustConnectedInputsTest, ValuesAtTheLimitsOfEveryRangeCheck) {
  // Model and generation belong to the row because several limits depend on them: pulse channel 4
  // is accepted on model 5, while channel 3 is already refused on model 6.
  struct Row {
    const char* what;
    int model;
    int generation;
    std::function<int()> call;
    // Means that the value passed the range check and something was sent. The call may still fail
    // with a timeout, so success is not required.
    bool accepted;
    bool echo = true;  // off: the unit stays silent, so a long dialogue ends at once
  };
  int v = 0, w = 0;
  // Holds 131072 bytes, two for each of 65536 steps, so even the row that is one step too long
  // points at real memory. The row with INT_MIN steps passes a null pointer and is accepted all
  // the same, because a count below zero means that there is no data to read.
  std::vector<unsigned char> firmware(2 * 65535 + 2, 0x11);
  // Most limits come as neighbours, the last value accepted and the first refused. The mail rows
  // are judged by the low byte: 287 is 0x11F with low byte 31 and passes, 288 is 0x120 with low
  // byte 32 and fails, and -1 has low byte 255 and fails. The switching time has an upper limit
  // alone, so INT_MIN passes.
  const Row rows[] = {
      {"disconnection -1", 0, 0, [] { return QuorvexSetDisconnectionTime(0, -1); }, false},
      {"disconnection 0", 0, 0, [] { return QuorvexSetDisconnectionTime(0, 0); }, true},
      {"disconnection 15", 0, 0, [] { return QuorvexSetDisconnectionTime(0, 15); }, true},
      {"disconnection 16", 0, 0, [] { return QuorvexSetDisconnectionTime(0, 16); }, false},
      {"disconnection INT_MIN", 0, 0, [] { return QuorvexSetDisconnectionTime(0, INT_MIN); }, false},
      {"notice -1", 7, 0, [] { return QuorvexSetNoticeTime(0, -1); }, false},
      {"notice 0", 7, 0, [] { return QuorvexSetNoticeTime(0, 0); }, true},
      {"notice 4", 7, 0, [] { return QuorvexSetNoticeTime(0, 4); }, true},
      {"notice 5", 7, 0, [] { return QuorvexSetNoticeTime(0, 5); }, false},
      {"resend 0", 5, 0, [] { return QuorvexSetResendWaitTime(0, 0); }, false},
      {"resend 1", 5, 0, [] { return QuorvexSetResendWaitTime(0, 1); }, true},
      {"resend 15", 5, 0, [] { return QuorvexSetResendWaitTime(0, 15); }, true},
      {"resend 16", 5, 0, [] { return QuorvexSetResendWaitTime(0, 16); }, false},
      {"detect 3", 7, 0, [] { return QuorvexSetDiDetectTime(0, 3); }, false},
      {"detect 4", 7, 0, [] { return QuorvexSetDiDetectTime(0, 4); }, true},
      {"detect 20", 7, 0, [] { return QuorvexSetDiDetectTime(0, 20); }, true},
      {"detect 21", 7, 0, [] { return QuorvexSetDiDetectTime(0, 21); }, false},
      {"detect INT_MAX", 7, 0, [] { return QuorvexSetDiDetectTime(0, INT_MAX); }, false},
      {"mail logic 31", 6, 0, [] { return QuorvexSetDiMailLogic(0, 31); }, true},
      {"mail logic 32", 6, 0, [] { return QuorvexSetDiMailLogic(0, 32); }, false},
      {"mail logic 256 (low byte 0)", 6, 0, [] { return QuorvexSetDiMailLogic(0, 256); }, true},
      {"mail logic -1 (low byte 255)", 6, 0, [] { return QuorvexSetDiMailLogic(0, -1); }, false},
      {"mail logic INT_MIN (low byte 0)", 6, 0, [] { return QuorvexSetDiMailLogic(0, INT_MIN); },
       true},
      {"mail enable 288 (low byte 32)", 6, 0, [] { return QuorvexSetDiMailEnable(0, 288); }, false},
      {"mail enable 287 (low byte 31)", 6, 0, [] { return QuorvexSetDiMailEnable(0, 287); }, true},
      {"switching time INT_MIN", 4, 0, [] { return QuorvexSetAutoSwitchingTime(0, INT_MIN); }, true},
      {"switching time 15000", 4, 0, [] { return QuorvexSetAutoSwitchingTime(0, 15000); }, true},
      {"switching time 15001", 4, 0, [] { return QuorvexSetAutoSwitchingTime(0, 15001); }, false},
      {"switching time INT_MAX", 4, 0, [] { return QuorvexSetAutoSwitchingTime(0, INT_MAX); }, false},
      {"switching mask INT_MIN", 4, 0, [] { return QuorvexSetAutoSwitchingPio(0, INT_MIN); }, true},
      {"pulse config channel -1", 5, 0, [] { return QuorvexPulseModeSetConfig(0, -1, 0, 0, 0); },
       false},
      {"pulse config channel 4", 5, 0, [] { return QuorvexPulseModeSetConfig(0, 4, 0, 0, 0); }, true},
      {"pulse config channel 5", 5, 0, [] { return QuorvexPulseModeSetConfig(0, 5, 0, 0, 0); },
       false},
      {"pulse config channel 3 on model 6", 6, 0,
       [] { return QuorvexPulseModeSetConfig(0, 3, 0, 0, 0); }, false},
      {"pulse config channel 2 on model 6", 6, 0,
       [] { return QuorvexPulseModeSetConfig(0, 2, 0, 0, 0); }, true},
      {"pulse config mode -1", 5, 0, [] { return QuorvexPulseModeSetConfig(0, 0, 0, -1, 0); }, false},
      {"pulse config mode 3", 5, 0, [] { return QuorvexPulseModeSetConfig(0, 0, 0, 3, 0); }, true},
      {"pulse config mode 4", 5, 0, [] { return QuorvexPulseModeSetConfig(0, 0, 0, 4, 0); }, false},
      {"pulse config detect -1", 5, 0, [] { return QuorvexPulseModeSetConfig(0, 0, 0, 0, -1); },
       false},
      {"pulse config detect 1", 5, 0, [] { return QuorvexPulseModeSetConfig(0, 0, 0, 0, 1); }, false},
      {"pulse config detect 3", 5, 0, [] { return QuorvexPulseModeSetConfig(0, 0, 0, 0, 3); }, false},
      {"pulse config detect 4", 5, 0, [] { return QuorvexPulseModeSetConfig(0, 0, 0, 0, 4); }, true},
      {"pulse config detect 20", 5, 0, [] { return QuorvexPulseModeSetConfig(0, 0, 0, 0, 20); }, true},
      {"pulse config detect 21", 5, 0, [] { return QuorvexPulseModeSetConfig(0, 0, 0, 0, 21); },
       false},
      {"pulse config2 mode 4", 5, 3, [] { return QuorvexPulseModeSetConfig2(0, 4, 0); }, false},
      {"pulse config2 detect 0", 5, 3, [] { return QuorvexPulseModeSetConfig2(0, 3, 0); }, true},
      {"pulse config2 detect 21", 5, 3, [] { return QuorvexPulseModeSetConfig2(0, 0, 21); }, false},
      {"pulse channel flags 5", 5, 3, [] { return QuorvexPulseModeSetConfigChannel(0, 5, 1, 1); },
       false},
      {"pulse channel flags 4", 5, 3, [] { return QuorvexPulseModeSetConfigChannel(0, 4, 1, 1); },
       true},
      {"pulse channel flags read -1", 5, 3,
       [&] { return QuorvexPulseModeGetConfigChannel(0, -1, &v, &w); }, false},
      {"pulse channel flags read 4", 5, 3,
       [&] { return QuorvexPulseModeGetConfigChannel(0, 4, &v, &w); }, true},
      {"pulse alert channel 5", 5, 3, [] { return QuorvexPulseModeSetAlart(0, 5, 0, 0); }, false},
      {"pulse alert mode INT_MIN, value max", 5, 3,
       [] { return QuorvexPulseModeSetAlart(0, 4, INT_MIN, 0xFFFFFFFFu); }, true},
      {"pulse count2 channel -1", 5, 3, [&] { return QuorvexPulseModeGetCount2(0, -1, &v); }, false},
      {"pulse count2 channel 5", 5, 3, [&] { return QuorvexPulseModeGetCount2(0, 5, &v); }, false},
      {"pulse count2 channel 4", 5, 3, [&] { return QuorvexPulseModeGetCount2(0, 4, &v); }, true},
      {"input -1 on model 5", 5, 0, [&] { return QuorvexInPio(0, -1, &v); }, false},
      {"input 4 on model 5", 5, 0, [&] { return QuorvexInPio(0, 4, &v); }, true},
      {"input 5 on model 5", 5, 0, [&] { return QuorvexInPio(0, 5, &v); }, false},
      {"input 6 on model 2, generation 3", 2, 3, [&] { return QuorvexInPio(0, 6, &v); }, true},
      {"input 7 on model 2, generation 3", 2, 3, [&] { return QuorvexInPio(0, 7, &v); }, false},
      {"input 2 on model 7", 7, 0, [&] { return QuorvexInPio(0, 2, &v); }, false},
      {"input INT_MIN on model 0", 0, 0, [&] { return QuorvexInPio(0, INT_MIN, &v); }, false},
      {"output 4 on model 0", 0, 0, [] { return QuorvexOutPio(0, 4, 1); }, true},
      {"output 5 on model 0", 0, 0, [] { return QuorvexOutPio(0, 5, 1); }, false},
      {"output INT_MAX on model 0", 0, 0, [] { return QuorvexOutPio(0, INT_MAX, 1); }, false},
      {"output 2 on model 1, generation 3", 1, 3, [] { return QuorvexOutPio(0, 2, 1); }, true},
      {"output 3 on model 1, generation 3", 1, 3, [] { return QuorvexOutPio(0, 3, 1); }, false},
      {"read-back -1 on model 0", 0, 0, [&] { return QuorvexGetOut(0, -1, &v); }, false},
      {"read-back 4 on model 0", 0, 0, [&] { return QuorvexGetOut(0, 4, &v); }, true},
      {"firmware 65535 steps", 0, 0,
       [&] { return QuorvexPicFirmwareUpdate(0, 0, firmware.data(), 65535); }, true, false},
      {"firmware 65536 steps", 0, 0,
       [&] { return QuorvexPicFirmwareUpdate(0, 0, firmware.data(), 65536); }, false, false},
      {"firmware INT_MIN steps (none)", 0, 0,
       [&] { return QuorvexPicFirmwareUpdate(0, 0, nullptr, INT_MIN); }, true},
  };
  // The rows share one tunnel and run in order, so each one sets the unit and the echo anew and
  // empties the peer's buffer before the next begins.
  for (const Row& row : rows) {
    setUnit(row.model, row.generation);
    unit_->setEcho(row.echo);
    const int result = row.call();
    // Waits for bytes only when some are due, which keeps the many refused rows quick. Bytes left
    // untaken here would make the next refused row look as if it had sent something.
    const Bytes sent = unit_->take(row.accepted);
    if (row.accepted) {
      // Any code but 6 will do: a write answered by its echo ends with success, while a read that
      // needs a longer reply ends with a timeout.
      EXPECT_NE(lastError(), 6) << row.what;
      EXPECT_FALSE(sent.empty()) << row.what << ": accepted, so it goes out";
    } else {
      EXPECT_EQ(result, 0) << row.what;
      // A result of 0 could also mean a timeout, so the code is needed to show that the value
      // itself was refused.
      EXPECT_EQ(lastError(), 6) << row.what;
      EXPECT_EQ(sent, Bytes{}) << row.what;
    }
  }
}

// Any 32-bit timeout and model code is stored; a model code outside the
// table makes the unit exports succeed without sending.
TEST_F(RobustConnectedInputsTest, ExtremeModelCodesAndTimeoutsAreStored) {
  // Two values close to zero and both ends of the int range, all outside the model table.
  for (int value : {INT_MIN, -2, 11, INT_MAX}) {
    ASSERT_EQ(QuorvexSetModel(0, value), 1);
    int model = 0;
    ASSERT_EQ(QuorvexGetModel(0, &model), 1);
    EXPECT_EQ(model, value);
    // Starts at -1 so that the 0 checked below can only have been written by the call.
    int in = -1;
    EXPECT_EQ(QuorvexInPio(0, 0, &in), 1) << value;
    EXPECT_EQ(in, 0);
    EXPECT_EQ(QuorvexOutPioAll(0, -1), 1) << value;
    // On model 7 the same value is out of the range 4..20 and gives 6. Success here shows that the
    // model is looked at before the value.
    EXPECT_EQ(QuorvexSetDiDetectTime(0, INT_MIN), 1) << value << ": no value check either";
  }
  // Covers all calls of the loop at once: they reported success, yet nothing reached the unit.
  EXPECT_EQ(unit_->take(), Bytes{});
  for (int value : {INT_MIN, 0, INT_MAX}) {
    ASSERT_EQ(QuorvexSetTimeOut(0, value), 1);
    // The values are stored as given, without clamping. No exchange follows in this test, so none
    // of these timeouts is ever waited out.
    EXPECT_EQ(gTable[0].timeoutMs, value);
  }
}

// The rate of QuorvexSetSerialParameter is looked up before anything is
// sent: a rate the baud table does not hold fails with 4, at any value.
TEST_F(RobustInputsTest, SerialRatesOutsideTheBaudTableSendNothing) {
  FakeModule module(61);
  // A reference into the table, so the lines below change slot 0 itself: its datagrams go to the
  // fake module, and the two accepted rates wait 100 ms each for an answer that does not come.
  DeviceRecord& r = foundSlot(0);
  r.address = module.address();
  r.timeoutMs = 100;
  // 299 and 301 surround the valid 300, and 921599 and 921601 the valid 921600. A simple range
  // check would let 301 and 921599 through, so these show that the rate must match an entry
  // exactly.
  for (int rate : {INT_MIN, -9600, 0, 299, 301, 921599, 921601, INT_MAX}) {
    EXPECT_EQ(QuorvexSetSerialParameter(0, rate, 8, 0, 1, 0, 10001), 0) << rate;
    EXPECT_EQ(lastError(), 4) << rate;
  }
  // Gives a datagram sent by mistake time to arrive; without the pause the list could be empty
  // merely because the check came too early.
  sleepMs(50);
  EXPECT_TRUE(module.datagrams().empty());
  // Both groups of rates return 0, so the code decides: 4 means refused before sending, 10060
  // means sent and left unanswered.
  for (int rate : {300, 921600}) {
    EXPECT_EQ(QuorvexSetSerialParameter(0, rate, 8, 0, 1, 0, 10001), 0) << rate;
    EXPECT_EQ(lastError(), 10060) << "accepted: the silent module times out";
  }
  sleepMs(50);
  // One datagram for each accepted rate, so a call that times out does not send its request again.
  EXPECT_EQ(module.datagrams().size(), 2u);
}

}  // namespace
}  // namespace qvx::test
