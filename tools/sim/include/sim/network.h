// A set of simulated units served by one background thread, and the
// masquerading routers in front of them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/types.h"
#include "sim/unit.h"

namespace qvx::sim {

// A TCP port forward of a router: listenPort on the router's address to a
// service of the unit behind it (targetPort 0: the service's current port).
struct RouterForward {
  std::uint16_t listenPort = 0;
  Service target = Service::Data;
  std::uint16_t targetPort = 0;
};

// A masquerading router on a loopback address of its own. UDP configPort is
// forwarded to the unit's 30718 and answers come back from configPort; TCP
// configPort goes to the unit's TCP 30718. With no forwards given, it also
// forwards 9999 to the console, the unit's data port (at start) to the data
// port and 30704 to the pin service.
struct RouterConfig {
  std::string address = "127.0.0.250";
  int unit = 0;
  std::uint16_t configPort = 40000;
  std::vector<RouterForward> forwards;
};

class Router {
 public:
  Router() = default;
  bool valid() const { return engine_ != nullptr; }
  Endpoint configEndpoint() const;
  int datagramsForwarded() const;   // client to unit
  int connectionsForwarded() const; // TCP connections relayed

 private:
  friend class Network;
  Router(detail::Engine* e, int i) : engine_(e), index_(i) {}
  detail::Engine* engine_ = nullptr;
  int index_ = -1;
};

// What the network did, for logging (the program's -v). Delivered on the
// network's thread, outside its lock.
struct Event {
  enum class Kind { Received, Sent, Accepted, Closed, Note };
  Kind kind = Kind::Note;
  int unit = -1;  // -1: the network or a router
  Service service = Service::Config;
  Endpoint peer;
  Bytes data;
  std::string text;
  std::string describe() const;  // one line
};

class Network {
 public:
  // Units get consecutive addresses from firstAddress on (127.x.y.z).
  explicit Network(const std::string& firstAddress = "127.0.0.10");
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // A unit with the given settings at the next address (or settings.ip when
  // set). Allowed before and after start(); after start its sockets are bound
  // before it returns (an invalid Unit when binding failed: see error()).
  Unit addUnit(const UnitState& settings = UnitState());
  std::vector<Unit> addUnits(int count, const UnitState& settings = UnitState());
  Router addRouter(const RouterConfig& config);
  int unitCount() const;
  Unit unit(int index) const;

  // Binds every socket and starts the thread; returns when all are listening.
  // False (and everything closed again) when a socket cannot be bound.
  bool start();
  // Closes every socket and joins the thread. Also done by the destructor.
  void stop();
  bool running() const;
  std::string error() const;

  // Receives a datagram sent to 0.0.0.0:30718 (broadcasts). On by default;
  // switch off before start() to run units that only answer unicast.
  void setBroadcastListener(bool on);

  void setObserver(std::function<void(const Event&)> observer);
  void clearRecords();
  // Polls pred until it holds or timeoutMs passes (pred may call Unit members).
  bool waitUntil(const std::function<bool()>& pred, int timeoutMs) const;

 private:
  std::unique_ptr<detail::Engine> engine_;
};

}  // namespace qvx::sim
