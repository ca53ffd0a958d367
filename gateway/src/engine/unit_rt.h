// The engine's own record of one unit (not part of the adapters' interface):
// its configuration, working snapshot, command queue and connection.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>

#include "config/config.h"
#include "engine/library.h"
#include "image/image.h"
#include "port/commands.h"

namespace gw {

class Engine;

namespace detail {

struct Pending {
  Command command;
  Origin origin;  // who asked
  Completion done;
  std::uint64_t job = 0;
};

struct UnitRt {
  std::uint32_t id = 0;
  std::mutex m;                    // guards everything below
  UnitConfig cfg;
  UnitSnapshot snap;               // the working copy; the image holds copies
  std::deque<Pending> queue;
  bool claimed = false;            // a thread drives the unit
  bool removed = false;            // gone from the configuration
  int slot = -1;                   // the library's slot while connected
  std::chrono::steady_clock::time_point due{};  // next connect attempt
  std::chrono::steady_clock::time_point nextRead{};  // next read cycle (online)
  bool readQueued = false;         // a read task for it waits or runs
  int backoffMs = 0;
  int badReplies = 0;              // wrong replies in a row
  // Output writes so far (each one counted before it is sent): a read cycle
  // commits the outputs it read only when no write ran after that read.
  std::uint64_t outputWrites = 0;
  // The snapshot's outputs are the unit's: read or written since the connect,
  // and no write has failed since.
  bool outputsKnown = false;
  std::string lastIp;              // where a unit named by MAC was last found
};

}  // namespace detail

// A command's result when the gateway is stopping.
Result stoppingResult();
// A command's result for a unit that is not connected, with its last error.
Result offlineResult(const UnitSnapshot& s);

// The operations on one unit that call the library. The calling thread has
// claimed the unit.
class UnitOps {
 public:
  UnitOps(Engine& e, detail::UnitRt& u) : e_(e), u_(u) {}

  // Connects by the configured way; true when online.
  bool connect(const ScanConfig& sc, int searchCount);
  // One read cycle, serving queued commands between its exchanges.
  void readCycle(const ScanConfig& sc);
  // Runs the queued commands until the queue is empty, then releases the
  // claim (atomically with finding it empty).
  void serveAndRelease(const ScanConfig& sc);
  // Runs queued commands (without releasing).
  void serveQueue(const ScanConfig& sc);
  // Closes the tunnel if open (no state change).
  void closeSlot(const char* why);
  // Closes and moves to Connecting (search, serial settings, reset) or
  // Offline; fails the queued commands.
  void dropConnection(UnitState next, const LibError& err, Status pendingStatus,
                      const std::string& pendingText);

  // Applies fn (bool(UnitSnapshot&)) to the snapshot under the unit's lock
  // and publishes a copy (returned); the version rises (and UnitChanged is
  // emitted) when fn returns true. `extra` events follow UnitChanged. A
  // template, so that a read cycle's commit allocates nothing for fn.
  template <typename Fn>
  UnitView commit(Fn&& fn, std::initializer_list<Event::Kind> extra = {}) {
    UnitView copy;
    bool changed;
    {
      std::lock_guard<std::mutex> g(u_.m);
      changed = fn(u_.snap);
      copy = publishLocked(changed);
    }
    announce(copy, changed, extra);
    return copy;
  }

  std::string unitName() {
    std::lock_guard<std::mutex> g(u_.m);
    return u_.snap.name;
  }

  static void refreshName(UnitSnapshot& s, const UnitConfig& c);

 private:
  // commit's two halves: under the unit's lock (its name refreshed, the
  // version raised when changed, the copy made and put in the image), and
  // the events after it.
  UnitView publishLocked(bool changed);
  void announce(const UnitView& copy, bool changed, std::initializer_list<Event::Kind> extra);
  Result run(const Command& c, std::uint64_t job, const ScanConfig& sc);
  // A restart or a serial write (res: the library's result) closes the
  // unit's connection, unless the library refused it by the checks before
  // the close: the unit then connects again.
  Result afterClosingCall(int res, const char* call, const Result& done, const ScanConfig& sc,
                          const char* why);
  // Unit parameters (unit_params.cpp).
  Result getParams(const Command& c, int slot, const Caps& caps, const ScanConfig& sc);
  Result setParams(const Command& c, int slot, const Caps& caps, const ScanConfig& sc,
                   const std::string& name);
  // Appends each parameter's value to r->params; on a failure r becomes it
  // (with the values read before) and the result is false.
  bool readParams(const std::vector<Param>& which, int slot, const ScanConfig& sc, Result* r);
  Result runFirmware(const Command& c, std::uint64_t job);
  void failure(const LibError& err, const ScanConfig& sc, bool fromRead);
  bool readIdentity(int slot, LibError* err);
  void countExchange(bool ok, int code);
  Result libFailure(const char* call, const ScanConfig& sc);

  Engine& e_;
  detail::UnitRt& u_;
};

}  // namespace gw
