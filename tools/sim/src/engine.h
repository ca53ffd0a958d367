// The engine behind a Network: every socket of every unit and router, served
// by one thread with poll, under one lock shared with the handles. The loop
// (engine.cpp), binding (binding.cpp), datagrams (udp.cpp), connections
// (tcp.cpp), records (records.cpp), the serial line (serial_line.cpp), fault
// rules (deliver.cpp) and one file per service.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os.h"
#include "platform/net.h"
#include "sim/network.h"

namespace qvx::sim::detail {

using Micros = std::uint64_t;
Micros nowMicros();
inline Micros afterMs(Micros t, int ms) { return t + static_cast<Micros>(ms < 0 ? 0 : ms) * 1000u; }

net::Address toAddress(const Endpoint& e);
Endpoint toEndpoint(const net::Address& a);

// A non-blocking TCP listener or UDP socket on `at`; kInvalidSocket with the
// reason in *err.
net::Socket listenTcp(const Endpoint& at, std::string* err);
net::Socket bindUdp(const Endpoint& at, bool reuse, std::string* err);

// One answer a service handler produced for a command.
struct Answer {
  int trigger = trigger::kAny;
  Bytes reply;
  int delayMs = 0;
  bool write = false;       // the command was a settings write
  bool closeAfter = false;  // close the connection after the reply
  Micros notBefore = 0;     // not sent before this time (the serial line); 0: now
};

struct Outgoing {
  Micros due = 0;
  Bytes data;
  bool close = false;
};

struct Conn {
  int id = 0;
  net::Socket sock = net::kInvalidSocket;
  int unit = -1;
  Service svc = Service::Data;
  int router = -1;    // >= 0: one side of a router's relay
  int relayPeer = -1; // id of the other side
  net::Address peer{};
  std::size_t session = 0;  // index into the unit's sessions of svc
  Bytes in;
  std::deque<Outgoing> out;
  Bytes writeBuf;
  Micros lastDue = 0;
  bool dead = false;
  Micros partialSince = 0;
  // data port: firmware loader
  int loaderPhase = 0;
  int loaderCount = 0;
  int loaderStep = 0;
  std::size_t loaderSession = 0;
  // console
  int consoleState = 0;
  std::string line;
  bool defaultsLoaded = false;
  bool lastWasCr = false;
};

struct Listener {
  net::Socket sock = net::kInvalidSocket;
  std::uint16_t port = 0;
  Micros retryAt = 0;
};

struct UnitData {
  UnitState st;
  Bytes factorySetup;
  Bytes factoryPins;
  std::vector<std::pair<Service, Fault>> faults;
  bool online = true;
  bool closed[kServiceCount] = {};
  Micros refusedUntil[kServiceCount] = {};
  Micros consoleAwayUntil = 0;
  net::Socket udp = net::kInvalidSocket;  // its own socket (bound mode)
  bool udpOpen = false;                    // shared mode: served through the shared socket
  Micros udpRetryAt = 0;
  Listener tcp[kServiceCount];  // indexed by service; Config unused
  std::vector<Datagram> datagrams;
  std::vector<TcpSession> sessions[kServiceCount];
  int accepted[kServiceCount] = {};
  std::vector<LoaderSession> loader;
  std::string bindError;
  // The serial line, when timed: when each direction is free again.
  Micros lineToMicroFree = 0;
  Micros lineFromMicroFree = 0;
};

struct RouterClient {
  net::Address client{};
  net::Socket upstream = net::kInvalidSocket;
};

struct RouterData {
  RouterConfig cfg;
  Endpoint addr;
  net::Socket udp = net::kInvalidSocket;
  std::vector<RouterForward> forwards;  // the config port's TCP forward first
  std::vector<Listener> listeners;      // one per forward
  std::vector<RouterClient> clients;
  int datagrams = 0;
  int connections = 0;
};

struct UdpOut {
  Micros due = 0;
  net::Socket via = net::kInvalidSocket;  // resolved when sent
  int unit = -1;
  int router = -1;
  net::Address to{};
  Bytes data;
};

class Engine {
 public:
  explicit Engine(const Endpoint& first);
  ~Engine();

  // All members below are called with mu held unless said otherwise.
  mutable std::mutex mu;
  std::condition_variable cv;

  Endpoint first;
  bool broadcastListener = true;
  std::vector<std::unique_ptr<UnitData>> units;
  std::vector<std::unique_ptr<RouterData>> routers;
  std::vector<std::unique_ptr<Conn>> conns;
  std::deque<UdpOut> udpOut;
  int nextConnId = 1;
  bool running = false;
  bool netStarted = false;
  std::string error;
  std::function<void(const Event&)> observer;
  std::vector<Event> events;

