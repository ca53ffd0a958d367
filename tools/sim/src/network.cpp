// The public handles: Network, Unit and Router, each a thin layer over the
// engine's state under its lock.
#include <chrono>
#include <cstring>
#include <thread>

#include "engine.h"
#include "sim/network.h"

namespace qvx::sim {

using detail::Engine;
using detail::UnitData;

namespace {

Endpoint firstEndpoint(const std::string& text) {
  Endpoint e;
  if (!Endpoint::parse(text, &e)) e = Endpoint::of(127, 0, 0, 10);
  return e;
}

// Waits for pred (evaluated under the lock) until the deadline.
template <typename Pred>
bool waitLocked(Engine* e, int timeoutMs, Pred pred) {
  std::unique_lock<std::mutex> lock(e->mu);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (e->cv.wait_until(lock, deadline) == std::cv_status::timeout) return pred();
  }
  return true;
}

}  // namespace

// ---- Event ----

std::string Event::describe() const {
  std::string s;
  switch (kind) {
    case Kind::Received: s = text + " <- " + peer.text() + ": " + hex(data); break;
    case Kind::Sent: s = text + " -> " + peer.text() + ": " + hex(data); break;
    case Kind::Accepted: s = text + " accepted " + peer.text(); break;
    case Kind::Closed: s = text + " closed " + peer.text(); break;
    case Kind::Note:
      s = text;
      if (!data.empty()) s += ": " + hex(data);
      break;
  }
  return s;
}

// ---- Network ----

Network::Network(const std::string& firstAddress)
    : engine_(std::make_unique<Engine>(firstEndpoint(firstAddress))) {}

Network::~Network() { stop(); }

Unit Network::addUnit(const UnitState& settings) {
  std::unique_lock<std::mutex> lock(engine_->mu);
  std::string err;
  const int i = engine_->addUnit(settings, &err);
  if (i < 0) {
    engine_->error = err;
    return Unit();
  }
  if (engine_->running) {
    engine_->requestReconcile(lock);
    if (!engine_->units[i]->bindError.empty()) {
      engine_->error = engine_->units[i]->bindError;
      return Unit();
    }
  }
  return Unit(engine_.get(), i);
}

std::vector<Unit> Network::addUnits(int count, const UnitState& settings) {
  std::vector<Unit> out;
  for (int i = 0; i < count; ++i) {
    Unit u = addUnit(settings);
    if (!u.valid()) break;
    out.push_back(u);
  }
  return out;
}

Router Network::addRouter(const RouterConfig& config) {
  std::unique_lock<std::mutex> lock(engine_->mu);
  if (engine_->running) {
    engine_->error = "routers are added before start()";
    return Router();
  }
  std::string err;
  const int i = engine_->addRouter(config, &err);
  if (i < 0) {
    engine_->error = err;
    return Router();
  }
  return Router(engine_.get(), i);
}

int Network::unitCount() const {
  std::lock_guard<std::mutex> lock(engine_->mu);
  return static_cast<int>(engine_->units.size());
}

Unit Network::unit(int index) const {
  std::lock_guard<std::mutex> lock(engine_->mu);
  if (index < 0 || index >= static_cast<int>(engine_->units.size())) return Unit();
  return Unit(engine_.get(), index);
}

bool Network::start() { return engine_->start(); }
void Network::stop() { engine_->stop(); }

bool Network::running() const {
  std::lock_guard<std::mutex> lock(engine_->mu);
  return engine_->running;
}

std::string Network::error() const {
  std::lock_guard<std::mutex> lock(engine_->mu);
  return engine_->error;
}

void Network::setBroadcastListener(bool on) {
  std::lock_guard<std::mutex> lock(engine_->mu);
  engine_->broadcastListener = on;
}

void Network::setObserver(std::function<void(const Event&)> observer) {
  std::lock_guard<std::mutex> lock(engine_->mu);
  engine_->observer = std::move(observer);
}

void Network::clearRecords() {
  const int n = unitCount();
  for (int i = 0; i < n; ++i) unit(i).clearRecords();
}

