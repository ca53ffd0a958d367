// Searches and address assignments: the scan pauses while a search
// broadcasts (a search closes every tunnel), and every unit is connected
// again after it.
#include <Quorvex.h>


#include "engine/engine.h"
#include "engine/unit_rt.h"
#include "log/log.h"
#include "model/identity_text.h"

namespace gw {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

bool Engine::waitIdle(std::unique_lock<std::mutex>& lk) {
  idleWake_.wait(lk, [&] { return stopping_ || busy_ == 0; });
  return !stopping_;
}

void Engine::runSearch(Completion done) {
  std::unique_lock<std::mutex> lk(lock_);
  bool wasPaused = paused_;
  bool initial = !done && wasPaused;
  if (wasPaused && !initial) {
    lk.unlock();
    done(Result::failure(Status::Busy, "a search is already running"));
    return;
  }
  paused_ = true;
  int waitMs = scan_.searchWaitMs;
  lk.unlock();
  image_.setSearching(true);
  Event started;
  started.kind = Event::Kind::SearchStarted;
  image_.emit(started);
  log::info(nullptr, "search: pausing the scan");
  lk.lock();
  // Queued reads are skipped while paused; exchanges in progress finish.
  schedWake_.notify_all();
  bool go = waitIdle(lk);
  std::vector<std::shared_ptr<detail::UnitRt>> units = units_;
  lk.unlock();
  Result result;
  if (go) {
    // A search closes every tunnel: close them here, each with its unit.
    for (const auto& u : units) {
      {
        std::lock_guard<std::mutex> g(u->m);
        if (u->slot < 0 || u->removed) continue;
        u->claimed = true;
      }
      UnitOps ops(*this, *u);
      ops.dropConnection(UnitState::Connecting, LibError{}, Status::Busy,
                         "a search closed the unit's connection");
      std::lock_guard<std::mutex> g(u->m);
      u->claimed = false;
    }
    log::info(nullptr, "search: broadcasting, quiet time %d ms", waitMs);
    int n = QuorvexSearch(waitMs);
    if (n < 0) {
      LibError err = threadError("QuorvexSearch");
      result = failedCall(err);
      log::warn(nullptr, "search failed: %s", errorWithText(err.code, err.text).c_str());
      n = 0;
    }
    for (int i = 0; i < n; ++i) {
      FoundUnit f;
      char ip[16] = {};
      unsigned char mac[6] = {};
      char type[3] = {};
      QuorvexGetIpAddress(i, ip);
      ip[15] = '\0';
      f.ip = ip;
      if (QuorvexGetMacAddress(i, mac)) f.mac = macText(mac);
      QuorvexGetFirmVersion(i, &f.firmwareVersion);
      if (QuorvexGetFirmType2(i, type)) f.firmwareType = std::string(type, 2);
      int id = 255, model = -1;
      QuorvexGetId(i, &id);
      QuorvexGetModel(i, &model);
      f.unitId = id == 255 ? -1 : id;
      f.model = model;
      int baud, bits, parity, stop, flow, port = 0;
      if (QuorvexGetSerialParameter(i, &baud, &bits, &parity, &stop, &flow, &port)) {
        f.dataPort = port;
      }
      result.found.push_back(f);
    }
    log::info(nullptr, "search: %d units found; resuming the scan", n);
    lk.lock();
    searchCount_ = n;
    for (const auto& u : units_) {
      std::lock_guard<std::mutex> g(u->m);
      u->due = Clock::now();
      u->backoffMs = 0;
    }
  } else {
    result = stoppingResult();
    lk.lock();
  }
  paused_ = false;
  schedWake_.notify_all();
  connWake_.notify_all();
  lk.unlock();
  image_.setSearching(false);
  Event finished;
  finished.kind = Event::Kind::SearchFinished;
  finished.found = static_cast<int>(result.found.size());
  finished.code = result.ok() ? 0 : result.code;
  image_.emit(finished);
  if (done) done(result);
}

void Engine::search(Origin, Completion done) {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!stopping_ && started_) {
      spawn([this, done] { runSearch(done); });
      return;
    }
  }
  done(stoppingResult());
}

void Engine::setIp(const std::uint8_t mac[6], const std::string& ip, Origin,
                   Completion done) {
  std::uint32_t a = 0;
  if (!parseIpv4(ip, &a)) {
    done(Result::failure(Status::Refused, "not an IPv4 address: \"" + ip + "\""));
    return;
  }
  std::uint8_t m5 = mac[4], m6 = mac[5];
  std::unique_lock<std::mutex> lk(lock_);
  if (stopping_ || !started_) {
    lk.unlock();
    done(stoppingResult());
    return;
  }
  spawn([this, done, a, m5, m6, ip, text = macText(mac)] {
    Result r;
    if (!QuorvexSetIpAddress(m5, m6, static_cast<unsigned char>(a >> 24),
                             static_cast<unsigned char>(a >> 16),
                             static_cast<unsigned char>(a >> 8), static_cast<unsigned char>(a))) {
      r = failedCall(threadError("QuorvexSetIpAddress"));
    } else {
      log::info(nullptr, "address %s assigned to the module with MAC ending %02x:%02x", ip.c_str(),
                m5, m6);
    }
    Event assigned;
    assigned.kind = Event::Kind::AddressAssigned;
    assigned.mac = text;
    assigned.ip = ip;
    assigned.code = r.code;
    image_.emit(assigned);
    done(r);
  });
}

}  // namespace gw
