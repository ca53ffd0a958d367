// The offline reader, as a user runs it: the real quorvex-gateway program on
// a history file written by the store, its text and CSV, and its errors.
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "history_fixture.h"

namespace {

using gw::history::Store;
using gw::history::Millis;
using qvx::test::HistoryTest;
using qvx::test::kT0;

// What one run of the program left behind. The status stays -1 unless the run ends in a normal
// exit, so a popen that fails cannot pass for any of the statuses 0, 1 and 2 the tests expect.
struct Output {
  int status = -1;
  std::string out;  // standard output and error, in that order
};

// Runs the program through the shell and waits for it to end. The arguments go into the command
// line unquoted, so the shell splits them at blanks: a path or value with a space in it would
// arrive as several arguments.
Output gateway(const std::string& args) {
  Output r;
  std::string command = std::string(QVX_GATEWAY_BIN) + " history " + args + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // The pipe has been read to its end by now, so a long output cannot block the child while pclose
  // waits for it.
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Gives every test a fresh history of one unit: two reads, one loss of connection and one audited
// command. The exact outputs expected below depend on these values.
class HistoryCliTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    cfg_ = config();
    Store store(cfg_);
    store.start();
    const gw::history::UnitId press{"025156000050", "press-1"};
    // The first read yields eight "first value seen" events, four inputs and four outputs. The
    // second drops input 0 and raises the count from 10 to 25; with the state change below that
    // makes the ten events the text lists.
    store.read(press, read(kT0, 10, 0b0001));
    store.read(press, read(kT0 + 1000, 25, 0b0000));
    store.state(press, kT0 + 2000, gw::history::UnitStatus::Offline, 10060, "Connection timed out.");
    gw::history::AuditEntry a;
    a.side = gw::history::Side::Http;
    a.client = "127.0.0.1:53000";
    a.unit = press;
    // The comma and the quotes are there to make the CSV writer quote this field.
    a.command = "PUT output 1 on, \"now\"";
    a.asked = kT0 + 3000;
    a.finished = kT0 + 3012;
    a.outcome = gw::history::Outcome::Done;
    ASSERT_EQ(store.audit(a), Store::AuditResult::Committed);
    // Reads and states are written in the background, so they must be flushed before another
    // process looks at the file. The store itself ends with this function, before any test body
    // runs the program.
    ASSERT_TRUE(store.sync(5000));
  }
  std::string file() const { return "--file " + cfg_.path; }
  gw::HistoryConfig cfg_;
};

TEST_F(HistoryCliTest, EventsAsTextAndCsv) {
  Output text = gateway(file() + " events press-1 --from 2026-12-24 --to 2026-12-25");
  ASSERT_EQ(text.status, 0) << text.out;
  EXPECT_EQ(text.out,
            "# 025156000050 (press-1): 10 events from 2026-12-24T00:00:00.000Z to "
            "2026-12-25T00:00:00.000Z, newest first\n"
            "2026-12-24T08:00:02.000Z  state      offline    error 10060: Connection timed out.\n"
            "2026-12-24T08:00:01.000Z  input 0    0          \n"
            "2026-12-24T08:00:00.000Z  output 3   0          (first value seen)\n"
            "2026-12-24T08:00:00.000Z  output 2   0          (first value seen)\n"
            "2026-12-24T08:00:00.000Z  output 1   0          (first value seen)\n"
            "2026-12-24T08:00:00.000Z  output 0   0          (first value seen)\n"
            "2026-12-24T08:00:00.000Z  input 3    0          (first value seen)\n"
            "2026-12-24T08:00:00.000Z  input 2    0          (first value seen)\n"
            "2026-12-24T08:00:00.000Z  input 1    0          (first value seen)\n"
            "2026-12-24T08:00:00.000Z  input 0    1          (first value seen)\n");
  // Channel 0 matches input 0 and output 0, three events in all; the limit keeps the newest two
  // and drops the first value of input 0. The bounds also try two more time forms: milliseconds,
  // and an offset, where 10:00+01:00 is 08:00 plus one hour in UTC.
  Output csv = gateway(file() + " events 025156000050 --channel 0 --limit 2 --from " +
                    std::to_string(kT0) + " --to 2026-12-24T10:00:00+01:00 --csv");
  ASSERT_EQ(csv.status, 0) << csv.out;
  EXPECT_EQ(csv.out,
            "time,t_ms,unit,name,kind,channel,value,initial,code,text\r\n"
            "2026-12-24T08:00:01.000Z,1798099201000,025156000050,press-1,input,0,0,0,0,\r\n"
            "2026-12-24T08:00:00.000Z,1798099200000,025156000050,press-1,output,0,0,1,0,\r\n");
}

