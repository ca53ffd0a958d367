// quorvex demo: simulated units inside this process on loopback, driven
// through the library step by step.
//
// Nothing leaves loopback. The demo searches by broadcast only inside a
// private network namespace (only lo); otherwise it reaches the unit with
// QuorvexConnectDirect, which sends to the unit's own 127.0.0.x address.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "Quorvex.h"
#include "cli.h"
#include "commands.h"
#include "demo_network.h"
#include "report.h"
#include "session.h"
#include "sim/sim.h"
#include "text.h"

namespace qcli {

namespace {

namespace fs = std::filesystem;

constexpr const char* kFirstAddress = "127.0.0.70";
constexpr int kSearchWaitMs = 300;

void say(const std::string& text) { writeText(stdout, text + "\n"); }

// The trace log goes to a directory of its own, removed at the end.
class TempDirectory {
 public:
  // Makes the new directory the current one, because the library writes QuorvexLog.csv to the
  // current directory. So this object has to exist before QuorvexInit. The clock count keeps the
  // names of separate runs apart, and errors go to ec instead of being thrown.
  TempDirectory() {
    std::error_code ec;
    previous_ = fs::current_path(ec);
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = fs::temp_directory_path(ec) / ("quorvex-demo-" + std::to_string(stamp));
    if (fs::create_directory(path_, ec)) fs::current_path(path_, ec);
    ok_ = !ec;
  }
  // Steps back out before deleting, as some systems refuse to remove a directory that is in use as
  // the current one. Errors are dropped because a destructor must not throw.
  ~TempDirectory() {
    std::error_code ec;
    fs::current_path(previous_, ec);
    fs::remove_all(path_, ec);
  }
  bool ok() const { return ok_; }
  fs::path file(const char* name) const { return path_ / name; }

 private:
  fs::path previous_;
  fs::path path_;
  bool ok_ = false;
};

// Plays both ends of the conversation: the library calls act on slot_, and unit_ gives the
// simulated unit's own view to compare with. The steps build on each other's state, so their order
// in run() matters.
class Demo {
 public:
  Demo(bool privateNet, std::string how) : private_(privateNet), how_(std::move(how)) {}
  int run();

 private:
  // Runs one step: a numbered heading, then the lines the body returns. A
  // Failure thrown by the body ends the demo.
  void step(const std::string& title, const std::function<std::vector<std::string>()>& body);
  // Takes results where 0 or less means failure, so a search that finds 0 units fails here too.
  // Calls that return a slot can succeed with 0, and their callers therefore pass r >= 0 ? 1 : 0
  // instead of the slot itself.
  static void check(int ok, const char* exportName) {
    if (ok <= 0) throw Failure{std::string(exportName) + ": " + lastErrorText()};
  }
  static void expect(bool holds, const std::string& what) {
    if (!holds) throw Failure{what};
  }
  std::vector<std::string> startUnits();
  std::vector<std::string> findUnit();
  std::vector<std::string> identify();
  std::vector<std::string> readInputs();
  std::vector<std::string> switchOutputs();
  std::vector<std::string> countPulses();
  std::vector<std::string> finish();
  std::vector<std::string> traceLog(const TempDirectory& dir);

