// The gateway as a whole: configuration, live image, scan engine and the
// protocol adapters (Modbus TCP, MQTT, HTTP), started, reloaded and stopped
// together.
//
// An adapter is a thin server over the image: it reads snapshots
// (Image::units, byName, byModbusUnit), pushes on events
// (Image::subscribe), and sends every change to a unit through
// Engine::submit. It never calls the library. Each adapter lives in its own
// folder and is listed once in app/adapters.cpp:
//
//   class MqttAdapter : public gw::Adapter { ... };
//   std::unique_ptr<gw::Adapter> makeMqtt(gw::Services& s, const gw::Config& c) {
//     if (!c.mqtt.enabled) return nullptr;
//     return std::make_unique<MqttAdapter>(s, c);
//   }
//   // adapters.cpp: {"mqtt", makeMqtt},
//
// Order of events: Gateway::start starts the engine, then each adapter
// (start() must not block; it runs its own threads). A reload (SIGHUP)
// parses the file again; when it is valid the engine applies it first, then
// each adapter gets reload(newConfig): true means it took the change in
// place, false makes the gateway stop it and make a new one from its
// factory. A factory that returns nullptr for the new configuration (the
// side switched off) stops the running one. Gateway::stop stops the adapters
// (in reverse order) before the engine, so no adapter sees the engine gone.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "engine/engine.h"
#include "image/image.h"

namespace gw {

// What an adapter works with. Both outlive every adapter.
struct Services {
  Image& image;
  Engine& engine;
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  // Its name in log lines: "modbus", "mqtt", "http".
  virtual const char* name() const = 0;
  // Starts serving on threads of its own. False with a reason (a port that
  // cannot be bound, a file that cannot be read): the gateway then exits 1.
  virtual bool start(std::string* error) = 0;
  // Stops serving and joins its threads; returns within half a second.
  virtual void stop() = 0;
  // A new configuration (valid, already applied to the engine). True when
  // the adapter took it in place (units added or renamed need nothing: they
  // are in the image); false to be restarted with it.
  virtual bool reload(const Config& config) {
    (void)config;
    return false;
  }
};

// Makes an adapter for a configuration, or nullptr when that side is off.
using AdapterFactory = std::function<std::unique_ptr<Adapter>(Services&, const Config&)>;
struct AdapterEntry {
  const char* name;
  AdapterFactory make;
};
// Every adapter of this program, in start order (app/adapters.cpp).
const std::vector<AdapterEntry>& adapterRegistry();

class Gateway {
 public:
  // Adapters from `registry` (default: adapterRegistry()).
  explicit Gateway(std::vector<AdapterEntry> registry = adapterRegistry());
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Starts engine and adapters; on failure everything started is stopped.
  bool start(const Config& config, std::string* error);
  // Applies a valid new configuration (see the top of this file).
  void apply(const Config& config);
  // Reads config().file again; a file with errors is logged and ignored (the
  // gateway keeps running as it was). False in that case.
  bool reloadFromFile();
  // Stops adapters and engine within graceMs; false when the engine could
  // not finish in what was left of it (see Engine::stop).
  bool stop(int graceMs = 1500);

  // Waits for requests of the OS layer (SIGHUP: reload, SIGTERM/SIGINT:
  // stop) until a stop; returns the process's exit status. A reload runs on
  // a thread of its own and never holds up a stop: a stop that comes during
  // one waits at most half a second for it, then leaves the process (exit
  // status 0) if it has not ended; the whole stop takes under 2 s.
  int run();

  Image& image() { return image_; }
  Engine& engine() { return engine_; }
  const Config& config() const { return config_; }

 private:
  struct Running {
    const AdapterEntry* entry;
    std::unique_ptr<Adapter> adapter;
  };
  std::vector<AdapterEntry> registry_;
  Image image_;
  Engine engine_;
  Services services_;
  Config config_;
  std::vector<Running> running_;
  bool started_ = false;
};

}  // namespace gw
