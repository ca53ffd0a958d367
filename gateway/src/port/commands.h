// The commands port: what an adapter may ask of the units, the result each
// command completes with, and who asked. The engine implements Commands: a
// command runs on the unit's own queue, between the unit's reads, on one of
// the scan's threads; adapters never call the library themselves.
//
//   gw::Command c = gw::Command::setOutput(2, true);
//   gw::Origin who{"http", "127.0.0.1", ""};
//   services.commands.submit(unit->id, c, who, [](const gw::Result& r) { if (!r.ok()) ... });
//   gw::Result r = services.commands.submit(unit->id, c, who).get();   // or wait for it
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "model/params.h"

namespace gw {

enum class Status {
  Ok,
  NoUnit,       // no such unit in the gateway
  Offline,      // the unit is not connected (code/text: its last error)
  Unsupported,  // the unit's model lacks it (a channel, a parameter, pulse counting)
  Refused,      // the library refused a value (code 6), or the command's own check did
  Failed,       // the exchange with the unit failed (code/text from the library)
  Busy,         // a search runs, or the gateway is stopping
};
const char* statusName(Status s);  // "ok", "no-unit", "offline", ...

// The line speeds a module takes (bit/s): 300, 600, 1200, 2400, 4800, 9600,
// 19200, 38400, 57600, 115200, 230400, 460800, 921600.
bool knownBaudRate(int rate);
std::string baudRatesText();  // "300, 600, ... 921600"

struct SerialParams {
  int baudRate = 9600;
  int dataBits = 8;
  int parity = 0;       // the library's parity code
  int stopBits = 1;
  int flowControl = 0;
  int port = 10001;     // the module's data port
};

// A unit found by a search.
struct FoundUnit {
  std::string ip;
  std::string mac;      // "02:51:56:00:00:50"
  int firmwareVersion = 0;
  std::string firmwareType;
  int unitId = -1;      // -1: not identified during the search
  int model = -1;
  int dataPort = 0;
};

struct Result {
  Status status = Status::Ok;
  int code = 0;          // library or socket error number (0 when none)
  std::string text;      // what went wrong, UTF-8 (the library's text when it has one)
  std::string call;      // the export that failed, when one did

  // Values of reading commands.
  std::vector<std::pair<Param, int>> params;   // GetParams: in the order asked
  SerialParams serial;                         // GetSerial
  std::uint32_t outputs = 0;                   // SetOutput(s): the outputs after the write
  std::vector<FoundUnit> found;                // search
  std::uint64_t job = 0;                       // firmware: the job's id

  bool ok() const { return status == Status::Ok; }
  static Result failure(Status s, std::string text, int code = 0) {
    Result r;
    r.status = s;
    r.text = std::move(text);
    r.code = code;
    return r;
  }
};

using Completion = std::function<void(const Result&)>;

struct Command {
  enum class Kind {
    SetOutput,    // channel, value: QuorvexOutPio
    SetOutputs,   // bits, mask: QuorvexOutPioAll (the outputs outside mask keep their state)
    Pulse,        // value: pulse counting on (1) or off (0)
    GetParams,    // params: read live from the unit
    SetParams,    // params with values: written in the order given
    GetSerial,    // the module's serial parameters
    SetSerial,    // serial: written; the module restarts its tunnel (the unit reconnects)
    Reset,        // restart the module (the unit reconnects)
    Firmware,     // text: Intel HEX; progress as job events
  };
  Kind kind = Kind::GetParams;
  int channel = 0;
  int value = 0;
  std::uint32_t bits = 0;
  std::uint32_t mask = 0;
  std::vector<std::pair<Param, int>> params;
  SerialParams serial;
  std::string text;

  static Command setOutput(int channel, bool on);
  static Command setOutputs(std::uint32_t bits, std::uint32_t mask = 0xFFFFFFFFu);
  static Command pulse(bool on);
  static Command getParams(std::vector<Param> which);
  static Command setParams(std::vector<std::pair<Param, int>> values);
  static Command getSerial();
  static Command setSerial(const SerialParams& s);
  static Command reset();
  static Command firmware(std::string intelHex);
  const char* name() const;  // "set-output", "set-outputs", "pulse", ...
};

// Who asked for a command: the side, its client and what the command came
// by, filled by the adapter that takes it (for the audit).
struct Origin {
  std::string side;    // "http", "mqtt", "modbus"; "" for the gateway itself
  std::string client;  // the client's address ("A.B.C.D", Modbus "A.B.C.D:port"); "" for
                       // MQTT (commands come through the broker)
  std::string via;     // the MQTT topic, or the Modbus unit identifier; "" for HTTP
};

// What adapters ask of the units. Every call returns at once; `done` runs
// exactly once, on an engine thread (or at once on the caller's thread when
// the command fails before it is queued), and must return quickly.
class Commands {
 public:
  virtual ~Commands() = default;

  // Queues a command for a unit (UnitSnapshot::id). Returns the job id of a
  // firmware upload (its progress comes as job events and from Image::job),
  // else 0. A command for a unit that is not connected fails at once
  // (Status::Offline).
  virtual std::uint64_t submit(std::uint32_t unit, Command command, Origin origin,
                               Completion done) = 0;
  // Searches the network (the scan pauses; every unit is connected again
  // afterwards). The result lists the units found. A search broadcasts.
  virtual void search(Origin origin, Completion done) = 0;
  // Assigns an address to the module with this MAC (by broadcast; the unit
  // need not be online).
  virtual void setIp(const std::uint8_t mac[6], const std::string& ip, Origin origin,
                     Completion done) = 0;

  // The same for a caller that waits for the result (a thread of its own).
  std::future<Result> submit(std::uint32_t unit, Command command, Origin origin = {});
  std::future<Result> search(Origin origin = {});
};

}  // namespace gw
