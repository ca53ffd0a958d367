// Queries: the errors of bad ranges, limits and steps as a table, times in
// and out (ISO 8601, epoch ms), a count plot's totals and rates, CSV.
#include "history/csv.h"
#include "history/time_text.h"
#include "history_fixture.h"

namespace {

using gw::history::Millis;
using gw::history::QueryError;
using gw::history::Reader;
using gw::history::Store;
using qvx::test::HistoryTest;
using qvx::test::kT0;

// One row of the parse table. A row with a null why must parse to exactly ms; in a row with a why,
// ms is not looked at and the text must be refused.
struct TimeCase {
  const char* text;
  Millis ms;        // when valid
  const char* why;  // nullptr: valid; else a part of the message
};

// Zone offsets are taken off to reach UTC: 09:00+01:00 and 03:30-0430 both give 08:00. A time
// without a zone is read as UTC, and a bare date is its midnight, hence kT0 less 8 hours. Digits
// past the millisecond are cut, not rounded: .3456789 gives 345, where rounding would give 346.
// The last row is the first millisecond of the year 10000, one past the largest time accepted.
const TimeCase kTimeCases[] = {
    {"1798099200000", kT0, nullptr},
    {"0", 0, nullptr},
    {"-1000", -1000, nullptr},
    {"2026-12-24T08:00:00Z", kT0, nullptr},
    {"2026-12-24T08:00:00.345Z", kT0 + 345, nullptr},
    {"2026-12-24T08:00:00.3456789Z", kT0 + 345, nullptr},
    {"2026-12-24T08:00Z", kT0, nullptr},
    {"2026-12-24T09:00:00+01:00", kT0, nullptr},
    {"2026-12-24T03:30:00-0430", kT0, nullptr},
    {"2026-12-24T09:00:00+01", kT0, nullptr},
    {"2026-12-24 08:00:00", kT0, nullptr},
    {"2026-12-24T08:00:00", kT0, nullptr},
    {"2026-12-24", kT0 - 8 * 3600000, nullptr},
    {"2024-02-29", 1709164800000, nullptr},
    {"", 0, "empty"},
    {"yesterday", 0, "not a number"},
    {"2026-13-01", 0, "no such date"},
    {"2025-02-29", 0, "no such date"},
    {"2026-12-24T24:00:00Z", 0, "no such time of day"},
    {"2026-12-24T08:00:00.Z", 0, "a fraction needs 1 to 9 digits"},
    {"2026-12-24T08:00:00Zjunk", 0, "unexpected characters"},
    {"2026-12-24T08", 0, "the time must be HH:MM"},
    {"26-12-24", 0, "not a number"},
    {"99999999999999999", 0, "too many digits"},
    {"253402300800000", 0, "outside the years 0 to 9999"},
};

TEST(HistoryTime, ParsesIso8601AndEpochMsAndSaysWhatIsWrong) {
  for (const TimeCase& c : kTimeCases) {
    // No valid row expects -7, so a parse that reports success without storing a time fails the
    // comparison below.
    Millis t = -7;
    std::string error;
    bool ok = gw::history::parseTime(c.text, &t, &error);
    if (c.why == nullptr) {
      EXPECT_TRUE(ok) << c.text << ": " << error;
      EXPECT_EQ(t, c.ms) << c.text;
    } else {
      EXPECT_FALSE(ok) << c.text;
      EXPECT_NE(error.find(c.why), std::string::npos) << c.text << ": " << error;
      // The message must also quote the refused text as it was given; for the empty text that
      // means a bare pair of quotes.
      EXPECT_NE(error.find(std::string("\"") + c.text + "\""), std::string::npos) << error;
    }
  }
}

TEST(HistoryTime, FormatsUtcWithMillisecondsAndReadsItBack) {
  EXPECT_EQ(gw::history::formatIso(kT0 + 345), "2026-12-24T08:00:00.345Z");
  EXPECT_EQ(gw::history::formatIso(0), "1970-01-01T00:00:00.000Z");
  // A time before 1970 has to round down to its day and second. Rounding toward zero would leave a
  // remainder of -1 ms on 1970-01-01 instead of the last millisecond of 1969.
  EXPECT_EQ(gw::history::formatIso(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(gw::history::formatCompact(kT0), "20261224T080000Z");
  // The round trip covers the epoch, a time with milliseconds, the leap day 2000-02-29, and the
  // first and last milliseconds of the years 0 to 9999 that parseTime accepts.
  for (Millis t : {Millis(0), kT0 + 1, Millis(951782400000), Millis(-62167219200000),
                   Millis(253402300799999)}) {
    Millis back = 0;
    std::string error;
    ASSERT_TRUE(gw::history::parseTime(gw::history::formatIso(t), &back, &error)) << error;
    EXPECT_EQ(back, t);
  }
}

TEST(HistoryTime, Durations) {
  // A number without a suffix is milliseconds, so "60000" and "1m" are the same step.
  const std::pair<const char*, Millis> good[] = {
      {"500ms", 500}, {"60000", 60000}, {"30s", 30000}, {"1m", 60000}, {"2h", 7200000},
      {"1d", 86400000}};
  for (const auto& [text, ms] : good) {
    Millis v = 0;
    std::string error;
    EXPECT_TRUE(gw::history::parseDuration(text, &v, &error)) << text << ": " << error;
    EXPECT_EQ(v, ms) << text;
  }
  // Refused are no digits, zero, an unknown suffix, a sign and a fraction. The last text comes to
  // about 8.64e18 ms, which still fits a signed 64-bit number, so a check for overflow alone would
  // let it through.
  for (const char* text : {"", "0", "1w", "m", "-5s", "1.5m", "99999999999d"}) {
    Millis v = 0;
    std::string error;
    EXPECT_FALSE(gw::history::parseDuration(text, &v, &error)) << text;
    EXPECT_NE(error.find("is not a step"), std::string::npos) << error;
  }
}

// ---- errors of the queries ----------------------------------------------------

struct QueryCase {
  const char* what;
  // Runs one query on the reader it is given and returns the query's own result, so that queries
  // of different types fit in one table.
  std::function<bool(Reader&, QueryError*)> run;
  QueryError::Kind kind;
  const char* message;  // the whole message (the file's name replaced by FILE)
};

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class HistoryQueryErrors : public HistoryTest {};

TEST_F(HistoryQueryErrors, BadRangesLimitsAndStepsAreRefusedWithAClearMessage) {
  gw::HistoryConfig cfg = config();
  {
    // The store lives in its own block, so it is gone before the reader opens the file. The sync
    // at the end must succeed first: the name lookups below need both units in the file.
    Store store(cfg);
    store.start();
    store.read({"025156000050", "press-1"}, read(kT0, 1));
    store.read({"025156000051", "press-1"}, read(kT0, 1));  // a second unit by that name
    ASSERT_TRUE(store.sync(5000));
  }
  using K = QueryError::Kind;
  // Each of these helpers returns a closure that runs later, from the table. The closures copy
  // their arguments, since the helper's parameters are gone by then.
  auto events = [](Millis from, Millis to, int limit, std::optional<int> channel = {}) {
    return [=](Reader& r, QueryError* e) {
      gw::history::EventQuery q;
      q.unit = "025156000050";
      q.from = from;
      q.to = to;
      q.limit = limit;
      q.channel = channel;
      gw::history::EventsResult out;
      return r.events(q, &out, e);
    };
  };
  auto counts = [](Millis from, Millis to, Millis step, int counter = -1) {
    return [=](Reader& r, QueryError* e) {
      gw::history::CountQuery q;
      q.unit = "025156000050";
      q.from = from;
      q.to = to;
      q.step = step;
      q.counter = counter;
      gw::history::CountSeries out;
      return r.counts(q, &out, e);
    };
  };
  auto audit = [](Millis from, Millis to, int limit) {
    return [=](Reader& r, QueryError* e) {
      gw::history::AuditQuery q;
      q.from = from;
      q.to = to;
      q.limit = limit;
      gw::history::AuditList out;
      return r.audit(q, &out, e);
    };
  };
  auto find = [](const char* unit) {
    return [=](Reader& r, QueryError* e) {
      gw::history::UnitInfo info;
      return r.findUnit(unit, &info, e);
    };
  };
  // Limits are tried one past their ends, such as 100001 and channel 32. Seven days in steps of 10
  // s are 604800 / 10 = 60480 steps, over the 20000 allowed. The 999 ms case would also hold far
  // too many steps, so its message shows that the shortest step is checked before their number.
  // The counter case takes a step of 365 days, 58 steps since 1970, so that the counter is its one
  // mistake; the LL keeps that product from overflowing an int.
  const QueryCase cases[] = {
      {"from after to", events(kT0 + 1, kT0, 10), K::BadRequest,
       "the range is empty: from (2026-12-24T08:00:00.001Z) must be before to "
       "(2026-12-24T08:00:00.000Z)"},
      {"empty range", events(kT0, kT0, 10), K::BadRequest,
       "the range is empty: from (2026-12-24T08:00:00.000Z) must be before to "
       "(2026-12-24T08:00:00.000Z)"},
      {"limit 0", events(0, kT0, 0), K::BadRequest, "limit must be between 1 and 100000 (got 0)"},
      {"limit over the maximum", events(0, kT0, 100001), K::BadRequest,
       "limit must be between 1 and 100000 (got 100001)"},
      {"channel", events(0, kT0, 10, 32), K::BadRequest, "channel must be between 0 and 31 (got 32)"},
      {"step too short", counts(0, kT0, 999), K::BadRequest, "step must be at least 1 s (got 999 ms)"},
      {"too many steps", counts(kT0 - 7 * 86400000LL, kT0, 10000), K::BadRequest,
       "the range holds 60480 steps of 10000 ms; at most 20000 (take a longer step or a shorter "
       "range)"},
      {"counter", counts(0, kT0, 60000LL * 60 * 24 * 365, 5), K::BadRequest,
       "no counter 5 (pulse, or channels 0 to 4)"},
      {"audit range", audit(kT0, 0, 10), K::BadRequest,
       "the range is empty: from (2026-12-24T08:00:00.000Z) must be before to "
       "(1970-01-01T00:00:00.000Z)"},
      {"audit limit", audit(0, kT0, -5), K::BadRequest, "limit must be between 1 and 100000 (got -5)"},
      {"unknown unit", find("press-9"), K::NotFound, "no unit \"press-9\" in FILE"},
      {"a name of two units", find("press-1"), K::BadRequest,
       "\"press-1\" is the name of 2 units in FILE (025156000050, 025156000051): give the key"},
  };
  Reader reader(cfg.path);
  for (const QueryCase& c : cases) {
    // A new error for each case, so a kind or message left by the case before cannot pass for this
    // one's.
    QueryError e;
    EXPECT_FALSE(c.run(reader, &e)) << c.what;
    EXPECT_EQ(e.kind, c.kind) << c.what;
    std::string message = e.message;
    // The path differs with the test's directory, so it is replaced before the whole message is
    // compared. Messages that do not name the file stay as they are.
    std::size_t at = message.find(cfg.path);
    if (at != std::string::npos) message.replace(at, cfg.path.size(), "FILE");
    EXPECT_EQ(message, c.message) << c.what;
  }
  // The outer parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ((QueryError{QueryError::Kind::BadRequest, ""}.httpStatus()), 400);
  EXPECT_EQ((QueryError{QueryError::Kind::NotFound, ""}.httpStatus()), 404);
  EXPECT_EQ((QueryError{QueryError::Kind::Unavailable, ""}.httpStatus()), 503);
  // A file that is not there, or not a history.
  Reader missing((dir() / "none.db").string());
  QueryError e;
  std::vector<gw::history::UnitInfo> units;
  EXPECT_FALSE(missing.units(&units, &e));
  EXPECT_EQ(e.kind, QueryError::Kind::Unavailable);
  EXPECT_NE(e.message.find("cannot open"), std::string::npos) << e.message;
  EXPECT_FALSE(std::filesystem::exists(dir() / "none.db"));  // a reader never creates it
}

TEST_F(HistoryTest, ACountPlotHasTheTotalAndRateOfEveryStep) {
  gw::HistoryConfig cfg = config();
  const std::string key = "025156000050";
  {
    Store store(cfg);
    store.start();
    // 10 counts in the first minute, none in the second, 30 in the third
    // (the unit restarted in it), and one step before the plot's range.
    store.read({key, "press-1"}, read(kT0 - 5000, 100));
    store.read({key, "press-1"}, read(kT0 + 1000, 105));
    store.read({key, "press-1"}, read(kT0 + 59000, 110));
    store.read({key, "press-1"}, read(kT0 + 121000, 130));
    // A count below the one before means a restart, and the new count is added whole: 130 + 10 =
    // 140. The third minute thus rises by 20 + 10 = 30.
    store.read({key, "press-1"}, read(kT0 + 150000, 10));
    ASSERT_TRUE(store.sync(5000));
  }
  Reader reader(cfg.path);
  gw::history::CountQuery q;
  q.unit = key;
  q.from = kT0;
  q.to = kT0 + 4 * 60000;
  q.step = 60000;
  gw::history::CountSeries s;
  QueryError e;
  ASSERT_TRUE(reader.counts(q, &s, &e)) << e.message;
  ASSERT_EQ(s.points.size(), 4u);
  // A point carries the total at the end of its step, and a step without reads repeats the one
  // before. The rate is the step's rise divided by its 60 seconds.
  const std::uint64_t totals[] = {110, 110, 140, 140};
  const double rates[] = {10 / 60.0, 0, 30 / 60.0, 0};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(s.points[i].t, kT0 + i * 60000);
    EXPECT_TRUE(s.points[i].known);
    EXPECT_EQ(s.points[i].total, totals[i]) << i;
    EXPECT_DOUBLE_EQ(s.points[i].rate, rates[i]) << i;
  }
  // Before the first step in the file nothing is known.
  q.from = kT0 - 120000;
  q.to = kT0 - 60000;
  ASSERT_TRUE(reader.counts(q, &s, &e));
  // The same series held four points before, so this also shows that a query replaces the points
  // and does not append to them.
  ASSERT_EQ(s.points.size(), 1u);
  EXPECT_FALSE(s.points[0].known);
  // An unknown step still prints a total and rate of 0; the last column is what tells it from a
  // step that truly counted nothing.
  std::string csv = gw::history::countsCsv(s);
  EXPECT_EQ(csv,
            "time,t_ms,unit,name,counter,total,rate_per_s,known\r\n"
            "2026-12-24T07:58:00.000Z,1798099080000,025156000050,press-1,pulse,0,0.000,0\r\n");
}

TEST(HistoryCsv, QuotesAsRfc4180SaysAndDisarmsFormulas) {
  EXPECT_EQ(gw::history::csvField("plain"), "plain");
  EXPECT_EQ(gw::history::csvField("a,b"), "\"a,b\"");
  EXPECT_EQ(gw::history::csvField("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(gw::history::csvField("two\r\nlines"), "\"two\r\nlines\"");
  EXPECT_EQ(gw::history::csvField(""), "");
  // Text that a spreadsheet would run as a formula, and text that is safe.
  const std::pair<const char*, const char*> texts[] = {
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"+1", "\"'+1\""},
      {"-2+3", "\"'-2+3\""},
      {"@SUM(A1)", "\"'@SUM(A1)\""},
      {"\tx", "\"'\tx\""},
      {"\rx", "\"'\rx\""},
      {"press-1", "press-1"},
      {"a=b", "a=b"},
      {"", ""},
  };
  // csvText adds an apostrophe, and quotes the field, when the first character is =, +, -, @, a
  // tab or a carriage return. "+1" is quoted though it holds no comma, while "a=b" stays as it is
  // because its sign is not in front.
  for (const auto& [in, want] : texts) EXPECT_EQ(gw::history::csvText(in), want) << in;
  // The client and the Modbus unit are left unset, and come out as an empty field and 0. The
  // command holds both a comma and quotes, so it is the one field here that must be quoted.
  gw::history::AuditRow r;
  r.id = 7;
  r.asked = kT0;
  r.finished = kT0 + 20;
  r.side = gw::history::Side::Mqtt;
  r.topic = "quorvex/gw/press-1/output/1/set";
  r.unit = {"025156000050", "press-1"};
  r.command = "output 1 \"ON\", then off";
  r.outcome = gw::history::Outcome::Refused;
  r.code = 102;
  r.message = "the gateway is stopping";
  EXPECT_EQ(gw::history::auditCsv({r}),
            "id,asked,asked_ms,finished,finished_ms,side,client,topic,modbus_unit,unit,name,"
            "command,outcome,code,message\r\n"
            "7,2026-12-24T08:00:00.000Z,1798099200000,2026-12-24T08:00:00.020Z,1798099200020,mqtt,,"
            "quorvex/gw/press-1/output/1/set,0,025156000050,press-1,\"output 1 \"\"ON\"\", then "
            "off\",refused,102,the gateway is stopping\r\n");
}

}  // namespace
