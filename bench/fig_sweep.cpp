// Figure 8: a sweep over many units whose serial line takes its real time
// (the simulator's line timing): every unit's QuorvexInPioAll,
// QuorvexGetOutAll and QuorvexPulseModeGetCount, one unit after the other on
// one thread, and shared out over a fixed pool of threads. The floor is one
// unit's three exchanges alone, made raw on a connection of the benchmark's
// own (the 1 ms wait, the command, the reply: the same line time).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Quorvex.h"
#include "figures.h"

namespace bench {
namespace {

constexpr int kIdentifyPort = 10003;
constexpr int kPools[] = {16, 64, 255};

// One unit's three calls. False when one failed or the calling thread's
// error after them is not 0: a success leaves the thread's error at 0 (an
// error of another thread must not show there).
bool sweepUnit(int deviceIndex) {
  int inputs = 0, outputs = 0, count = 0;
  const bool ok = QuorvexInPioAll(deviceIndex, &inputs) == 1 &&
                  QuorvexGetOutAll(deviceIndex, &outputs) == 1 &&
                  QuorvexPulseModeGetCount(deviceIndex, &count) == 1;
  return ok && QuorvexGetThreadLastError() == 0;
}

// The same three exchanges raw: the 1 ms readiness wait before each, as the
// library's drain makes it, then the command and its exact reply.
bool rawUnit(os::Handle h) {
  static const unsigned char kInputs[2] = {0x55, 0x55};
  static const unsigned char kOutputs[1] = {0xE0};
  static const unsigned char kCount[2] = {0xF5, 0x04};
  unsigned char reply[5];
  bool ok = true;
  os::waitReadable(h, 0, 1000);
  ok = ok && os::sendBytes(h, kInputs, 2) == 2 && os::receiveExact(h, reply, 2);
  os::waitReadable(h, 0, 1000);
  ok = ok && os::sendBytes(h, kOutputs, 1) == 1 && os::receiveExact(h, reply, 2);
  os::waitReadable(h, 0, 1000);
  ok = ok && os::sendBytes(h, kCount, 2) == 2 && os::receiveExact(h, reply, 5);
  return ok;
}

// A fixed pool of threads; each sweep shares the units out over them (each
// thread takes the next unit not yet taken). A sweep starts at an instant
// set a little ahead, which every thread sleeps until, and ends when the
// last thread has its last unit's answers: waking the pool and collecting
// it are the harness's work, not the sweep's, and stay out of its time.
class Pool {
 public:
  Pool(int threads, int units) : units_(units) {
    for (int t = 0; t < threads; ++t) threads_.emplace_back([this] { run(); });
  }
  ~Pool() {
    {
      std::lock_guard<std::mutex> l(mutex_);
      quit_ = true;
    }
    start_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // One sweep; its wall time in microseconds.
  double sweep() {
    std::unique_lock<std::mutex> l(mutex_);
    next_ = 0;
    finished_ = 0;
    lastEndUs_ = 0;
    startUs_ = nowUs() + kLeadUs;
    ++generation_;
    l.unlock();
    start_.notify_all();
    l.lock();
    done_.wait(l, [&] { return finished_ == static_cast<int>(threads_.size()); });
    return lastEndUs_ - startUs_;
  }
  int failedUnits() const { return failed_.load(); }

 private:
  // Long enough for every thread of the largest pool to wake and wait for
  // the start.
  static constexpr double kLeadUs = 20000;

  void run() {
    int seen = 0;
    for (;;) {
      double startUs;
      {
        std::unique_lock<std::mutex> l(mutex_);
        start_.wait(l, [&] { return quit_ || generation_ != seen; });
        if (quit_) return;
        seen = generation_;
        startUs = startUs_;
      }
      for (double left = startUs - nowUs(); left > 0; left = startUs - nowUs()) {
        std::this_thread::sleep_for(std::chrono::duration<double, std::micro>(left));
      }
      for (int i = next_.fetch_add(1); i < units_; i = next_.fetch_add(1)) {
        if (!sweepUnit(i)) failed_.fetch_add(1);
      }
      const double endUs = nowUs();
      std::lock_guard<std::mutex> l(mutex_);
      lastEndUs_ = std::max(lastEndUs_, endUs);
      if (++finished_ == static_cast<int>(threads_.size())) done_.notify_one();
    }
  }

  const int units_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable start_, done_;
  int generation_ = 0;
  int finished_ = 0;
  double startUs_ = 0, lastEndUs_ = 0;
  bool quit_ = false;
  std::atomic<int> next_{0};
  std::atomic<int> failed_{0};
};

}  // namespace

void figureSweep(int unitCount, const char* line) {
  const bool underWine = std::string(os::platformName()) == "wine";
  QuorvexSetAutoRequestIdModel(1, kIdentifyPort);
  const double s0 = nowUs();
  const int found = QuorvexSearch(200);
  info("fig8 %d units, line %s: search with identification %s (found %d)", unitCount, line,
       formatUs(nowUs() - s0).c_str(), found);
  if (found != unitCount) {
    row("8", format("units found, line %s", line), format("%d", found), format("%d", unitCount),
        "-", "all found", "MISS");
    return;
  }
  for (int i = 0; i < found; ++i) {
    if (QuorvexConnect(i) != i) {
      row("8", format("connect unit %d, line %s", i, line), format("%d", QuorvexGetLastError()),
          "0", "-", "connected", "MISS");
      return;
    }
  }
  const std::string ip = unitIp(0);
  const os::Handle raw = os::tcpConnect(ip.c_str(), kIdentifyPort, 2000);
  if (raw == os::kBad) {
    info("fig8: raw connection to %s:%d failed", ip.c_str(), kIdentifyPort);
    return;
  }
  const std::string tag = format("%d units, line %s", unitCount, line);

  // The floor and the library on the same unit alone, in alternating blocks.
  const int singles = reps(20);
  Samples floorSamples(static_cast<std::size_t>(singles)), alone(static_cast<std::size_t>(singles));
  int rawFailures = 0;
  for (int i = 0; i < singles; ++i) {
    double t0 = nowUs();
    if (!rawUnit(raw)) ++rawFailures;
    floorSamples.add(nowUs() - t0);
    t0 = nowUs();
    sweepUnit(0);
    alone.add(nowUs() - t0);
  }
  os::closeHandle(raw);
  const double floor = floorSamples.median();
  if (rawFailures > 0) info("fig8 %s: %d raw floor runs failed", tag.c_str(), rawFailures);
  if (unitCount == 1) {
    rowRatio("8", format("one unit's 3 exchanges, line %s", line), alone.median(), floor, 1.05,
             "<= 1.05 x raw");
  }

  // Sequential: one thread, one unit after the other.
  const int seqSweeps = std::max(1, reps(unitCount >= 255 ? 2 : unitCount >= 64 ? 3 : 5));
  Samples seq(static_cast<std::size_t>(seqSweeps));
  int seqFailed = 0;
  std::uint64_t seqAllocations = 0;
  const std::uint64_t seqCpu0 = os::cpuMicros();
  for (int s = 0; s < seqSweeps; ++s) {
    const AllocationWindow window;
    const double t0 = nowUs();
    for (int i = 0; i < unitCount; ++i) {
      if (!sweepUnit(i)) ++seqFailed;
    }
    seq.add(nowUs() - t0);
    seqAllocations += window.count();
  }
  const double seqCpu = double(os::cpuMicros() - seqCpu0) / seqSweeps;
  if (unitCount > 1) {  // one unit: the row above
    rowRatio("8", format("sequential sweep, %s", tag.c_str()), seq.median(), unitCount * floor,
             1.05, "<= 1.05 x units x floor");
  }
  info("fig8 %s: floor (one unit's 3 exchanges raw) %s, library alone %s; sequential sweep %s "
       "(%d sweeps), CPU %s per sweep, %d failed units",
       tag.c_str(), formatUs(floor).c_str(), formatUs(alone.median()).c_str(),
       formatUs(seq.median()).c_str(), seqSweeps, formatUs(seqCpu).c_str(), seqFailed);

  // Parallel: fixed pools.
  double best = seq.median();
  int bestPool = 1;
  int smallestMeeting = 0;
  std::uint64_t parAllocations = 0;
  long parCalls = 0;
  for (int pool : kPools) {
    if (pool > unitCount) continue;
    Pool p(pool, unitCount);
    p.sweep();  // warm-up: every thread has run once
    const int sweeps = reps(10);
    Samples par(static_cast<std::size_t>(sweeps));
    const std::uint64_t cpu0 = os::cpuMicros();
    const AllocationWindow window;
    for (int s = 0; s < sweeps; ++s) par.add(p.sweep());
    parAllocations += window.count();
    parCalls += 3L * unitCount * sweeps;
    const double cpu = double(os::cpuMicros() - cpu0) / sweeps;
    const int rounds = (unitCount + pool - 1) / pool;
    const bool onePerUnit = pool >= unitCount;
    const double limit = onePerUnit ? 1.5 : rounds * 1.1;
    const std::string target =
        onePerUnit ? std::string("<= 1.5 x floor")
                   : format("<= %d x 1.1 x floor (ceil(%d/%d) rounds)", rounds, unitCount, pool);
    const std::string what = format("parallel sweep, %s, pool of %d threads", tag.c_str(), pool);
    if (underWine) {
      // Every socket call is a round trip to the one wineserver, which the
      // threads queue for: reported beside the native target, not held to it.
      row("8", what, formatUs(par.median()), formatUs(floor), formatRatio(par.median() / floor),
          "(native: " + target + ")", "-");
    } else {
      rowRatio("8", what, par.median(), floor, limit, target);
    }
    row("8", format("CPU time per sweep, %s, pool of %d", tag.c_str(), pool), formatUs(cpu),
        formatUs(seqCpu), formatRatio(seqCpu > 0 ? cpu / seqCpu : 0), "(vs sequential sweep)", "-");
    info("fig8 %s, pool %d: sweep median %s, min %s, max %s (%d sweeps); %.2f x floor; "
         "sequential / parallel %.1f; CPU %s per sweep; %d failed units",
         tag.c_str(), pool, formatUs(par.median()).c_str(), formatUs(par.quantile(0)).c_str(),
         formatUs(par.quantile(1)).c_str(), sweeps, par.median() / floor,
         seq.median() / par.median(), formatUs(cpu).c_str(), p.failedUnits());
    if (p.failedUnits() > 0) {
      row("8", format("failed units, %s, pool of %d", tag.c_str(), pool),
          format("%d", p.failedUnits()), "0", "-", "0", "MISS");
    }
    if (par.median() < best) {
      best = par.median();
      bestPool = pool;
    }
    if (par.median() <= 1.5 * floor && smallestMeeting == 0) smallestMeeting = pool;
  }
  if (seqFailed > 0) {
    row("8", format("failed units, sequential, %s", tag.c_str()), format("%d", seqFailed), "0", "-",
        "0", "MISS");
  }
  if (unitCount > 1) {
    // N: the number of units a sequential sweep gets through in the time
    // the best parallel sweep takes for all of them.
    const double n = unitCount * best / seq.median();
    row("8", format("%d units in the time of N, line %s (pool %d)", unitCount, line, bestPool),
        format("N = %.2f", n), "N = 1", format("%.1f", seq.median() / best),
        "(sequential / parallel)", "-");
    info("fig8 %s: smallest pool within 1.5 x floor: %s", tag.c_str(),
         smallestMeeting ? format("%d threads", smallestMeeting).c_str() : "none");
  }
  const long seqCalls = 3L * unitCount * seqSweeps;
  row("5", format("allocations per call: sweeps, %s (sequential and pools)", tag.c_str()),
      format("%.3f", double(seqAllocations + parAllocations) / double(seqCalls + parCalls)), "0",
      "-", "0", seqAllocations + parAllocations == 0 ? "ok" : "MISS");
  for (int i = 0; i < found; ++i) QuorvexClose(i);
}

}  // namespace bench
