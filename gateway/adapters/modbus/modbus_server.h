// The Modbus TCP side of the gateway: a libmodbus server that answers reads
// from the live image and sends writes (and the live holding-register reads)
// to the unit's queue. One thread accepts; each client has a thread of its
// own, so a slow, silent or hostile client holds up nobody else, and no
// client can reach the scan: the engine's threads never wait for one.
//
// Clients beyond max_clients, and clients not in the allow list, are closed
// right after the accept; clients silent for idle_timeout_s are closed.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config/config.h"
#include "modbus/modbus_config.h"
#include "os/net.h"
#include "port/adapter.h"

namespace gw::modbus {

class Server : public Adapter {
 public:
  Server(Services& services, const ModbusConfig& config);
  ~Server() override;
  const char* name() const override { return "modbus"; }
  bool start(std::string* error) override;
  void stop() override;
  // Units added, removed or renamed are in the image: a restart is for a
  // new [modbus] alone.
  bool reload(const CoreConfig&) override { return true; }

  int clients() const;  // connected now

 private:
  struct Client;
  void acceptLoop();
  void clientLoop(const std::shared_ptr<Client>& c);
  void reap();

  Services& services_;
  ModbusConfig config_;
  net::Socket listener_ = net::kNoSocket;
  std::unique_ptr<net::Waker> waker_;  // wakes the acceptor and every client's thread
  std::thread acceptor_;
  mutable std::mutex lock_;
  std::list<std::shared_ptr<Client>> clients_;
  std::atomic<bool> stopping_{false};
  bool started_ = false;
};

// The factory of the registry: a server when [modbus] is enabled.
std::unique_ptr<Adapter> make(Services& services, const CoreConfig& core,
                              const ModbusConfig& config);

}  // namespace gw::modbus