bool Network::waitUntil(const std::function<bool()>& pred, int timeoutMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// ---- Router ----

Endpoint Router::configEndpoint() const {
  std::lock_guard<std::mutex> lock(engine_->mu);
  const auto& r = *engine_->routers[index_];
  return r.addr.withPort(r.cfg.configPort);
}

int Router::datagramsForwarded() const {
  std::lock_guard<std::mutex> lock(engine_->mu);
  return engine_->routers[index_]->datagrams;
}

int Router::connectionsForwarded() const {
  std::lock_guard<std::mutex> lock(engine_->mu);
  return engine_->routers[index_]->connections;
}

// ---- Unit ----

std::string Unit::ipText() const {
  std::lock_guard<std::mutex> lock(engine_->mu);
  Endpoint e;
  std::memcpy(e.ip, engine_->units[index_]->st.ip, 4);
  return e.ipText();
}

Endpoint Unit::endpoint(Service s) const {
  std::lock_guard<std::mutex> lock(engine_->mu);
  const UnitData& u = *engine_->units[index_];
  Endpoint e;
  std::memcpy(e.ip, u.st.ip, 4);
  e.port = engine_->servicePort(u, s);
  return e;
}

UnitState Unit::state() const {
  std::lock_guard<std::mutex> lock(engine_->mu);
  return engine_->units[index_]->st;
}

void Unit::modify(const std::function<void(UnitState&)>& change) {
  std::unique_lock<std::mutex> lock(engine_->mu);
  UnitState& s = engine_->units[index_]->st;
  std::uint8_t ip[4];
  std::memcpy(ip, s.ip, 4);
  change(s);
  std::memcpy(s.ip, ip, 4);  // the address is fixed once the unit exists
  if (s.setupRecord.size() != kSetupRecordSize) s.setupRecord.resize(kSetupRecordSize);
  if (s.pinRecord.size() != kPinRecordSize) s.pinRecord.resize(kPinRecordSize);
  engine_->requestReconcile(lock);
}

void Unit::setPlainModel(int model) {
  modify([&](UnitState& s) {
    s.form = IdentityForm::Plain;
    s.model = model;
  });
}

void Unit::setMarkedClass(std::uint8_t cls) {
  modify([&](UnitState& s) {
    s.form = IdentityForm::Marked;
    s.markedClass = cls;
  });
}

void Unit::setUnitId(int id) {
  modify([&](UnitState& s) { s.unitId = id; });
}

void Unit::setInputs(std::uint8_t lines, std::uint8_t inputBits) {
  modify([&](UnitState& s) {
    s.inputs = lines & 0x1F;
    s.inputBits = inputBits & 0x7F;
  });
}

void Unit::setPins(std::uint8_t p) {
  modify([&](UnitState& s) { s.pins = p & 0x07; });
}

void Unit::setFirmware(int major, int minor, const std::string& type) {
  modify([&](UnitState& s) {
    s.firmMajor = major & 0x0F;
    s.firmMinor = minor & 0x0F;
    s.firmType = type;
  });
}

void Unit::setIdentText(const std::string& text) {
  modify([&](UnitState& s) { s.identText = text; });
}

void Unit::setDataPort(std::uint16_t port) {
  modify([&](UnitState& s) { s.setDataPort(port); });
}

void Unit::setConsoleAwayMs(int ms) {
  modify([&](UnitState& s) { s.consoleAwayMs = ms; });
}

std::uint8_t Unit::outputs() const { return state().outputs; }
std::uint8_t Unit::pins() const { return state().pins; }

void Unit::inject(Service s, const Fault& f) {
  std::lock_guard<std::mutex> lock(engine_->mu);
  engine_->units[index_]->faults.emplace_back(s, f);
}

void Unit::clearFaults() {
  std::lock_guard<std::mutex> lock(engine_->mu);
  engine_->units[index_]->faults.clear();
}

int Unit::faultCount() const {
  std::lock_guard<std::mutex> lock(engine_->mu);
  return static_cast<int>(engine_->units[index_]->faults.size());
}

void Unit::setOnline(bool online) {
  std::unique_lock<std::mutex> lock(engine_->mu);
  engine_->units[index_]->online = online;
  if (!online) {
    for (int i = 1; i < kServiceCount; ++i) engine_->closeConnections(index_, static_cast<Service>(i));
  }
  engine_->requestReconcile(lock);
}

void Unit::closeService(Service s) {
  std::unique_lock<std::mutex> lock(engine_->mu);
  engine_->units[index_]->closed[static_cast<int>(s)] = true;
  engine_->requestReconcile(lock);
}

void Unit::openService(Service s) {
  std::unique_lock<std::mutex> lock(engine_->mu);
  UnitData& u = *engine_->units[index_];
  u.closed[static_cast<int>(s)] = false;
  u.refusedUntil[static_cast<int>(s)] = 0;
  if (s == Service::Console) u.consoleAwayUntil = 0;
  engine_->requestReconcile(lock);
}

void Unit::refuseFor(Service s, int ms) {
  std::unique_lock<std::mutex> lock(engine_->mu);
  engine_->units[index_]->refusedUntil[static_cast<int>(s)] =
      detail::afterMs(detail::nowMicros(), ms);
  engine_->requestReconcile(lock);
}

void Unit::sendUnsolicited(Service s, const Bytes& b) {
  std::lock_guard<std::mutex> lock(engine_->mu);
  engine_->sendUnsolicited(index_, s, b);
}

void Unit::closeConnections(Service s) {
  std::lock_guard<std::mutex> lock(engine_->mu);
  engine_->closeConnections(index_, s);
}

std::vector<Datagram> Unit::datagrams() const {
  std::lock_guard<std::mutex> lock(engine_->mu);
  return engine_->units[index_]->datagrams;
}

std::vector<TcpSession> Unit::sessions(Service s) const {
  std::lock_guard<std::mutex> lock(engine_->mu);
  return engine_->units[index_]->sessions[static_cast<int>(s)];
}

Bytes Unit::received(Service s) const {
  std::lock_guard<std::mutex> lock(engine_->mu);
  const UnitData& u = *engine_->units[index_];
  Bytes all;
  if (s == Service::Config) {
    for (const auto& d : u.datagrams) all.insert(all.end(), d.data.begin(), d.data.end());
  } else {
    for (const auto& t : u.sessions[static_cast<int>(s)]) {
      all.insert(all.end(), t.received.begin(), t.received.end());
    }
  }
  return all;
}

int Unit::connections(Service s) const {
  std::lock_guard<std::mutex> lock(engine_->mu);
  return engine_->units[index_]->accepted[static_cast<int>(s)];
}

int Unit::openConnections(Service s) const {
  std::lock_guard<std::mutex> lock(engine_->mu);
  int n = 0;
  for (const auto& t : engine_->units[index_]->sessions[static_cast<int>(s)]) n += t.open ? 1 : 0;
  return n;
}

std::vector<LoaderSession> Unit::loaderSessions() const {
  std::lock_guard<std::mutex> lock(engine_->mu);
  return engine_->units[index_]->loader;
}

void Unit::clearRecords() {
  std::lock_guard<std::mutex> lock(engine_->mu);
  engine_->clearRecords(index_);
}

bool Unit::waitForDatagrams(std::size_t n, int timeoutMs) const {
  Engine* e = engine_;
  const int i = index_;
  return waitLocked(e, timeoutMs, [&] { return e->units[i]->datagrams.size() >= n; });
}

bool Unit::waitForBytes(Service s, std::size_t n, int timeoutMs) const {
  Engine* e = engine_;
  const int i = index_;
  return waitLocked(e, timeoutMs, [&] {
    std::size_t total = 0;
    if (s == Service::Config) {
      for (const auto& d : e->units[i]->datagrams) total += d.data.size();
    } else {
      for (const auto& t : e->units[i]->sessions[static_cast<int>(s)]) total += t.received.size();
    }
    return total >= n;
  });
}

bool Unit::waitForConnections(Service s, int n, int timeoutMs) const {
  Engine* e = engine_;
  const int i = index_;
  return waitLocked(e, timeoutMs,
                    [&] { return e->units[i]->accepted[static_cast<int>(s)] >= n; });
}

}  // namespace qvx::sim
