// The gateway as a whole: configuration, live image, scan engine and the
// protocol adapters (port/adapter.h), started, reloaded and stopped
// together. The adapters come from a registry that the program passes in
// (app/adapters.cpp: each side the build has, in start order):
//
//   gw::Gateway gateway(gw::adapterRegistry());
//   gateway.start(config, &error);
//   return gateway.run();      // until SIGTERM; SIGHUP reloads
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/config.h"
#include "document/unit_texts.h"
#include "engine/engine.h"
#include "image/image.h"
#include "port/adapter.h"
#include "port/counters.h"
#include "recorder/historian.h"

namespace gw {

// An adapter of the registry.
struct AdapterEntry {
  const char* name;
  // Makes the adapter for a configuration, or nullptr when that side is off.
  std::function<std::unique_ptr<Adapter>(Services&, const Config&)> make;
  // Whether the adapter's own table is the same in two configurations (a
  // change restarts it); none for an adapter without a table.
  std::function<bool(const Config&, const Config&)> sameTable = nullptr;
};

// The entry of an adapter that owns the table `table` of Config (or of
// CoreConfig) and is made by make(Services&, const CoreConfig&, const Table&):
//
//   gw::adapterEntry("modbus", &gw::Config::modbus, gw::modbus::make)
template <typename Table, typename Owner, typename Make>
AdapterEntry adapterEntry(const char* name, Table Owner::*table, Make make) {
  return {name,
          [table, make](Services& s, const Config& c) -> std::unique_ptr<Adapter> {
            return make(s, c, c.*table);
          },
          [table](const Config& a, const Config& b) { return a.*table == b.*table; }};
}

class Gateway {
 public:
  // The adapters of `registry`, in its order.
  explicit Gateway(std::vector<AdapterEntry> registry);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Starts engine and adapters; on failure everything started is stopped.
  bool start(const Config& config, std::string* error);
  // Applies a valid new configuration (the order is at the top of
  // port/adapter.h).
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
  Counters& counters() { return counters_; }
  History& history() { return historian_; }
  const Config& config() const { return config_; }

 private:
  struct Running {
    const AdapterEntry* entry;
    std::unique_ptr<Adapter> adapter;
  };
  std::vector<AdapterEntry> registry_;
  // What the adapters are given, declared before the engine: its completions
  // (which count into the counters) end before these go.
  Image image_;
  Counters counters_;
  UnitTexts texts_;
  Engine engine_;
  // The history: the store, the recorder of the image's events, and the
  // audited commands port the adapters are given; stopped after the engine.
  Historian historian_;
  Services services_;
  Config config_;
  std::vector<Running> running_;
  bool started_ = false;
};

}  // namespace gw
