// What a protocol adapter (Modbus, MQTT, HTTP) sees of the gateway: the
// interface it implements and the services it is given. An adapter is a thin
// server over the image: it reads snapshots (Image::units, byName), pushes on
// events (Image::subscribe), and sends every change to a unit through the
// commands port, which the engine implements (and the history audits). It never calls the library and
// includes nothing of the engine or of the program (gateway/README.md has the
// include rule).
//
// An adapter owns its table of the configuration file (its plain struct and
// its reader, beside it) and is made from the core's tables and its own:
//
//   class MqttAdapter : public gw::Adapter { ... };
//   std::unique_ptr<gw::Adapter> makeMqtt(gw::Services& s, const gw::CoreConfig& core,
//                                         const gw::MqttConfig& table) {
//     if (!table.enabled) return nullptr;
//     return std::make_unique<MqttAdapter>(s, table);
//   }
//
// Order of events: the gateway starts the engine, then each adapter (start()
// must not block; it runs its own threads). A reload (SIGHUP) parses the file
// again; when it is valid the engine applies it first. An adapter whose own
// table changed is stopped and made again from its factory; the others get
// reload(newConfig): true means it took the change in place, false makes the
// gateway restart it the same way. A factory that returns nullptr for the
// new configuration (the side switched off) stops the running one. The
// gateway stops the adapters (in reverse order) before the engine, so no
// adapter sees the engine gone.
#pragma once

#include <string>

#include "config/config.h"
#include "port/commands.h"
#include "port/counters.h"
#include "port/history.h"

namespace gw {

class Image;
class UnitTexts;

// What an adapter works with; all of it outlives every adapter.
struct Services {
  Image& image;          // the units' snapshots, the jobs, events (image/image.h)
  Commands& commands;    // commands, searches and address assignments
  Counters& counters;    // the adapters' counters, listed on the metrics page
  UnitTexts& texts;      // the units' JSON texts, made once per snapshot (document/unit_texts.h)
  History& history;      // totals, the store's health, queries of the history (port/history.h)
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
  // A new configuration (valid, already applied to the engine) in which the
  // adapter's own table is unchanged. True when the adapter took it in place
  // (units added or renamed need nothing: they are in the image); false to
  // be restarted with it.
  virtual bool reload(const CoreConfig& config) {
    (void)config;
    return false;
  }
};

}  // namespace gw
