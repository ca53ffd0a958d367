// Options of the quorvex-sim program, from the command line and from a
// settings file, turned into unit settings.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sim/sim.h"

namespace qvx::sim::app {

struct Setting {
  int unit = 0;  // 0: every unit, else the unit's number from 1
  std::string key;
  std::string value;
};

struct Options {
  int units = 1;
  std::string base = "127.0.0.10";
  bool verbose = false;
  bool broadcast = true;
  bool help = false;
  std::vector<std::string> routers;  // "a.b.c.d:port[@unit]"
  std::vector<Setting> settings;     // in the order given
};

// Parses argv; false with a message in *error.
bool parseArguments(int argc, char** argv, Options* out, std::string* error);
// Reads a settings file into out (docs/simulator.md: "key value" lines, "unit N").
bool readSettingsFile(const std::string& path, Options* out, std::string* error);
// The settings of unit number (1-based) and the faults to inject into it.
bool unitSettings(const Options& o, int number, UnitState* state,
                  std::vector<std::pair<Service, Fault>>* faults, std::string* error);

const char* usage();

}  // namespace qvx::sim::app
