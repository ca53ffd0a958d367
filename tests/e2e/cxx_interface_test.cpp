// The C++ interface (Quorvex.hpp) against simulated units: the first
// program of docs/first-program.md written with it, and the errors it throws, each with its
// code in the quorvex category, the English message and the original text.
#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "Quorvex.hpp"
#include "e2e_fixture.h"

namespace qvx::test {
namespace {

using namespace std::chrono_literals;
using sim::Service;

// The tests describe simulated units in lambdas, start them, then drive them through the Library,
// Slot and Unit types. Results are checked twice where it matters: through the C++ objects, and
// through the simulator's own state or the plain C calls. A Library object's lifetime is the
// library's running time, so what is called after its scope ends meets a library that is not
// started. Indexes refer to the table filled by the last search, which is why a search comes
// before each connect by index.
class CxxInterfaceTest : public E2eTest {};

// Lists the units a search finds, switches output 0 of the first on and
// reads its inputs; the text it prints is what the C program prints.
std::string firstProgram() {
  std::ostringstream out;
  // Ends the library when the function returns, so the caller can check afterwards that nothing is
  // left running.
  quorvex::Library library;
  const std::vector<quorvex::FoundUnit> units = library.search(300ms);
  for (const quorvex::FoundUnit& u : units) {
    out << "unit " << u.index() << ": " << u.info.ip << " id " << u.info.id << " model "
        << static_cast<int>(u.info.model) << "\n";
  }
  if (!units.empty()) {
    // Declared in the inner block, so the unit is closed before the library's own destructor runs.
    quorvex::Unit unit = units[0].connect();
    unit.setOutput(0, true);
    // std::hex stays set on the stream, so it comes after the decimal ids; inputs 0x05 print as 5.
    out << "inputs " << std::hex << unit.inputs() << "\n";
  }
  return out.str();
}

// Only the first unit has the data port that search identifies. The second has model 4 and id 7 in
// its state, yet is listed as id 255 and model -1, the values of a unit not yet identified.
TEST_F(CxxInterfaceTest, TheFirstProgram) {
  sim::Unit first = addUnit([](sim::UnitState& s) {
    s.model = 0;
    s.unitId = 3;
    s.inputs = 0x05;
    s.setDataPort(sim::ports::kDataIdentified);
  });
  addUnit([](sim::UnitState& s) {
    s.model = 4;
    s.unitId = 7;
  });
  startUnits();
  EXPECT_EQ(firstProgram(),
            "unit 0: 127.0.0.10 id 3 model 0\n"
            "unit 1: 127.0.0.11 id 255 model -1\n"
            "inputs 5\n");
  // Output 0 is bit 0 of the mask.
  EXPECT_EQ(first.state().outputs, 0x01);
  EXPECT_EQ(first.connections(Service::Data), 2) << "identification during search, the connect";
  int model = 0;
  EXPECT_EQ(QuorvexGetModel(0, &model), 0) << "the Library ended the library";
  EXPECT_EQ(code(), 1);
}

TEST_F(CxxInterfaceTest, TheUnitClosesOnDestructionAndMoves) {
  addUnit();
  startUnits();
  quorvex::Library library;
  ASSERT_EQ(library.search(150ms).size(), 1u);
  {
    quorvex::Unit a = library.connect(0);
    // The move hands over the slot and leaves -1 behind, so only one of the two objects closes it.
    quorvex::Unit b = std::move(a);
    EXPECT_EQ(b.index(), 0);
    EXPECT_EQ(a.index(), -1);
    a.close();  // a moved-from unit closes nothing
    // Would throw if closing the moved-from object had closed slot 0 after all.
    EXPECT_NO_THROW(b.inputs());
  }
  // Closed by the destructor: the slot connects again.
  quorvex::Unit again = library.connect(0);
  again.close();
  EXPECT_THROW(library.connect(9, quorvex::Model::Code0), quorvex::Error) << "no such unit";
}

// One row of the failure table: a call that must throw, and the parts expected in the exception.
// Function and message also make up what(), joined by a colon and a space.
struct Failure {
  const char* what;
  std::function<void(quorvex::Library&)> call;
  quorvex::Errc code;
  const char* function;
  const char* message;
  const char* original;
};

TEST_F(CxxInterfaceTest, FailuresCarryTheirCodeEnglishMessageAndOriginal) {
  addUnit([](sim::UnitState& s) { s.model = 5; });  // inputs 0..4, no outputs
  startUnits();
  const std::vector<Failure> table = {
      {"index beyond the units found", [](quorvex::Library& l) { l.connect(3); },
       quorvex::Errc::IndexNotFound, "QuorvexConnect",
       "The index is not below the number of VORTX units the search found.",
       "検索で発見したVORTXより多い値を指定しました。"},
      {"negative index", [](quorvex::Library&) { quorvex::Slot(-1).info(); },
       quorvex::Errc::NotPossible, "QuorvexGetIpAddress", "The operation cannot be carried out.",
       "指定された操作は実行できません。"},
      {"no unit with that address", [](quorvex::Library& l) { l.connectByIp("127.0.0.99"); },
       quorvex::Errc::NoMatch, "QuorvexConnectByIpAddress",
       "No VORTX unit matches the given condition.", "指定された条件のVORTXを発見できませんでした。"},
      {"a model without outputs",
       [](quorvex::Library& l) { l.connect(0).setOutput(0, true); }, quorvex::Errc::NotPossible,
       "QuorvexOutPio", "The operation cannot be carried out.", "指定された操作は実行できません。"},
      {"connected twice",
       [](quorvex::Library& l) {
         // Held in a named Unit so that slot 0 is still connected at the next line; a discarded
         // result would be closed at once. The exception then unwinds and closes it.
         quorvex::Unit u = l.connect(0);
         l.connect(0);
       },
       quorvex::Errc::AlreadyConnected, "QuorvexConnect", "Already connected.",
       "すでに接続しています。"},
      {"a value out of range", [](quorvex::Library& l) { l.connect(0).setDisconnectionTime(16); },
       quorvex::Errc::NotPossible, "QuorvexSetDisconnectionTime",
       "The operation cannot be carried out.", "指定された操作は実行できません。"},
      {"a unit that does not answer",
       [](quorvex::Library& l) { l.connectDirect("127.0.0.99", 200ms); }, quorvex::Errc::NoMatch,
       "QuorvexConnectDirect", "No VORTX unit matches the given condition.",
       "指定された条件のVORTXを発見できませんでした。"},
  };
  for (const Failure& f : table) {
    SCOPED_TRACE(f.what);
    // A new Library and search for each row, so no connection or table entry carries over from the
    // row before.
    quorvex::Library library;
    ASSERT_EQ(library.search(150ms).size(), 1u);
    try {
      f.call(library);
      // Reached only if the call returned normally; the failure is not fatal, so the remaining
      // rows still run.
      ADD_FAILURE() << "no exception";
    } catch (const quorvex::Error& e) {
      EXPECT_EQ(e.code(), f.code);
      EXPECT_EQ(e.code().category().name(), std::string("quorvex"));
      EXPECT_EQ(e.code().message(), f.message);
      EXPECT_EQ(e.function(), f.function);
      EXPECT_EQ(e.original(), f.original);
      EXPECT_EQ(std::string(e.what()), std::string(f.function) + ": " + f.message);
    }
  }
}

TEST_F(CxxInterfaceTest, SocketErrorsAndTheLibraryNotStarted) {
  sim::Unit u = addUnit();
  startUnits();
  {
    quorvex::Library library;
    ASSERT_EQ(library.search(150ms).size(), 1u);
    // Closed after the search: the unit is in the table, and only the connection itself can fail.
    u.closeService(Service::Data);
    try {
      library.connect(0);
      ADD_FAILURE() << "no exception";
    } catch (const quorvex::Error& e) {
      EXPECT_EQ(e.code(), quorvex::Errc::SocketConnectionRefused);
      // The Winsock number for a refused connection, expected in every build since the check is
      // not conditional.
      EXPECT_EQ(e.code().value(), 10061);
      EXPECT_EQ(e.code().message(), "The connection was refused.");
      EXPECT_FALSE(e.original().empty()) << "the system's text";
      EXPECT_NE(e.original().back(), '\n');
    }
  }
  try {
    // The Library has gone out of scope, so the error is NotInitialised and not IndexNotFound.
    quorvex::Slot(0).info();
    ADD_FAILURE() << "no exception";
  } catch (const quorvex::Error& e) {
    EXPECT_EQ(e.code(), quorvex::Errc::NotInitialised);
    EXPECT_EQ(e.original(), "初期化されていません。QuorvexInitを実行してください。");
  }
  // Codes without a text of their own still give a message with the number in it, worded by
  // whether it counts as a socket error.
  EXPECT_EQ(quorvex::category().message(10999), "socket error 10999");
  EXPECT_EQ(quorvex::category().message(42), "unknown error 42");
}

TEST_F(CxxInterfaceTest, TypedValuesRoundTrip) {
  sim::Unit u = connectOne([](sim::UnitState& s) {
    s.model = 0;
    s.firmType = "_Q";
  });
  // The fixture connected slot 0 through the C interface; the Unit takes it over.
  quorvex::Unit unit(0);
  // 0x1F sets bits 0 to 4, so output 4 must read as on below.
  unit.setOutputs(0x1F);
  EXPECT_EQ(unit.outputs(), 0x1F);
  EXPECT_EQ(u.state().outputs, 0x1F);
  EXPECT_TRUE(unit.output(4));
  unit.setAutoSwitchingTime(250ms);
  // The time is rounded up, not cut: 250 ms reads back as 300 ms.
  EXPECT_EQ(unit.autoSwitchingTime(), 300ms);
  unit.setPulseConfig({2, quorvex::Edge::Down, 1, 10});
  const quorvex::PulseConfig c = unit.pulseConfig();
  EXPECT_EQ(c.channel, 2);
  EXPECT_EQ(c.edge, quorvex::Edge::Down);
  EXPECT_EQ(c.detectTime, 10);
  // Above 2147483647, the largest signed 32-bit value, so a signed conversion on the way would
  // show.
  unit.setPulseAlert({2, 1, 3000000000u});
  EXPECT_EQ(unit.pulseAlert().value, 3000000000u);
  // A length of zero is a valid request in both directions: nothing is moved and nothing is
  // thrown.
  const std::vector<std::byte> none = unit.receive(0);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(unit.send(std::string_view("")), 0u);
}

// Two threads that fail at the same time each see their own code: the
// interface reads the per-thread error.
TEST_F(CxxInterfaceTest, EachThreadSeesItsOwnError) {
  addUnit();
  startUnits();
  quorvex::Library library;
  ASSERT_EQ(library.search(150ms).size(), 1u);
  std::atomic<int> crossed{0};
  std::atomic<int> thrown{0};
  // Captures the counters by reference; both threads are joined before these are read.
  const auto failRepeatedly = [&](int index, quorvex::Errc expected) {
    for (int i = 0; i < 2000; ++i) {
      try {
        quorvex::Slot(index).info();
      } catch (const quorvex::Error& e) {
        ++thrown;
        if (e.code() != expected) ++crossed;
      }
    }
  };
  // With one unit in the table, index 9 is too high and -1 is negative, which gives the two
  // threads different codes.
  std::thread a(failRepeatedly, 9, quorvex::Errc::IndexNotFound);
  std::thread b(failRepeatedly, -1, quorvex::Errc::NotPossible);
  a.join();
  b.join();
  // Two threads of 2000 calls each. Without this check, no crossed codes could also mean that
  // nothing was thrown.
  EXPECT_EQ(thrown, 4000);
  EXPECT_EQ(crossed, 0);
}

// The quorvex category's texts are the list's: every row, English and
// original. (Not under Wine: the list is read by its path on this machine.)
#if !defined(_WIN32)
TEST(CxxErrorCategory, EveryCodeOfTheListWithItsEnglishText) {
  int rows = 0;
  for (const MessageRow& row : messageList()) {
    const std::error_code e(row.code, quorvex::category());
    EXPECT_EQ(e.message(), row.english) << row.code;
    EXPECT_EQ(quorvex::detail::originalText(row.code), row.original) << row.code;
    ++rows;
  }
  // Keeps the test from passing on an empty or cut list, where the loop would check little or
  // nothing.
  EXPECT_GE(rows, 14);
  EXPECT_EQ(std::error_code(quorvex::Errc::NotConnected).message(),
            "The VORTX unit is not connected: call QuorvexConnect first.");
  EXPECT_EQ(std::error_code(quorvex::Errc::BadReply).value(), 9);
}
#endif

}  // namespace
}  // namespace qvx::test
