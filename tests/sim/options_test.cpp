// The quorvex-sim program's options and settings file.
#include <cstdio>
#include <fstream>

#include "options.h"
#include "raw.h"

namespace qvx::simtest {
namespace {

using namespace qvx::sim;

// Feeds a command line and a settings file through parseArguments, then asks unitSettings for the
// state and faults of a single unit. Lines before a "unit" line apply to both units, those after
// it to the named one, so the two results are compared value by value. Options from the command
// line and the file end up in the same Options object.
TEST(ProgramOptions, CommandLineAndSettingsFileMakeUnits) {
  const std::string path = "quorvex_sim_options_test.conf";
  {
    // The stream lives in its own block, so the file is written out and closed before the parser
    // opens it.
    std::ofstream f(path);
    f << "# two units, the second marked\n"
         "units 2\n"
         "type _Q\n"
         "port 10003\n"
         "unit 2\n"
         "marked 0x30   # class\n"
         "id 9\n"
         "line-timing on\n"
         "packing-delay 7\n"
         "fault data:0xF0:silence\n";
  }
  std::vector<std::string> args = {"quorvex-sim", "--base", "127.0.0.20", "--firmware", "1.4",
                                   "--config", path, "-v"};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not change while argv is in use.
  for (auto& a : args) argv.push_back(&a[0]);
  app::Options o;
  std::string err;
  ASSERT_TRUE(app::parseArguments(static_cast<int>(argv.size()), argv.data(), &o, &err)) << err;
  // The file can go now, as the unit settings below are made from the Options already filled.
  std::remove(path.c_str());
  EXPECT_EQ(o.units, 2);
  EXPECT_EQ(o.base, "127.0.0.20");
  EXPECT_TRUE(o.verbose);

  UnitState a;
  UnitState b;
  std::vector<std::pair<Service, Fault>> fa;
  std::vector<std::pair<Service, Fault>> fb;
  ASSERT_TRUE(app::unitSettings(o, 1, &a, &fa, &err)) << err;
  ASSERT_TRUE(app::unitSettings(o, 2, &b, &fb, &err)) << err;
  EXPECT_EQ(a.firmType, "_Q");
  // Version 1.4 becomes 1 * 100 + 4 * 10 = 140.
  EXPECT_EQ(a.firmwareNumber(), 140);
  EXPECT_EQ(a.dataPort(), 10003);
  EXPECT_EQ(a.form, IdentityForm::Plain);
  EXPECT_EQ(a.unitId, 0);
  // The fault line stands below "unit 2" and must not reach the first unit.
  EXPECT_TRUE(fa.empty());
  EXPECT_FALSE(a.lineTiming) << "off by default";
  EXPECT_EQ(a.packingDelayMs, 3);
  EXPECT_EQ(b.form, IdentityForm::Marked);
  EXPECT_EQ(b.markedClass, 0x30);
  EXPECT_EQ(b.unitId, 9);
  EXPECT_EQ(b.dataPort(), 10003);
  EXPECT_TRUE(b.lineTiming);
  EXPECT_EQ(b.packingDelayMs, 7);
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fb[0].first, Service::Data);
}

TEST(ProgramOptions, BadValuesAreRefused) {
  // Several values lie just past a limit, such as model 8, where the identity reply has three bits
  // for 0 to 7. Others are an unknown option, a malformed fault and a word where on or off is
  // expected.
  const char* bad[][2] = {{"--units", "256"}, {"--base", "10.0.0.1"}, {"--model", "8"},
                          {"--firmware", "16.0"}, {"--frobnicate", "1"}, {"--fault", "x:y:z"},
                          {"--line-timing", "yes"}, {"--packing-delay", "-1"}};
  for (auto& b : bad) {
    std::string a0 = "quorvex-sim";
    std::string a1 = b[0];
    std::string a2 = b[1];
    char* argv[] = {&a0[0], &a1[0], &a2[0]};
    app::Options o;
    std::string err;
    UnitState s;
    std::vector<std::pair<Service, Fault>> f;
    // A value may be refused at either stage, and the second runs only if the first accepted it;
    // the test does not care which one objects.
    const bool ok = app::parseArguments(3, argv, &o, &err) && app::unitSettings(o, 1, &s, &f, &err);
    EXPECT_FALSE(ok) << b[0] << " " << b[1];
  }
}

}  // namespace
}  // namespace qvx::simtest
