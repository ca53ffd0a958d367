// Command-line and settings-file options of quorvex-sim.
#include "options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace qvx::sim::app {

namespace {

// Keys that take a value, as "--key value" or "key value" in a file.
const char* const kUnitKeys[] = {"type",    "firmware", "ident",       "block",  "port",
                                 "cp-port", "model",    "marked",      "id",     "inputs",
                                 "input-bits", "pins",  "outputs",     "console-away",
                                 "mac",     "serial",   "serial2",     "fault",  "pin-functions",
                                 "version-low", "line-timing", "packing-delay"};

bool isUnitKey(const std::string& k) {
  for (const char* u : kUnitKeys) {
    if (k == u) return true;
  }
  return false;
}

bool number(const std::string& s, long lo, long hi, long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 0);
  if (*end != 0 || v < lo || v > hi) return false;
  *out = v;
  return true;
}

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n";
  const std::size_t a = s.find_first_not_of(ws);
  if (a == std::string::npos) return "";
  const std::size_t b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

// Global keys and unit keys alike; unit is the block the key stands in.
bool take(Options* o, int unit, const std::string& key, const std::string& value,
          std::string* error) {
  long v = 0;
  if (key == "units") {
    if (unit != 0 || !number(value, 1, 255, &v)) {
      *error = "units: a number 1..255, outside unit blocks";
      return false;
    }
    o->units = static_cast<int>(v);
  } else if (key == "base") {
    Endpoint e;
    if (unit != 0 || !Endpoint::parse(value, &e) || e.ip[0] != 127) {
      *error = "base: a 127.x.y.z address, outside unit blocks";
      return false;
    }
    o->base = value;
  } else if (key == "router") {
    o->routers.push_back(unit ? value + "@" + std::to_string(unit) : value);
  } else if (key == "config") {
    return readSettingsFile(value, o, error);
  } else if (isUnitKey(key)) {
    o->settings.push_back(Setting{unit, key, value});
  } else {
    *error = "unknown option '" + key + "'";
    return false;
  }
  return true;
}

bool bytesOfMac(const std::string& s, std::uint8_t mac[6]) {
  unsigned v[6];
  if (std::sscanf(s.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) {
    return false;
  }
  for (int i = 0; i < 6; ++i) {
    if (v[i] > 255) return false;
    mac[i] = static_cast<std::uint8_t>(v[i]);
  }
  return true;
}

// "MODE,BAUD,FLOW,PORT", e.g. 0x4c,2,0,10001.
bool serialOf(const std::string& s, SerialBlock* b) {
  int m = 0;
  int baud = 0;
  int flow = 0;
  int port = 0;
  if (std::sscanf(s.c_str(), "%i,%i,%i,%i", &m, &baud, &flow, &port) != 4 || m < 0 || m > 255 ||
      baud < 0 || baud > 255 || flow < 0 || flow > 255 || port < 0 || port > 65535) {
    return false;
  }
  *b = SerialBlock{static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(baud),
                   static_cast<std::uint8_t>(flow), static_cast<std::uint16_t>(port)};
  return true;
}

bool apply(const Setting& s, UnitState* u, std::vector<std::pair<Service, Fault>>* faults,
           std::string* error) {
  long v = 0;
  const std::string& k = s.key;
  const std::string& x = s.value;
  bool ok = true;
  if (k == "type") {
    ok = x.size() == 2;
    u->firmType = x;
  } else if (k == "firmware") {
    int major = 0;
    int minor = 0;
    ok = std::sscanf(x.c_str(), "%d.%d", &major, &minor) == 2 && major >= 0 && major <= 15 &&
         minor >= 0 && minor <= 15;
    u->firmMajor = major;
    u->firmMinor = minor;
  } else if (k == "version-low") {
    int a = 0;
    int b = 0;
    ok = std::sscanf(x.c_str(), "%i,%i", &a, &b) == 2;
    u->versionLowBits[0] = static_cast<std::uint8_t>(a & 0x0F);
    u->versionLowBits[1] = static_cast<std::uint8_t>(b & 0x0F);
  } else if (k == "ident") {
    ok = x.size() <= 17;
    u->identText = x;
  } else if (k == "block") {
    if (x == "auto") u->settingsBlock = SettingsBlock::Auto;
    else if (x == "first") u->settingsBlock = SettingsBlock::First;
    else if (x == "second") u->settingsBlock = SettingsBlock::Second;
    else ok = false;
  } else if (k == "port") {
    ok = number(x, 1, 65535, &v);
    if (ok) u->setDataPort(static_cast<std::uint16_t>(v));
  } else if (k == "cp-port") {
    ok = number(x, 1, 65535, &v);
    u->cpPort = static_cast<std::uint16_t>(v);
  } else if (k == "model") {
    ok = number(x, 0, 7, &v);
    u->form = IdentityForm::Plain;
    u->model = static_cast<int>(v);
  } else if (k == "marked") {
    ok = number(x, 0, 0x70, &v);
    u->form = IdentityForm::Marked;
    u->markedClass = static_cast<std::uint8_t>(v & 0x70);
  } else if (k == "id") {
    ok = number(x, 0, 15, &v);
    u->unitId = static_cast<int>(v);
  } else if (k == "inputs") {
    ok = number(x, 0, 0x1F, &v);
    u->inputs = static_cast<std::uint8_t>(v);
  } else if (k == "input-bits") {
    ok = number(x, 0, 0x7F, &v);
    u->inputBits = static_cast<std::uint8_t>(v);
  } else if (k == "pins") {
    ok = number(x, 0, 7, &v);
    u->pins = static_cast<std::uint8_t>(v);
  } else if (k == "outputs") {
    ok = number(x, 0, 0x1F, &v);
    u->outputs = static_cast<std::uint8_t>(v);
  } else if (k == "console-away") {
    ok = number(x, 0, 600000, &v);
    u->consoleAwayMs = static_cast<int>(v);
  } else if (k == "mac") {
    ok = bytesOfMac(x, u->mac);
  } else if (k == "serial" || k == "serial2") {
    SerialBlock b;
    ok = serialOf(x, &b);
    if (ok) u->setBlock(k == "serial" ? 0 : 1, b);
  } else if (k == "pin-functions") {
    int a = 0;
    int b = 0;
    int c = 0;
    ok = std::sscanf(x.c_str(), "%i,%i,%i", &a, &b, &c) == 3;
    if (ok) u->setPinFunctions(a, b, c);
  } else if (k == "line-timing") {
    ok = x == "on" || x == "off";
    u->lineTiming = x == "on";
  } else if (k == "packing-delay") {
    ok = number(x, 0, 10000, &v);
    u->packingDelayMs = static_cast<int>(v);
  } else if (k == "fault") {
    Service svc;
    Fault f;
    std::string why;
    if (!parseFault(x, &svc, &f, &why)) {
      *error = "fault '" + x + "': " + why;
      return false;
    }
    faults->emplace_back(svc, f);
  }
  if (!ok) *error = "bad value '" + x + "' for " + k;
  return ok;
}

}  // namespace

