// Digital I/O: entry checks, the models and channels each export refuses
// before anything is sent, and model codes outside -1..10.
#include <functional>

#include "Quorvex.h"
#include "unit_peers.h"

namespace qvx::test {
namespace {

// Exercises the ways the six digital I/O exports end without sending anything: a failed entry
// check, a refusal by model, channel or pin function, or immediate success for a model code
// outside the table. Each test connects slot 0 to a ScriptedUnit that has no script and sets the
// state to be tested through attach, gState or the slot's DeviceRecord. The closing checks then
// require that the unit received nothing and that an attached PinService saw no connection.
class IoDispatchTest : public UnitPeerTest {};

// Binds one export to fixed arguments so that one loop can put all six through the same checks.
// The writers have no output pointer, so their lambdas ignore out.
struct IoCall {
  const char* what;
  std::function<int(int index, int* out)> run;
  bool reads;
};

const IoCall kInPio{"InPio(1)", [](int i, int* v) { return QuorvexInPio(i, 1, v); }, true};
const IoCall kInPioAll{"InPioAll", [](int i, int* v) { return QuorvexInPioAll(i, v); }, true};
const IoCall kOutPio{"OutPio(1, 1)", [](int i, int*) { return QuorvexOutPio(i, 1, 1); }, false};
const IoCall kOutPioAll{"OutPioAll(7)", [](int i, int*) { return QuorvexOutPioAll(i, 7); }, false};
const IoCall kGetOut{"GetOut(1)", [](int i, int* v) { return QuorvexGetOut(i, 1, v); }, true};
const IoCall kGetOutAll{"GetOutAll", [](int i, int* v) { return QuorvexGetOutAll(i, v); }, true};
const IoCall* const kAllSix[] = {&kInPio, &kInPioAll, &kOutPio, &kOutPioAll, &kGetOut, &kGetOutAll};

TEST_F(IoDispatchTest, EntryChecksInOrderWithTheOutputPreset) {
  ScriptedUnit unit;
  attach(unit.port(), 0);
  for (const IoCall* c : kAllSix) {
    SCOPED_TRACE(c->what);
    // 77 is neither the preset nor a pin level, so a reader that skips its preset shows up, and so
    // does a write by the wrong call.
    int v = 77;
    // Slot 0 is connected and its index is valid, so the cleared flag is the sole cause of error
    // 1. It has to be set again below, or the later checks would stop at 1 too.
    gState.initialised = 0;
    EXPECT_EQ(c->run(0, &v), 0);
    EXPECT_EQ(lastError(), 1);
    EXPECT_EQ(v, c->reads ? 0 : 77) << "readers preset before any check";
    gState.initialised = 1;
    for (int index : {-1, 256}) {
      EXPECT_EQ(c->run(index, &v), 0);
      EXPECT_EQ(lastError(), 6);
    }
    EXPECT_EQ(c->run(1, &v), 0) << "slot 1 is not connected";
    EXPECT_EQ(lastError(), 5);
    if (c->reads) {
      EXPECT_EQ(c->run(1, nullptr), 0);
      EXPECT_EQ(lastError(), 5) << "the entry check comes before the pointer test";
      // On the connected slot the null pointer is the one thing wrong, which gives 6; the same
      // call on slot 1 stopped at 5.
      EXPECT_EQ(c->run(0, nullptr), 0);
      EXPECT_EQ(lastError(), 6);
    }
  }
  EXPECT_TRUE(unit.received().empty());
  EXPECT_TRUE(resultLines().empty());
}

TEST_F(IoDispatchTest, RefusedModelsChannelsAndPinFunctionsSendNothing) {
  const struct {
    int model, generation;
    // On model 1 away from generation 3, channels 0, 1 and 2 need 5, 7 and 9 in these fields. The
    // other output rows carry 5, 7, 9 as well, so their refusal must come from the model or the
    // channel. The 261 row is 256 + 5: it would pass if just the low byte were compared.
    int cpMode1, cpMode2, cpMode3;
    std::function<int(int*)> run;
    bool reads;
  } cases[] = {
      // Inputs: models -1 and 3, channels outside each model's range.
      {-1, 0, 0, 0, 0, [](int* v) { return QuorvexInPio(0, 0, v); }, true},
      {3, 3, 0, 0, 0, [](int* v) { return QuorvexInPio(0, 0, v); }, true},
      {-1, 0, 0, 0, 0, [](int* v) { return QuorvexInPioAll(0, v); }, true},
      {3, 0, 0, 0, 0, [](int* v) { return QuorvexInPioAll(0, v); }, true},
      {0, 0, 0, 0, 0, [](int* v) { return QuorvexInPio(0, 3, v); }, true},
      {0, 0, 0, 0, 0, [](int* v) { return QuorvexInPio(0, -1, v); }, true},
      {1, 3, 0, 0, 0, [](int* v) { return QuorvexInPio(0, 3, v); }, true},
      {6, 0, 0, 0, 0, [](int* v) { return QuorvexInPio(0, 3, v); }, true},
      {5, 0, 0, 0, 0, [](int* v) { return QuorvexInPio(0, 5, v); }, true},
      {7, 0, 0, 0, 0, [](int* v) { return QuorvexInPio(0, 2, v); }, true},
      {10, 0, 0, 0, 0, [](int* v) { return QuorvexInPio(0, 2, v); }, true},
      {2, 3, 0, 0, 0, [](int* v) { return QuorvexInPio(0, 7, v); }, true},
      {2, 0, 0, 0, 0, [](int* v) { return QuorvexInPio(0, 7, v); }, true},
      {2, 0, 0, 0, 0, [](int* v) { return QuorvexInPio(0, -2147483647 - 1, v); }, true},
      // Outputs: models -1, 2 and 5, channel ranges.
      {-1, 0, 5, 7, 9, [](int*) { return QuorvexOutPio(0, 0, 1); }, false},
      {2, 3, 5, 7, 9, [](int*) { return QuorvexOutPio(0, 0, 1); }, false},
      {5, 0, 5, 7, 9, [](int*) { return QuorvexOutPioAll(0, 1); }, false},
      {-1, 0, 5, 7, 9, [](int* v) { return QuorvexGetOutAll(0, v); }, true},
      {2, 0, 5, 7, 9, [](int* v) { return QuorvexGetOut(0, 0, v); }, true},
      {5, 3, 5, 7, 9, [](int* v) { return QuorvexGetOutAll(0, v); }, true},
      {0, 0, 5, 7, 9, [](int*) { return QuorvexOutPio(0, 5, 1); }, false},
      {3, 0, 5, 7, 9, [](int*) { return QuorvexOutPio(0, -1, 1); }, false},
      {8, 0, 5, 7, 9, [](int* v) { return QuorvexGetOut(0, 5, v); }, true},
      {1, 3, 5, 7, 9, [](int*) { return QuorvexOutPio(0, 3, 1); }, false},
      {1, 3, 5, 7, 9, [](int* v) { return QuorvexGetOut(0, 3, v); }, true},
      {1, 0, 5, 7, 9, [](int*) { return QuorvexOutPio(0, 3, 1); }, false},
      // Model 1 away from generation 3: each pin needs its output function.
      {1, 0, 5, 6, 9, [](int*) { return QuorvexOutPio(0, 1, 1); }, false},
      {1, 0, 4, 7, 9, [](int* v) { return QuorvexGetOut(0, 0, v); }, true},
      {1, 0, 5, 7, 8, [](int*) { return QuorvexOutPio(0, 2, 0); }, false},
      {1, 0, 261, 7, 9, [](int* v) { return QuorvexGetOut(0, 0, v); }, true},
  };
  ScriptedUnit unit;
  // Attached although no row may reach it: a model 2 row that read the pins before testing its
  // channel would show up as a connection.
  PinService pins(PinService::kShort, 0);
  DeviceRecord& r = attach(unit.port(), 0);
  pins.attach(r);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << n++ << ": model " << c.model << " generation "
                                      << c.generation);
    // One record serves all rows, so these fields are rewritten each time; a value left from the
    // row before could refuse the call for the wrong reason.
    r.model = c.model;
    r.generation = c.generation;
    r.cpMode1 = c.cpMode1;
    r.cpMode2 = c.cpMode2;
    r.cpMode3 = c.cpMode3;
    int v = 77;
    EXPECT_EQ(c.run(&v), 0);
    EXPECT_EQ(lastError(), 6);
    if (c.reads) {
      EXPECT_EQ(v, 0);
    }
  }
  EXPECT_TRUE(unit.received().empty());
  EXPECT_EQ(pins.connections(), 0);
  EXPECT_TRUE(resultLines().empty());
}

