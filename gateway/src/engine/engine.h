// The scan engine: connects the configured units, reads every online unit
// once per period on a fixed pool of threads, reconnects the ones that fail
// with an exponential back-off, and runs the commands that adapters submit
// on each unit's own queue. It is the only part of the gateway that calls
// the library.
//
// Per unit (see UnitState in image/image.h):
//   configured -> connecting -> online <-> failing -> offline (back-off) -> connecting
// A unit that has connected stays connecting (connected, its commands
// served) until a read cycle has succeeded: only then are its values current
// and it online (UnitOnline is emitted then).
// A read cycle is QuorvexInPioAll, QuorvexGetOutAll, and where the model has
// them QuorvexPulseModeGetCount and QuorvexPulseModeGetCount2 for every
// counting channel. A unit is driven by at most one thread at a time; its
// queued commands run between the exchanges of its read cycle, so a command
// waits at most for one exchange already on the wire. A command for a unit
// that is not online fails at once (Status::Offline).
//
// Each online unit is read once per period on a schedule of its own (from
// the moment it came online), so the reads of many units spread over the
// period and a unit's reads stay a period apart whatever the others do.
//
// Threads: `threads` workers for reads and commands, one scheduler that
// hands out the reads that are due, one connector (the library serialises
// connects, so one is enough, and an absent unit never holds up a sweep),
// and a short-lived thread per search or address assignment. A thread that
// ends (a search, an assignment, a worker the pool no longer needs after a
// reload) is joined as it ends.
//
//   gw::Image image;
//   gw::Engine engine(image);
//   engine.start(config, &error);
//   engine.submit(id, gw::Command::setOutput(0, true), origin, done);
//   engine.apply(newConfig);         // reload
//   engine.stop();
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "engine/library.h"
#include "image/image.h"
#include "model/error_text.h"
#include "port/commands.h"

namespace gw {

namespace detail {
struct UnitRt;
}

class Engine : public Commands {
 public:
  explicit Engine(Image& image);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // QuorvexInit, the threads, and every unit of config (a search first when
  // [scan] discover is set or a unit is named by mac or by id and model).
  // False with a reason when the library cannot start.
  bool start(const CoreConfig& config, std::string* error);

  // Applies a new configuration: units whose way of being reached is
  // unchanged keep running (their name and modbus_unit follow the new file),
  // removed units are closed, new ones are connected; [scan] values apply
  // from the next sweep (timeout_ms from the next connect).
  void apply(const CoreConfig& config);

  // Stops: no new sweeps or connects, the sweep in progress finishes, every
  // unit is closed, QuorvexEnd. Waits at most graceMs for threads that are
  // inside a library call; false when one still was (the process should then
  // exit without waiting for it).
  bool stop(int graceMs = 1500);

  // The commands port (port/commands.h; the futures' forms come from
  // Commands). A queued command keeps its origin. A search pauses the scan
  // (it closes every tunnel); search's and setIp's `done` run on a thread of
  // their own, or at once on the caller's when the engine is not running.
  std::uint64_t submit(std::uint32_t unit, Command command, Origin origin,
                       Completion done) override;
  void search(Origin origin, Completion done) override;
  void setIp(const std::uint8_t mac[6], const std::string& ip, Origin origin,
             Completion done) override;
  using Commands::search;
  using Commands::submit;

  Image& image() { return image_; }
  int threadCount() const;
  // The library's version number (QuorvexGetDllVersion).
  static int libraryVersion();

 private:
  friend struct detail::UnitRt;
  struct Task {
    std::shared_ptr<detail::UnitRt> unit;
    bool read = false;           // a read cycle (else: serve the unit's queue)
    std::chrono::steady_clock::time_point due{};  // when the read was due
  };

  void workerLoop();
  void schedulerLoop();
  void connectorLoop();
  void runTask(const Task& t);
  void runSearch(Completion done);
  void resizePool();
  void pushTask(Task t, bool front);
  void readDone(const Task& t, bool ran);
  std::shared_ptr<detail::UnitRt> makeUnit(const UnitConfig& c);
  void publishUnits();
  void jobUpdate(const JobInfo& j, bool finished);
  ScanConfig scanConfig() const;
  int targetThreads() const;
  bool waitIdle(std::unique_lock<std::mutex>& lock);

  Image& image_;
  mutable std::mutex lock_;
  std::condition_variable wake_;        // workers: tasks, stop, pool size
  std::condition_variable schedWake_;   // scheduler: stop, pause, sweep done, config
  std::condition_variable connWake_;    // connector: due units, stop, pause
  std::condition_variable idleWake_;    // a search waiting for the scan to rest
  ScanConfig scan_;
  std::vector<std::shared_ptr<detail::UnitRt>> units_;  // configuration order
  std::deque<Task> tasks_;
  bool started_ = false;
  bool stopping_ = false;
  bool paused_ = false;                 // a search runs
  int busy_ = 0;                        // threads inside a library call for a unit
  int searchCount_ = 0;                 // slots filled by the last search
  std::uint32_t nextId_ = 1;


  // Threads. Workers, searches and address assignments run through spawn();
  // one that ends moves its handle to ended_, and the scheduler joins it at
  // once, so a thread's stack is given back when it ends, not at stop.
  void spawn(std::function<void()> body);  // lock_ held
  void joinEnded(std::unique_lock<std::mutex>& lock);
  std::thread scheduler_;
  std::thread connector_;
  std::map<std::uint64_t, std::thread> threads_;  // spawned and running, by key
  std::vector<std::thread> ended_;      // spawned threads that have ended, to be joined
  std::uint64_t nextThread_ = 0;
  int liveWorkers_ = 0;                 // running worker loops
  int wantWorkers_ = 0;
  int liveThreads_ = 0;                 // every engine thread still running

  // Jobs (kept in the image).
  std::uint64_t nextJob_ = 1;

  // Every unit operation that needs the library lives in unit_worker.cpp.
  friend class UnitOps;
};

}  // namespace gw
