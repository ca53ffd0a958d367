// The live image: the last known state of every configured unit, written by
// the scan engine and read by the protocol adapters (Modbus, MQTT, HTTP).
//
// Reading is cheap and never waits for a unit: a snapshot is an immutable
// UnitSnapshot behind a shared pointer, replaced as a whole when anything in
// it changes.
//
//   gw::UnitView u = image.byName("press-1");
//   if (u && u->online()) use(u->inputs);
//   for (const gw::UnitView& v : image.units()) ...
//
// Pushing instead of polling: subscribe() delivers every state change, unit
// coming online or going offline, unit added or removed (reload), and the
// progress of jobs (firmware uploads) and searches.
//
//   gw::Subscription s = image.subscribe([&](const gw::Event& e) { queue.push(e); });
//
// Listeners run on the engine's threads, outside the image's lock, in the
// order the events happened for each unit. They must return quickly (copy
// what they need and hand it to their own thread); they must not call
// Subscription::reset() of their own subscription. Destroying or resetting a
// Subscription waits until a call in progress has returned; after that the
// listener is not called again.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/caps.h"
#include "model/unit_state.h"

namespace gw {

struct UnitSnapshot {
  // ---- the configured unit ----
  std::uint32_t id = 0;        // stable for the unit's life in the gateway (kept across reloads)
  int position = 0;            // 1-based place in the configuration's unit list
  std::string name;            // configured name, else the MAC as 12 lower-case hex digits,
                               // else (MAC not known yet) "unit<position>"
  bool nameConfigured = false;
  int modbusUnit = 0;          // Modbus unit identifier 1..247
  std::string way;             // "ip", "mac", "host", "via", "id/model"
  std::string address;         // as configured (MAC text for way "mac")

  // ---- state ----
  UnitState state = UnitState::Configured;
  bool connected = false;      // the engine holds a connection and serves commands: state
                               // Online or Failing, or Connecting before the first read
  // The one meaning of "online" on every side (the JSON documents' "online",
  // MQTT availability, Modbus input register 0, quorvex_unit_online): the
  // unit is connected and its last read succeeded, so its values are
  // current. Failing, connecting, offline and configured units are not.
  bool online() const { return state == UnitState::Online; }
  int errorCode = 0;           // last error of the unit (0: none): library or socket number
  std::string errorText;       // its text in UTF-8 (the library's Japanese text for 1..13)
  std::string errorCall;       // the export that failed, "QuorvexInPioAll"

  // ---- identity (from the library's table once connected) ----
  bool identified = false;
  int model = -1;
  int unitId = -1;             // the unit's own identifier 0..15
  int generation = 0;          // 3 for module firmware type "_Q"
  int firmwareVersion = 0;     // major * 100 + minor * 10
  std::string firmwareType;    // two characters, "X6"
  std::string ip;              // dotted address of the unit
  std::array<std::uint8_t, 6> mac{};
  bool macKnown = false;
  Caps caps;                   // by model and generation
  std::string macHex() const;  // "025156000050" ("" while unknown)
  std::string macText() const; // "02:51:56:00:00:50" ("" while unknown)
  std::string firmwareText() const;  // "6.1"

  // ---- values of the last successful read ----
  std::uint32_t inputs = 0;    // bit k: input k (channels the model lacks are 0)
  std::uint32_t outputs = 0;   // bit k: output k
  std::uint32_t pulseCount = 0;      // QuorvexPulseModeGetCount (caps.pulseCount)
  std::array<std::uint32_t, 5> channelCounts{};  // QuorvexPulseModeGetCount2 (caps.channelCounts)
  bool hasRead = false;        // a read has succeeded since the gateway started
  std::chrono::system_clock::time_point lastRead{};    // for ISO 8601 texts
  std::chrono::steady_clock::time_point lastReadSteady{};  // for ages
  // When the read that saw the newest of the values above was made: a
  // changed input is published as soon as it is read, before the rest of
  // its read cycle (and lastRead) is done.
  std::chrono::system_clock::time_point valuesRead{};

  // ---- counters since the gateway started ----
  std::uint64_t exchanges = 0;       // library calls that talked to the unit
  std::uint64_t failures = 0;        // of them failed
  std::map<int, std::uint64_t> failuresByCode;
  std::uint64_t connects = 0;        // successful connects

  // Increases whenever something above changes except the read times and
  // counters (those change with every sweep without a new version).
  std::uint64_t version = 0;

