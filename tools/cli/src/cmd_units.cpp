// search and info: what the library learnt about the units.
#include <string>
#include <vector>

#include "Quorvex.h"
#include "commands.h"

namespace qcli {

namespace {

// What the table holds for one slot.
struct UnitFacts {
  int index = 0;
  char ip[16] = {};
  unsigned char mac[6] = {};
  int firmware = 0;
  // Two characters and the terminator.
  char type[3] = {};
  int id = 255;
  // -1 means that the unit has not been identified; the id has no meaning then either.
  int model = -1;
  int baud = 0, dataBits = 0, parity = 0, stopBits = 0, flow = 0, port = 0;
};

// Collects all values of slot i through one getter each, and checks every call. i is passed
// explicitly instead of using s.slot(), so that runSearch can walk through all slots.
UnitFacts readFacts(Session& s, int i) {
  UnitFacts f;
  f.index = i;
  s.check(QuorvexGetIpAddress(i, f.ip), "QuorvexGetIpAddress");
  s.check(QuorvexGetMacAddress(i, f.mac), "QuorvexGetMacAddress");
  s.check(QuorvexGetFirmVersion(i, &f.firmware), "QuorvexGetFirmVersion");
  s.check(QuorvexGetFirmType2(i, f.type), "QuorvexGetFirmType2");
  s.check(QuorvexGetId(i, &f.id), "QuorvexGetId");
  s.check(QuorvexGetModel(i, &f.model), "QuorvexGetModel");
  s.check(QuorvexGetSerialParameter(i, &f.baud, &f.dataBits, &f.parity, &f.stopBits, &f.flow,
                                    &f.port),
          "QuorvexGetSerialParameter");
  return f;
}

// The model alone decides. Test this before showing the id, which holds a number in either case.
bool identified(const UnitFacts& f) { return f.model != -1; }

// An unknown value becomes an empty Json value, so that scripts do not take 255 or -1 for real
// data. orDash does the same for text.
Json identityJson(int value, bool known) { return known ? Json(value) : Json(); }

// Shared by search and info, so a unit has the same keys in both outputs.
Json unitJson(const UnitFacts& f) {
  Json u = Json::object();
  u["index"] = f.index;
  u["ip"] = std::string(f.ip);
  u["mac"] = macText(f.mac);
  u["firmwareVersion"] = firmwareText(f.firmware);
  u["firmwareType"] = std::string(f.type);
  u["id"] = identityJson(f.id, identified(f));
  u["model"] = identityJson(f.model, identified(f));
  u["dataPort"] = f.port;
  return u;
}

std::string orDash(int value, bool known) { return known ? std::to_string(value) : "-"; }

// Searches, then reads slots 0 to n - 1 once each and builds the text table and the JSON list from
// the same facts.
void runSearch(Session& s, Report& r) {
  const int n = s.search(true);
  std::vector<std::vector<std::string>> rows = {
      {"#", "IP", "MAC", "FIRMWARE", "TYPE", "ID", "MODEL", "DATA PORT"}};
  Json units = Json::array();
  for (int i = 0; i < n; ++i) {
    const UnitFacts f = readFacts(s, i);
    rows.push_back({std::to_string(i), f.ip, macText(f.mac), firmwareText(f.firmware), f.type,
                    orDash(f.id, identified(f)), orDash(f.model, identified(f)),
                    std::to_string(f.port)});
    units.push_back(unitJson(f));
  }
  // Without units the header row alone would be a bare table, so a sentence replaces it. The JSON
  // still gets a count of 0 and an empty list.
  if (n == 0) {
    r.line("no unit found");
  } else {
    r.table(rows);
  }
  r.doc()["count"] = n;
  r.doc()["units"] = units;
}

// Parity 0 is the one value given a word; 1 and 2 keep the numbers that "serial set --parity"
// takes.
const char* parityName(int parity) {
  return parity == 0 ? "none" : parity == 1 ? "1" : "2";
}

// Makes sure of the identity first, then reads the facts and prints them as pairs and as JSON.
void runInfo(Session& s, Report& r) {
  const int i = s.slot();
  std::string identityNote;
  int model = -1;
  s.check(QuorvexGetModel(i, &model), "QuorvexGetModel");
  // The unit itself is asked only when the table has no model for it.
  if (model == -1) {
    int id = 0;
    // A failure here does not end the command: the text is kept and shown in place of the id, and
    // the remaining facts are still reported. The error text is fetched right after the failing
    // call, before further library calls are made.
    if (!QuorvexRequestIdModel(i, &id, &model)) {
      identityNote = "not identified (" + lastErrorText() + ")";
    }
  }
  // Must come after the identity request: the id and model shown are those read here, not the
  // locals that the request filled.
  const UnitFacts f = readFacts(s, i);
  int m1 = 0, m2 = 0, m3 = 0, flag = 0;
  s.check(QuorvexGetCPMode(i, &m1, &m2, &m3, &flag), "QuorvexGetCPMode");
  const std::string serial = std::to_string(f.baud) + " bit/s, " + std::to_string(f.dataBits) +
                             " data bits, parity " + parityName(f.parity) + ", " +
                             std::to_string(f.stopBits) + " stop bit" +
                             (f.stopBits == 1 ? "" : "s") + ", flow control " +
                             std::to_string(f.flow);
  r.pairs({{"unit", std::to_string(i)},
           {"ip", f.ip},
           {"mac", macText(f.mac)},
           {"firmware", firmwareText(f.firmware) + " (type " + f.type + ")"},
           {"id", identityNote.empty() ? orDash(f.id, identified(f)) : identityNote},
           {"model", identityNote.empty() ? orDash(f.model, identified(f)) : "-"},
           {"data port", std::to_string(f.port)},
           {"serial", serial},
           {"pin functions", std::to_string(m1) + " " + std::to_string(m2) + " " +
                                 std::to_string(m3) + ", flag " + std::to_string(flag)},
           {"library", std::to_string(QuorvexGetDllVersion())}});
  Json& d = r.doc();
  // This assignment replaces the whole document, so the keys specific to info have to be added
  // after it.
  d = unitJson(f);
  Json ser = Json::object();
  ser["baudRate"] = f.baud;
  ser["dataBits"] = f.dataBits;
  ser["parity"] = f.parity;
  ser["stopBits"] = f.stopBits;
  ser["flowControl"] = f.flow;
  d["serial"] = ser;
  d["pinFunctions"] = Json::array({m1, m2, m3});
  d["pinFlag"] = flag;
  // The key is present only when the identity request failed, so its absence tells a script that
  // there was no such error.
  if (!identityNote.empty()) d["identifyError"] = identityNote;
  d["libraryVersion"] = QuorvexGetDllVersion();
}

}  // namespace

// Needs no unit selected beforehand, since the search is what fills the table. runSearch already
// has the signature a plan's function needs and captures nothing, so it is passed as it is.
Plan planSearch(Args& args, const Globals&) {
  args.done();
  return Plan{Need::None, runSearch, {}};
}

Plan planInfo(Args& args, const Globals&) {
  args.done();
  return Plan{Need::Found, runInfo, {}};
}

}  // namespace qcli