const char* usage() {
  return "usage: quorvex-sim [options]\n"
         "Runs simulated VORTX units on loopback until interrupted. Start it inside a\n"
         "private network namespace when anything is to broadcast to it.\n"
         "  --units N            number of units, 1..255 (default 1)\n"
         "  --base A.B.C.D       address of the first unit (default 127.0.0.10)\n"
         "  --config FILE        settings file: \"key value\" lines, \"unit N\" blocks\n"
         "  --type XX            module firmware type (default X6)\n"
         "  --firmware M.m       module firmware version (default 6.1)\n"
         "  --version-low A,B    bits 3-0 of search reply bytes 5 and 6 (default 1,3)\n"
         "  --ident TEXT         identification text (default \"VORTX GC\")\n"
         "  --block auto|first|second  serial block in use (default auto)\n"
         "  --port N             data port (default 10001)\n"
         "  --serial M,B,F,P     first serial block: mode, baud code, flow, port\n"
         "  --serial2 M,B,F,P    second serial block\n"
         "  --cp-port N          pin service port (default 30704)\n"
         "  --pin-functions A,B,C  function codes of pins 1..3 (default 0,2,1)\n"
         "  --model N            plain identity, model code 0..7 (default 0)\n"
         "  --marked CLASS       marked identity, class 0x00..0x70\n"
         "  --id N               identifier 0..15 (default: unit number - 1, mod 16)\n"
         "  --inputs BITS        five input lines; --input-bits BITS the 0xEC bits\n"
         "  --outputs BITS       initial outputs; --pins BITS module pins 1..3\n"
         "  --console-away MS    console refuses connections after a write\n"
         "  --line-timing on|off answers take the serial line's time at the block's\n"
         "                       baud rate and character format (default off)\n"
         "  --packing-delay MS   with line timing: the module sends an answer this\n"
         "                       long after its last byte (default 3)\n"
         "  --mac XX:..:XX       MAC address (default 02:51:56 and the address)\n"
         "  --fault RULE         service:trigger:kind[:args][:always|:times=N|:afterwrite]\n"
         "                       e.g. data:0xF0:corrupt:1  console:connect:silence\n"
         "  --router A.B.C.D:PORT  masquerading router in front of unit 1\n"
         "  --no-broadcast       do not listen on 0.0.0.0:30718\n"
         "  -v, --verbose        print what every unit receives and sends\n";
}

bool readSettingsFile(const std::string& path, Options* o, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  std::string line;
  int unit = 0;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    const std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    line = trim(line);
    if (line.empty()) continue;
    const std::size_t sp = line.find_first_of(" \t");
    const std::string key = line.substr(0, sp);
    const std::string value = sp == std::string::npos ? "" : trim(line.substr(sp));
    if (key == "unit") {
      long v = 0;
      if (!number(value, 1, 255, &v)) {
        *error = path + ":" + std::to_string(lineNo) + ": unit N with N in 1..255";
        return false;
      }
      unit = static_cast<int>(v);
      continue;
    }
    if (key == "verbose") {
      o->verbose = true;
      continue;
    }
    if (!take(o, unit, key, value, error)) {
      *error = path + ":" + std::to_string(lineNo) + ": " + *error;
      return false;
    }
  }
  return true;
}

bool parseArguments(int argc, char** argv, Options* o, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-v" || a == "--verbose") {
      o->verbose = true;
    } else if (a == "-h" || a == "--help") {
      o->help = true;
    } else if (a == "--no-broadcast") {
      o->broadcast = false;
    } else if (a.rfind("--", 0) == 0) {
      if (i + 1 >= argc) {
        *error = a + " needs a value";
        return false;
      }
      if (!take(o, 0, a.substr(2), argv[++i], error)) return false;
    } else {
      *error = "unexpected argument '" + a + "'";
      return false;
    }
  }
  return true;
}

bool unitSettings(const Options& o, int number, UnitState* state,
                  std::vector<std::pair<Service, Fault>>* faults, std::string* error) {
  *state = UnitState();
  state->unitId = (number - 1) % 16;
  for (const Setting& s : o.settings) {
    if (s.unit != 0 && s.unit != number) continue;
    if (!apply(s, state, faults, error)) {
      *error = "unit " + std::to_string(number) + ": " + *error;
      return false;
    }
  }
  return true;
}

}  // namespace qvx::sim::app