  // Milliseconds since the last successful read (-1: none yet).
  long long ageMs(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;
  // "2026-12-24T08:01:02.345Z" of the last read ("" when none).
  std::string lastReadIso() const;
};
using UnitView = std::shared_ptr<const UnitSnapshot>;

// A long-running operation started through the engine (firmware upload).
// The image keeps the most recent ones (kJobsKept), by id.
struct JobInfo {
  enum class State { Queued, Running, Done, Failed };
  std::uint64_t id = 0;
  std::uint32_t unit = 0;      // UnitSnapshot::id
  std::string unitName;
  std::string kind;            // "firmware"
  State state = State::Queued;
  int done = 0;                // steps done / in all (0 / 0 before the first report)
  int total = 0;
  int code = 0;                // when failed: the error number and its UTF-8 text
  std::string text;
};
const char* jobStateName(JobInfo::State s);  // "queued", "running", "done", "failed"
inline constexpr std::size_t kJobsKept = 256;

// Figures of the scan as a whole. Every online unit is read once per period
// on its own schedule; a "sweep" here is one unit's read cycle, timed from
// the moment it was due to the end of its last exchange, so that a pool too
// small for the units shows as long sweeps and overruns.
struct ScanStats {
  std::uint64_t sweeps = 0;
  double lastSweepSeconds = 0;
  double maxSweepSeconds = 0;
  double sumSweepSeconds = 0;
  // Histogram of sweep times: counts[i] sweeps took at most bounds[i] seconds
  // (cumulative, as Prometheus wants it); the last bound is +Inf.
  static constexpr std::array<double, 12> bounds = {
      0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5,
      std::numeric_limits<double>::infinity()};
  std::array<std::uint64_t, 12> counts{};
  std::uint64_t overruns = 0;  // sweeps that ended more than a period after they were due
  int units = 0;
  int online = 0;
  bool searching = false;
};

struct Event {
  enum class Kind {
    UnitChanged,     // unit: a new version (values, state, identity, error, name)
    UnitOnline,      // unit: came online: its first read after a connect succeeded (after
                     // its UnitChanged)
    UnitOffline,     // unit: went offline or started connecting again (after its UnitChanged)
    UnitAdded,       // unit: added by a reload
    UnitRemoved,     // unit: its last snapshot; removed by a reload
    JobProgress,     // job
    JobFinished,     // job: Done or Failed
    SearchStarted,
    SearchFinished,  // found, code
    AddressAssigned, // mac, ip, code: an address given to a module (by broadcast)
  };
  Kind kind = Kind::UnitChanged;
  UnitView unit;   // unit events
  JobInfo job;     // job events
  int found = 0;   // SearchFinished: the units found
  int code = 0;    // SearchFinished, AddressAssigned: the result's error number (0: done)
  std::string mac; // AddressAssigned: "02:51:56:00:00:50"
  std::string ip;  // AddressAssigned: the address given
};
const char* eventKindName(Event::Kind k);

using Listener = std::function<void(const Event&)>;

class Image;

// Keeps a listener subscribed while it lives (movable, not copyable).
class Subscription {
 public:
  Subscription() = default;
  ~Subscription() { reset(); }
  Subscription(Subscription&& o) noexcept;
  Subscription& operator=(Subscription&& o) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  void reset();
  bool active() const { return entry_ != nullptr; }

 private:
  friend class Image;
  struct Entry;
  Subscription(Image* image, std::shared_ptr<Entry> e) : image_(image), entry_(std::move(e)) {}
  Image* image_ = nullptr;
  std::shared_ptr<Entry> entry_;
};

class Image {
 public:
  Image() = default;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  // ---- reading (any thread) ----
  std::vector<UnitView> units() const;            // in configuration order
  UnitView unit(std::uint32_t id) const;          // null when there is none
  UnitView byName(const std::string& name) const;
  UnitView first() const;                         // the first in configuration order
  UnitView byModbusUnit(int identifier) const;    // the unit whose modbusUnit this is
  UnitView byMac(const std::string& macText) const;  // "02:51:56:00:00:50"
  ScanStats scanStats() const;
  bool searching() const;
  std::optional<JobInfo> job(std::uint64_t id) const;  // none when unknown or dropped
  std::vector<JobInfo> jobs() const;                   // the most recent, by id

  Subscription subscribe(Listener listener);

  // ---- writing (the engine) ----
  // Sets the unit list (order and members); units not in it are dropped.
  void setUnits(const std::vector<UnitView>& units);
  // Replaces one unit's snapshot (the engine raises its version when its
  // content changed and emits the events).
  void update(const UnitView& unit);
  void recordSweep(double seconds, bool overrun);
  void setSearching(bool on);
  // Adds or replaces a job; beyond kJobsKept the oldest are dropped.
  void putJob(const JobInfo& job);
  void emit(const Event& e);

 private:
  friend class Subscription;
  void unsubscribe(const std::shared_ptr<Subscription::Entry>& e);

  mutable std::mutex lock_;
  std::vector<UnitView> units_;
  ScanStats stats_;
  bool searching_ = false;
  std::map<std::uint64_t, JobInfo> jobs_;

  // Replaced as a whole when a listener comes or goes, so that an event
  // takes the current list without copying it.
  using Listeners = std::vector<std::shared_ptr<Subscription::Entry>>;
  std::mutex listenersLock_;
  std::shared_ptr<const Listeners> listeners_ = std::make_shared<const Listeners>();
};

}  // namespace gw