  // start/stop: called without mu held.
  bool start();
  void stop();

  int addUnit(const UnitState& settings, std::string* err);
  int addRouter(const RouterConfig& cfg, std::string* err);
  // Rebinds what changed; waits for the loop thread when it runs.
  void requestReconcile(std::unique_lock<std::mutex>& lock);
  void wake();

  void note(Event::Kind kind, int unit, Service svc, const net::Address* peer, const Bytes& data,
            std::string text = std::string());
  Conn* findConn(int id);
  // Closes s when open (telling the loop's poller) and marks it closed.
  void closeSock(net::Socket& s);
  void settingsWritten(UnitData& u);
  void sendUnsolicited(int unit, Service svc, const Bytes& b);
  void closeConnections(int unit, Service svc);
  void clearRecords(int unit);
  std::uint16_t servicePort(const UnitData& u, Service svc) const;

  // ---- services (one file each) ----
  std::vector<Answer> onConfigMessage(UnitData& u, const Bytes& msg, bool broadcast);
  void onConfigStream(int unit, Conn& c);     // TCP 30718
  void onPinStream(int unit, Conn& c);        // pin service
  std::vector<Answer> pinGreeting(UnitData& u);
  void onConsoleStream(int unit, Conn& c);
  std::vector<Answer> consoleGreeting(UnitData& u);
  void onDataStream(int unit, Conn& c);       // microcontroller
  // The serial line between module and microcontroller (serial_line.cpp).
  // When `bytes` bytes of a command leave the module at `now`: the time the
  // microcontroller has the last of them. When it answers `bytes` bytes from
  // `from` on: the time the module sends them on. With the line not timed,
  // now and 0 (at once).
  Micros lineToMicro(UnitData& u, std::size_t bytes, Micros now);
  Micros lineFromMicro(UnitData& u, std::size_t bytes, Micros from);
  void dropStalePartials(Micros now);

  // Faults applied to answers, then queued on a connection or as datagrams.
  void deliverTcp(int unit, Conn& c, std::vector<Answer> answers, const UnitState* before);
  void deliverUdp(int unit, const net::Address& to, std::vector<Answer> answers,
                  const UnitState* before);

 private:
  void loop();
  bool reconcile(bool initial);
  bool reconcileUnit(int index, UnitData& u, Micros now, bool initial);
  bool reconcileRouter(RouterData& r, Micros now, bool initial);
  void closeAll();
  int pollOnce();
  void flush(Micros now);
  void flushUdp(Micros now);
  void flushConn(Conn& c, Micros now);
  void reap();
  std::int64_t timeoutUs(Micros now) const;
  void onBroadcastReadable();
  void onUnitUdpReadable(int unit);
  void onDatagram(int unit, const Bytes& data, const net::Address& from, bool broadcast);
  void onListenerReadable(int unit, Service svc);
  void onConnReadable(Conn& c);
  void onRouterUdpReadable(int router);
  void onRouterUpstreamReadable(int router, std::size_t client);
  void onRouterListenerReadable(int router, std::size_t forward);
  void dispatchStream(Conn& c);
  bool bindHolds();
  bool unitUdpOpen(const UnitData& u) const;
  void sendDatagram(net::Socket via, const std::uint8_t source[4], std::uint16_t sourcePort,
                    const net::Address& to, const Bytes& data);

  std::thread thread_;
  std::thread::id loopId_;
  os::Poller poller_;
  // One receive buffer for datagrams, used on the loop's thread only (a
  // buffer per call on the stack, or in static thread storage, would cost
  // every thread of a test process 64 KiB).
  std::vector<std::uint8_t> datagram_ = std::vector<std::uint8_t>(65536);
  net::Socket broadcastSock_ = net::kInvalidSocket;
  // Shared mode, where a UDP socket bound to 127.0.0.N would really listen on
  // 0.0.0.0 (Wine): one socket receives for every unit and answers leave
  // through a raw socket with the unit's address as their source.
  bool sharedUdp_ = false;
  net::Socket rawSock_ = net::kInvalidSocket;
  net::Socket wakeSock_ = net::kInvalidSocket;
  net::Address wakeAddr_{};
  std::uint64_t reqGen_ = 0;
  std::uint64_t doneGen_ = 0;
  Micros reconcileAt_ = 0;  // when binding must be done again by itself; 0: not
  bool stopping_ = false;
};

}  // namespace qvx::sim::detail