TEST_F(HistoryCliTest, TotalsCountsUnitsAuditAndCheck) {
  Output totals = gateway(file() + " totals --csv");
  ASSERT_EQ(totals.status, 0) << totals.out;
  EXPECT_EQ(totals.out,
            "unit,name,counter,total,raw,time,t_ms\r\n"
            "025156000050,press-1,pulse,25,25,2026-12-24T08:00:01.000Z,1798099201000\r\n");
  // Three steps of 1 s. The second rises from 10 to 25, hence 15.000/s; the first shows a rate of
  // 0 although its total is 10, as the first count seen is no rise.
  Output counts = gateway(file() + " counts press-1 --from 2026-12-24T08:00Z --to 2026-12-24T08:00:03Z --step 1s");
  ASSERT_EQ(counts.status, 0) << counts.out;
  EXPECT_EQ(counts.out,
            "# 025156000050 (press-1), pulse: total and rate per 1 s\n"
            "2026-12-24T08:00:00.000Z                    10         0.000/s\n"
            "2026-12-24T08:00:01.000Z                    25        15.000/s\n"
            "2026-12-24T08:00:02.000Z                    25         0.000/s\n");
  Output units = gateway(file() + " units");
  ASSERT_EQ(units.status, 0) << units.out;
  EXPECT_NE(units.out.find("025156000050         press-1                  2026-12-24T08:00:00.000Z"),
            std::string::npos)
      << units.out;
  units = gateway(file() + " units --csv");
  EXPECT_EQ(units.out,
            "unit,name,first,first_ms\r\n"
            "025156000050,press-1,2026-12-24T08:00:00.000Z,1798099200000\r\n");
  Output audit = gateway(file() + " audit --unit press-1 --from 2026-12-24 --to 2026-12-25 --csv");
  ASSERT_EQ(audit.status, 0) << audit.out;
  // The match starts after the row's leading columns. Inside the quoted field each quote is
  // doubled.
  EXPECT_NE(audit.out.find(",http,127.0.0.1:53000,,0,025156000050,press-1,"
                           "\"PUT output 1 on, \"\"now\"\"\",done,0,\r\n"),
            std::string::npos)
      << audit.out;
  Output check = gateway(file() + " check");
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_EQ(check.out, cfg_.path + ": ok\n");
}

TEST_F(HistoryCliTest, TheConfigurationNamesTheFile) {
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // program reads it. Its relative path must be found beside the configuration, not in the working
  // directory the program inherits.
  std::ofstream(dir() / "gateway.toml") << "[history]\npath = \"history.db\"\n";
  Output r = gateway("--config " + (dir() / "gateway.toml").string() + " totals");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("press-1"), std::string::npos) << r.out;
}

TEST_F(HistoryCliTest, BadCommandLinesAndMissingFilesSayWhy) {
  struct Case {
    std::string args;
    int status;
    const char* says;
  };
  // Status 2 means the command line or the configuration is unusable; 1 means the request was well
  // formed but the history could not answer it, as with an unknown unit or a missing database.
  const Case cases[] = {
      {"totals", 2, "give --file DB or --config FILE"},
      {file(), 2, "give a command"},
      {file() + " frobnicate", 2, "unknown command: frobnicate"},
      {file() + " events", 2, "events needs one UNIT"},
      {file() + " events press-1 --from yesterday", 2,
       "--from: \"yesterday\" is not a time (not a number"},
      {file() + " events press-1 --limit 0", 2, "limit must be between 1 and 100000 (got 0)"},
      {file() + " events press-1 --limit x", 2, "--limit needs a number (got \"x\")"},
      {file() + " events press-2", 1, "no unit \"press-2\" in"},
      {file() + " counts press-1 --step 1w", 2, "--step: \"1w\" is not a step"},
      {file() + " counts press-1 --counter 9", 2, "--counter needs pulse or a channel 0..4"},
      {file() + " events press-1 --bogus 1", 2, "unknown option: --bogus"},
      {"--file " + (dir() / "none.db").string() + " units", 1, "the history cannot be read"},
      {"--config " + (dir() / "none.toml").string() + " units", 2, "cannot read the file"},
  };
  for (const Case& c : cases) {
    Output r = gateway(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << "\n" << r.out;
  }
  Output help = gateway("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: quorvex-gateway history"), std::string::npos);
}

}  // namespace