TEST_F(IoDispatchTest, ModelsOutsideTheTableSucceedAtOnceWithoutSending) {
  ScriptedUnit unit;
  PinService pins(PinService::kShort, 7);
  // 11 and -2 are the nearest codes beyond the table. -1 is refused with 6 while -2 succeeds, so a
  // plain test for negative models would be wrong.
  for (int model : {42, 11, -2}) {
    SCOPED_TRACE(model);
    std::filesystem::remove("QuorvexLog.csv");
    DeviceRecord& r = attach(unit.port(), model);
    pins.attach(r);
    int in = 77, inAll = 77, out = 77, outAll = 77;
    EXPECT_EQ(QuorvexInPio(0, 9, &in), 1) << "no channel check either";
    EXPECT_EQ(QuorvexInPioAll(0, &inAll), 1);
    EXPECT_EQ(QuorvexOutPio(0, 9, 1), 1);
    EXPECT_EQ(QuorvexOutPioAll(0, 255), 1);
    EXPECT_EQ(QuorvexGetOut(0, 9, &out), 1);
    EXPECT_EQ(QuorvexGetOutAll(0, &outAll), 1);
    EXPECT_EQ(lastError(), 0);
    EXPECT_EQ(in, 0);
    EXPECT_EQ(inAll, 0);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(outAll, 0);
    EXPECT_EQ(r.model, model);
    // Each call logs an entry line and a result line with nothing between them, where an exchange
    // would have left its own lines. The last number is the value read or written, so the readers
    // log their preset 0.
    EXPECT_EQ(logTexts(), (std::vector<std::string>{
                              "QuorvexInPio", "QuorvexInPio:0:9:0", "QuorvexInPioAll",
                              "QuorvexInPioAll:0:0", "QuorvexOutPio", "QuorvexOutPio:0:9:1",
                              "QuorvexOutPioAll", "QuorvexOutPioAll:0:255", "QuorvexGetOut",
                              "QuorvexGetOut:0:9:0", "QuorvexGetOutAll", "QuorvexGetOutAll:0:0"}));
  }
  EXPECT_TRUE(unit.received().empty());
  EXPECT_EQ(pins.connections(), 0);
}

}  // namespace
}  // namespace qvx::test