  bool private_;
  std::string how_;
  qvx::sim::Network net_{kFirstAddress};
  qvx::sim::Unit unit_;
  int slot_ = -1;
  int steps_ = 0;
  bool failed_ = false;
  // True from a successful QuorvexInit until finish() has called QuorvexEnd; run() uses it to end
  // the library after a failed step.
  bool libraryStarted_ = false;
};

// After a failure the remaining steps return before counting, so steps_ stays at the failed one:
// if step 5 throws, run() reports step 5. Lines are printed only once the body has returned them
// all, so a failing body shows its heading and the FAILED line but none of its results.
void Demo::step(const std::string& title,
                const std::function<std::vector<std::string>()>& body) {
  if (failed_) return;
  ++steps_;
  say("[" + std::to_string(steps_) + "] " + title);
  try {
    for (const std::string& line : body()) say("    " + line);
  } catch (const Failure& f) {
    say("    FAILED: " + f.message);
    failed_ = true;
  }
}

std::vector<std::string> Demo::startUnits() {
  using qvx::sim::UnitState;
  net_.setBroadcastListener(private_);
  UnitState a;
  a.setDataPort(qvx::sim::ports::kDataIdentified);  // identified during a search
  a.model = 0;
  a.unitId = 3;
  a.inputs = 0x05;
  unit_ = net_.addUnit(a);
  // The second unit is there for the search to list; the later steps work with unit_ alone. Direct
  // mode has no search to show it.
  if (private_) {
    UnitState b;
    b.firmMajor = 1;
    b.firmMinor = 4;
    b.unitId = 7;
    b.model = 4;
    net_.addUnit(b);
  }
  expect(unit_.valid() && net_.start(), "the simulated units did not start: " + net_.error());
  std::vector<std::string> lines;
  for (int i = 0; i < net_.unitCount(); ++i) {
    const qvx::sim::Unit u = net_.unit(i);
    const UnitState s = u.state();
    lines.push_back(u.ipText() + "  MAC " + macText(s.mac) + ", firmware " +
                    std::to_string(s.firmMajor) + "." + std::to_string(s.firmMinor) + " " +
                    s.firmType + ", model " + std::to_string(s.model) + ", id " +
                    std::to_string(s.unitId) + ", data port " + std::to_string(s.dataPort()));
  }
  lines.push_back("network: " + how_);
  return lines;
}

std::vector<std::string> Demo::findUnit() {
  std::vector<std::string> lines;
  if (private_) {
    const int n = QuorvexSearch(kSearchWaitMs);
    check(n, "QuorvexSearch");
    lines.push_back("QuorvexSearch(" + std::to_string(kSearchWaitMs) + ") -> " +
                    std::to_string(n) + " units");
    for (int i = 0; i < n; ++i) {
      char ip[16] = {};
      int id = 0, model = 0;
      QuorvexGetIpAddress(i, ip);
      QuorvexGetId(i, &id);
      QuorvexGetModel(i, &model);
      lines.push_back("  " + std::to_string(i) + ": " + ip +
                      (model == -1 ? std::string(", not identified yet")
                                   : ", id " + std::to_string(id) + ", model " +
                                         std::to_string(model) + " (identified during search)"));
      // The unit is recognised by its address, since its position in the search table need not
      // match the order in which units were added.
      if (unit_.ipText() == ip) slot_ = i;
    }
    expect(slot_ >= 0, "the search did not find " + unit_.ipText());
    const int r = QuorvexConnect(slot_);
    check(r >= 0 ? 1 : 0, "QuorvexConnect");
    lines.push_back("QuorvexConnect(" + std::to_string(slot_) + ") -> slot " + std::to_string(r));
  } else {
    slot_ = QuorvexConnectDirect(unit_.ipText().c_str(), 1000);
    check(slot_ >= 0 ? 1 : 0, "QuorvexConnectDirect");
    lines.push_back("QuorvexConnectDirect(\"" + unit_.ipText() + "\", 1000) -> slot " +
                    std::to_string(slot_) + " (no broadcast: the unit's own address)");
  }
  return lines;
}

std::vector<std::string> Demo::identify() {
  int id = 0, model = 0, version = 0;
  char type[3] = {};
  unsigned char mac[6] = {};
  check(QuorvexRequestIdModel(slot_, &id, &model), "QuorvexRequestIdModel");
  check(QuorvexGetFirmVersion(slot_, &version), "QuorvexGetFirmVersion");
  check(QuorvexGetFirmType2(slot_, type), "QuorvexGetFirmType2");
  check(QuorvexGetMacAddress(slot_, mac), "QuorvexGetMacAddress");
  const qvx::sim::UnitState s = unit_.state();
  // Compares with the unit's live state instead of repeating id 3 and model 0 from startUnits(),
  // so the test still holds when those settings change.
  expect(id == s.unitId && model == s.model, "the identity does not match the unit's settings");
  return {"QuorvexRequestIdModel -> id " + std::to_string(id) + ", model " + std::to_string(model),
          "module: MAC " + macText(mac) + ", firmware " + firmwareText(version) + " type " + type};
}

// Depends on startUnits() having closed inputs 0 and 2: 0x05 is binary 00101, shown by bitList as
// 0=1 1=0 2=1 3=0 4=0.
std::vector<std::string> Demo::readInputs() {
  int bits = 0;
  check(QuorvexInPioAll(slot_, &bits), "QuorvexInPioAll");
  std::vector<std::string> lines = {"QuorvexInPioAll -> " + hexByte(bits) + ": " +
                                    bitList(bits, 5)};
  expect(bits == 0x05, "inputs read " + hexByte(bits) + ", the unit has 0x05");
  // 0x07 adds bit 1 to 0x05 and keeps the other two, so only channel 1 changes before it is read
  // on its own.
  unit_.setInputs(0x07);
  lines.push_back("(a switch on input 1 closes)");
  int one = 0;
  check(QuorvexInPio(slot_, 1, &one), "QuorvexInPio");
  lines.push_back("QuorvexInPio(channel 1) -> " + std::to_string(one));
  expect(one == 1, "input 1 reads 0 after it closed");
  return lines;
}

// Bits 0 and 3 make 0x01 + 0x08 = 0x09. The test is for equality, so it also fails if another
// output was already on. The value is read through the library and straight from the unit, so that
// a wrong read-back can't pass by itself.
std::vector<std::string> Demo::switchOutputs() {
  check(QuorvexOutPio(slot_, 0, 1), "QuorvexOutPio");
  check(QuorvexOutPio(slot_, 3, 1), "QuorvexOutPio");
  int bits = 0;
  check(QuorvexGetOutAll(slot_, &bits), "QuorvexGetOutAll");
  const int atUnit = unit_.outputs();
  expect(bits == 0x09 && atUnit == 0x09,
         "outputs read back " + hexByte(bits) + ", the unit shows " + hexByte(atUnit));
  return {"QuorvexOutPio(channel 0, 1), QuorvexOutPio(channel 3, 1)",
          "QuorvexGetOutAll -> " + hexByte(bits) + ": " + bitList(bits, 5),
          "the unit's outputs: " + hexByte(atUnit)};
}

std::vector<std::string> Demo::countPulses() {
  check(QuorvexPulseModeOn(slot_), "QuorvexPulseModeOn");
  int state = 0;
  check(QuorvexPulseModeGetState(slot_, &state), "QuorvexPulseModeGetState");
  expect(state == 1, "the pulse mode did not switch on");
  // The sum is an int after promotion, hence the cast back to 16 bits, where 65535 would wrap to
  // 0. The test below expects exactly 12, so the count must still be 0 at this point.
  unit_.modify([](qvx::sim::UnitState& s) { s.pulse.count16 = static_cast<std::uint16_t>(s.pulse.count16 + 12); });
  int count = 0;
  check(QuorvexPulseModeGetCount(slot_, &count), "QuorvexPulseModeGetCount");
  expect(count == 12, "count " + std::to_string(count) + ", the unit counted 12");
  return {"QuorvexPulseModeOn, QuorvexPulseModeGetState -> on",
          "(12 pulses arrive on the counted input)",
          "QuorvexPulseModeGetCount -> " + std::to_string(count)};
}

// Ends the library before the log is read. If QuorvexClose fails, the exception leaves
// libraryStarted_ true and run() calls QuorvexEnd instead.
std::vector<std::string> Demo::finish() {
  check(QuorvexClose(slot_), "QuorvexClose");
  QuorvexEnd();
  libraryStarted_ = false;
  return {"QuorvexClose(" + std::to_string(slot_) + "), QuorvexEnd"};
}

std::vector<std::string> Demo::traceLog(const TempDirectory& dir) {
  std::ifstream in(dir.file("QuorvexLog.csv"), std::ios::binary);
  expect(static_cast<bool>(in), "no QuorvexLog.csv was written");
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    // Binary mode keeps the carriage return of a CRLF line end, and getline removes just the line
    // feed.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(cp932ToUtf8(line));
  }
  expect(!lines.empty(), "QuorvexLog.csv is empty");
  lines.insert(lines.begin(), "QuorvexLog.csv, " + std::to_string(lines.size()) +
                                  " lines (results, exchanges with the unit, errors):");
  return lines;
}

// dir is a local, so the directory goes away when this function returns, after the library has
// ended and the units have stopped. The directory test sits inside the first step so that its
// failure is reported like any other.
int Demo::run() {
  TempDirectory dir;
  say("Quorvex demo: simulated VORTX units on loopback, driven through the library");
  step("start simulated units", [&] {
    expect(dir.ok(), "no temporary directory for the trace log");
    return startUnits();
  });
  step("start the library", [&] {
    check(QuorvexInit(), "QuorvexInit");
    libraryStarted_ = true;
    // 2 for results, 4 for exchanges and 8 for errors add up to the 14 shown below; calls, with
    // the value 1, are left out.
    QuorvexSetLogLevel(QUORVEX_LOG_RESULT | QUORVEX_LOG_TRACE | QUORVEX_LOG_ERROR);
    return std::vector<std::string>{"QuorvexInit, QuorvexSetLogLevel(14): library version " +
                                    std::to_string(QuorvexGetDllVersion())};
  });
  step(private_ ? "search and connect" : "connect", [&] { return findUnit(); });
  step("identify", [&] { return identify(); });
  step("read inputs", [&] { return readInputs(); });
  step("switch outputs", [&] { return switchOutputs(); });
  step("count pulses", [&] { return countPulses(); });
  step("close", [&] { return finish(); });
  if (libraryStarted_) QuorvexEnd();
  step("trace log", [&] { return traceLog(dir); });
  net_.stop();
  if (failed_) {
    say("demo failed at step " + std::to_string(steps_));
    return kExitFailure;
  }
  say("demo finished: all " + std::to_string(steps_) + " steps succeeded");
  return kExitOk;
}

}  // namespace

// Rejects what can't apply as usage errors before a unit or the library starts. The returned
// function runs after this one has ended, so it holds its own copy of direct.
Plan planDemo(Args& args, const Globals& globals) {
  const bool direct = args.has("--direct");
  args.done();
  if (globals.unit.kind != Selector::Kind::None) {
    throw UsageError{"the demo brings its own units; leave out " + globals.unit.describe()};
  }
  if (globals.json) throw UsageError{"the demo has no JSON output"};
  Plan p;
  p.standalone = [direct](const Globals&) {
#if defined(SIGPIPE)
    // A closed pipe (quorvex demo | head) should end the output, not skip
    // the clean-up of the units and the temporary directory.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    std::string how = "direct connections to 127.0.0.x, no broadcast (--direct)";
    // With --direct the namespace is not tried and how keeps its text. Otherwise
    // enterPrivateNetwork fills how, and on failure the fallback is added to the reason. This has
    // to come before the Demo starts its units, since the namespace must be entered before any
    // thread exists.
    const bool privateNet = !direct && enterPrivateNetwork(&how);
    if (!direct && !privateNet) how += "; direct connections to 127.0.0.x, no broadcast";
    Demo demo(privateNet, how);
    return demo.run();
  };
  return p;
}

}  // namespace qcli
