// Plain types of the history store: what is recorded, what queries return,
// and the store's health. No SQLite and nothing of the rest of the gateway.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace gw::history {

// Milliseconds since 1970-01-01T00:00:00Z; every time in and out of the store.
using Millis = std::int64_t;
Millis nowMs();
inline constexpr Millis kDayMs = 86400000;

// A unit as the store knows it. The key stays the same across renames and
// restarts (see unitKey); the name is kept for display and follows renames.
struct UnitId {
  std::string key;
  std::string name;
};
// The key of a unit: its MAC as 12 lower-case hex digits when known; until
// then (the unit has never been read, so it has only state events) "name:"
// and its name.
std::string unitKey(const std::string& macHex, const std::string& name);

// The counters of a unit: its pulse count, and channels 0..4 of the models
// that count per channel.
constexpr int kPulseCounter = -1;
constexpr int kChannelCounters = 5;
std::string counterName(int counter);                     // "pulse", "channel 2"
bool parseCounter(const std::string& text, int* counter); // "pulse", "2", "channel 2"

// One successful read of a unit, as the scan saw it.
struct Read {
  Millis t = 0;                 // when the read was made
  int inputCount = 0;           // the model's channels
  std::uint32_t inputs = 0;     // bit k: input k
  int outputCount = 0;
  std::uint32_t outputs = 0;
  bool hasPulse = false;
  std::uint32_t pulse = 0;
  int channelCount = 0;         // 0, or kChannelCounters for models with channel counts
  std::array<std::uint32_t, kChannelCounters> channels{};
};

enum class EventKind { Input = 1, Output = 2, State = 3, Search = 4, Address = 5 };
const char* kindName(EventKind k);  // "input", "output", "state", "search", "address"

// A unit's state as recorded (the names are those of the gateway's states).
enum class UnitStatus { Configured = 0, Connecting = 1, Online = 2, Failing = 3, Offline = 4 };
const char* statusName(UnitStatus s);

// ---- what queries return ----------------------------------------------------

struct EventRow {
  Millis t = 0;
  EventKind kind = EventKind::Input;
  int channel = 0;           // input/output: the channel
  std::int64_t value = 0;    // input/output: 0/1; state: UnitStatus; search: units found
  bool initial = false;      // input/output: the first value seen in a run, not a change
  int code = 0;              // state: the unit's error; search, address: the result (0: done)
  std::string text;          // state: the error's text; address: the address given
  std::string unitKey;       // the unit's key and name ("" for a search)
  std::string unitName;
};

// One step of a count plot: the total at the end of the step (the last one
// known before it when nothing changed in it) and its rise per second.
struct CountPoint {
  Millis t = 0;              // start of the step
  std::uint64_t total = 0;
  double rate = 0;           // counts per second over the step
  bool known = false;        // false before the counter's first step in the store
};

struct CountSeries {
  std::string unitKey, unitName;
  int counter = kPulseCounter;
  Millis stepMs = 0;
  std::vector<CountPoint> points;
};

// A counter's total that never goes backwards.
struct TotalRow {
  std::string unitKey, unitName;
  int counter = kPulseCounter;
  std::uint64_t total = 0;
  std::uint32_t raw = 0;     // the unit's own count at the last step
  Millis t = 0;              // time of the last step
};

enum class Side { Http = 1, Mqtt = 2, Modbus = 3 };
const char* sideName(Side s);  // "http", "mqtt", "modbus"

enum class Outcome { Done = 1, Refused = 2, Failed = 3 };
const char* outcomeName(Outcome o);  // "done", "refused", "failed"

// One command from one side, with its result.
struct AuditEntry {
  Side side = Side::Http;
  std::string client;        // HTTP, Modbus: the client's address ("127.0.0.1:41234")
  std::string topic;         // MQTT: the topic the command came on
  int modbusUnit = 0;        // Modbus: the unit identifier asked for
  UnitId unit;               // the unit commanded (empty key: the gateway, as for a search)
  std::string command;       // what was asked, as a short text ("output 1 on")
  Millis asked = 0;
  Millis finished = 0;
  Outcome outcome = Outcome::Done;
  int code = 0;              // failed, refused: the library's or the gateway's error number
  std::string message;       // its text, or why it was refused
};

struct AuditRow : AuditEntry {
  std::int64_t id = 0;
};

// ---- health -------------------------------------------------------------------

struct Health {
  enum class State { Off, Opening, Ok, Failing };
  State state = State::Off;
  std::string path;
  std::string error;             // what is wrong ("" when ok): "disk full: ...", "read-only: ..."
  Millis since = 0;              // when the error began (0 when ok)
  std::uint64_t retries = 0;     // attempts made since the error began
  std::uint64_t errors = 0;      // attempts to open or write that failed, since the start
  std::uint64_t dropped = 0;     // records the full queue turned away, since the start
  std::uint64_t droppedAudit = 0;
  std::uint64_t written = 0;     // rows committed since the start
  std::uint64_t queued = 0;      // records waiting for the next transaction
  Millis lastCommit = 0;
  std::uint64_t fileBytes = 0;   // used pages of the file
  std::string keptAside;         // a corrupt file moved aside ("" when none)
};
const char* healthStateName(Health::State s);  // "off", "opening", "ok", "failing"

}  // namespace gw::history

namespace gw::history {
// An event's value as a text: "0"/"1" for inputs and outputs, the state's
// name, the number of units a search found, the address given.
std::string eventValueText(const EventRow& e);
}  // namespace gw::history
