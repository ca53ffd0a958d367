// The scale of the library's fixed pauses. This program runs with the pauses
// shortened (the environment below), so that its tests do not wait out a
// module's restart times; the pauses' full lengths are checked end to end.
#include <chrono>
#include <climits>

#include "library_fixture.h"

namespace qvx::test {
namespace {

class ShortPauses : public ::testing::Environment {
 public:
  void SetUp() override { setPauseScalePercent(kUnitTestPausePercent); }
  void TearDown() override { setPauseScalePercent(100); }
};
::testing::Environment* const kShortPauses =
    ::testing::AddGlobalTestEnvironment(new ShortPauses);

class PauseScaleTest : public ::testing::Test {
 protected:
  void TearDown() override { setPauseScalePercent(kUnitTestPausePercent); }
};

TEST_F(PauseScaleTest, LengthsAtEachScale) {
  const struct {
    int percent;  // as set
    int held;     // as read back
    int ms;
    int length;
  } cases[] = {
      {100, 100, 1000, 1000},      {100, 100, 2000, 2000},  {10, 10, 1000, 100},
      {10, 10, 2000, 200},         {10, 10, 100, 10},       {1, 1, 100, 1},
      {1, 1, 50, 0},               {0, 0, 1000, 0},         {10, 10, 0, 0},
      {10, 10, -5, 0},             {100, 100, INT_MIN, 0},  {250, 100, 1000, 1000},
      {-3, 0, 1000, 0},            {50, 50, INT_MAX, INT_MAX / 2},
      {100, 100, INT_MAX, INT_MAX},
  };
  for (const auto& c : cases) {
    setPauseScalePercent(c.percent);
    EXPECT_EQ(pauseScalePercent(), c.held) << c.percent;
    EXPECT_EQ(pauseLengthMs(c.ms), c.length) << c.percent << "% of " << c.ms;
  }
}

TEST_F(PauseScaleTest, PauseSleepsTheScaledLength) {
  using Clock = std::chrono::steady_clock;
  const auto took = [](int ms) {
    const auto start = Clock::now();
    pauseMs(ms);
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  };
  setPauseScalePercent(10);
  const long long tenth = took(2000);
  EXPECT_GE(tenth, 200);
  EXPECT_LT(tenth, 1500);
  setPauseScalePercent(0);
  EXPECT_LT(took(60000), 1000);
  setPauseScalePercent(100);
  EXPECT_GE(took(300), 300);
}

TEST(PauseScaleEnvironmentTest, UnitTestsRunWithShortPauses) {
  EXPECT_EQ(pauseScalePercent(), kUnitTestPausePercent);
  {
    RealPauses real;
    EXPECT_EQ(pauseScalePercent(), 100);
  }
  EXPECT_EQ(pauseScalePercent(), kUnitTestPausePercent);
}

}  // namespace
}  // namespace qvx::test
