/*
 * Brings the library up and down around each end-to-end test and owns the simulated network the
 * test talks to. SetUp takes the descriptor baseline before the library starts, and TearDown
 * compares with it once the library has ended and the network is gone. In between, connectOne
 * chains adding, starting, searching and connecting, so that a test begins with slot 0 open and
 * empty records.
 */
#include "e2e_fixture.h"

#include <cstring>
#include <filesystem>

namespace qvx::test {

void E2eTest::SetUp() {
  TempDirTest::SetUp();
  QVX_REQUIRE_PRIVATE_NAMESPACE();
  descriptorsAtStart_ = openDescriptorCount();
  QuorvexSetLogLevel(0);
  ASSERT_EQ(QuorvexInit(), 1);
}

void E2eTest::TearDown() {
  QuorvexEnd();
  QuorvexSetLogLevel(0);
  // The units' sockets belong to this process too, so they must be gone before the count or they
  // would read as leaks.
  if (network_) network_->stop();
  network_.reset();
  if (descriptorsAtStart_ >= 0) {
    EXPECT_LE(openDescriptorCount(), descriptorsAtStart_ + allowedExtraDescriptors_)
        << "a socket was left open";
  }
  TempDirTest::TearDown();
}

sim::Network& E2eTest::network() {
  if (!network_) network_ = std::make_unique<sim::Network>("127.0.0.10");
  return *network_;
}

sim::Unit E2eTest::addUnit(const std::function<void(sim::UnitState&)>& configure) {
  sim::UnitState s;
  if (configure) configure(s);
  return network().addUnit(s);
}

void E2eTest::startUnits() { ASSERT_TRUE(network().start()) << network().error(); }

sim::Unit E2eTest::connectOne(const std::function<void(sim::UnitState&)>& configure) {
  sim::Unit u = addUnit(configure);
  startUnits();
  EXPECT_EQ(search(), 1);
  EXPECT_EQ(QuorvexConnect(0), 0);
  // The unit sees the tunnel a moment after the connect returns; clear its
  // records only then.
  EXPECT_TRUE(network().waitUntil([&] { return u.openConnections(sim::Service::Data) == 1; }, 1000));
  u.clearRecords();
  return u;
}

int E2eTest::search(int waitMs) { return QuorvexSearch(waitMs); }

std::string E2eTest::message() {
  char text[600] = {};
  QuorvexGetLastErrorMessage(text);
  return text;
}

std::vector<std::string> E2eTest::logLines() const {
  std::vector<std::string> lines = logTexts();
  if (!lines.empty() && lines.front() == "QuorvexSetLogLevel:2") lines.erase(lines.begin());
  return lines;
}

void E2eTest::clearLog() {
  std::error_code ec;
  // The error code overload keeps a log that does not exist yet from throwing.
  std::filesystem::remove(dir() / "QuorvexLog.csv", ec);
}

}  // namespace qvx::test
