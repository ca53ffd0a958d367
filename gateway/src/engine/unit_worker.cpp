// What the engine does with one unit through the library: connect it by the
// configured way, read it, run its commands, and turn failures into state.
#include <Quorvex.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/engine.h"
#include "engine/unit_rt.h"
#include "image/snapshot_pool.h"
#include "log/log.h"

namespace gw {
namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_firmwareLock;  // the progress callback is one for the process

std::string describe(const LibError& e) { return e.call + " failed: " + errorWithText(e.code, e.text); }

LibError gatewayError(int code, const std::string& call, const std::string& detail = "") {
  LibError e;
  e.code = code;
  e.call = call;
  e.text = gatewayErrorText(code);
  if (!detail.empty()) e.text += ": " + detail;
  return e;
}

int findSlotByIp(int count, const std::string& ip) {
  for (int i = 0; i < count; ++i) {
    char text[16] = {};
    if (QuorvexGetIpAddress(i, text) && ip == text) return i;
  }
  return -1;
}

int findSlotByMac(int count, const std::uint8_t mac[6]) {
  for (int i = 0; i < count; ++i) {
    unsigned char m[6] = {};
    if (QuorvexGetMacAddress(i, m) && std::memcmp(m, mac, 6) == 0) return i;
  }
  return -1;
}

int findSlotByIdModel(int count, int id, int model) {
  for (int i = 0; i < count; ++i) {
    int uid = -1, mdl = -2;
    if (QuorvexGetId(i, &uid) && QuorvexGetModel(i, &mdl) && uid == id && mdl == model) return i;
  }
  return -1;
}

}  // namespace

Result stoppingResult() {
  return Result::failure(Status::Busy, gatewayErrorText(kErrorStopping), kErrorStopping);
}

Result offlineResult(const UnitSnapshot& s) {
  Result r = Result::failure(Status::Offline, "the unit is offline", s.errorCode);
  if (!s.errorText.empty()) r.text += ": " + s.errorText;
  return r;
}

void UnitOps::refreshName(UnitSnapshot& s, const UnitConfig& c) {
  s.nameConfigured = !c.name.empty();
  if (!c.name.empty()) {
    s.name = c.name;
  } else if (s.macKnown) {
    s.name = s.macHex();
  } else {
    s.name = "unit" + std::to_string(c.position);
  }
}

UnitView UnitOps::publishLocked(bool changed) {
  refreshName(u_.snap, u_.cfg);
  if (changed) u_.snap.version++;
  UnitView copy = makeView(u_.snap);
  if (!u_.removed) e_.image_.update(copy);
  return copy;
}

void UnitOps::announce(const UnitView& copy, bool changed, std::initializer_list<Event::Kind> extra) {
  if (changed) {
    Event ev;
    ev.kind = Event::Kind::UnitChanged;
    ev.unit = copy;
    e_.image_.emit(ev);
  }
  for (Event::Kind k : extra) {
    Event ev;
    ev.kind = k;
    ev.unit = copy;
    e_.image_.emit(ev);
  }
}

void UnitOps::countExchange(bool ok, int code) {
  std::lock_guard<std::mutex> g(u_.m);
  u_.snap.exchanges++;
  if (!ok) {
    u_.snap.failures++;
    u_.snap.failuresByCode[code]++;
  }
}

void UnitOps::closeSlot(const char* why) {
  int slot;
  {
    std::lock_guard<std::mutex> g(u_.m);
    slot = u_.slot;
    u_.slot = -1;
  }
  if (slot < 0) return;
  if (!QuorvexClose(slot)) {
    // A slot that is not connected fails without an error number: the
    // library has closed it already (a restart and a serial write do).
    if (QuorvexGetThreadLastError() == 0) {
      log::debug(unitName().c_str(), "closed (%s; by the library already)", why);
      return;
    }
    LibError err = threadError("QuorvexClose");
    log::warn(unitName().c_str(), "close (%s): %s", why, describe(err).c_str());
  } else {
    log::debug(unitName().c_str(), "closed (%s)", why);
  }
}

bool UnitOps::readIdentity(int slot, LibError* err) {
  char ip[16] = {};
  unsigned char mac[6] = {};
  int version = 0, id = 0, model = -1;
  char type[3] = {};
  if (!QuorvexGetIpAddress(slot, ip) || !QuorvexGetMacAddress(slot, mac) ||
      !QuorvexGetFirmVersion(slot, &version) || !QuorvexGetFirmType2(slot, type) ||
      !QuorvexGetId(slot, &id) || !QuorvexGetModel(slot, &model)) {
    *err = threadError("QuorvexGetModel");
    return false;
  }
  ip[15] = '\0';
  int generation = std::string(type, 2) == "_Q" ? 3 : 0;
  commit([&](UnitSnapshot& s) {
    bool changed = s.ip != ip || std::memcmp(s.mac.data(), mac, 6) != 0 || !s.macKnown ||
                   s.firmwareVersion != version || s.firmwareType != std::string(type, 2) ||
                   s.unitId != id || s.model != model || s.generation != generation ||
                   !s.identified;
    s.ip = ip;
    std::memcpy(s.mac.data(), mac, 6);
    s.macKnown = true;
    s.firmwareVersion = version;
    s.firmwareType = std::string(type, 2);
    s.unitId = id;
    s.model = model;
    s.generation = generation;
    s.identified = true;
    s.caps = capsOf(model, generation);
    return changed;
  });
  return true;
}

bool UnitOps::connect(const ScanConfig& sc, int searchCount) {
  UnitConfig cfg;
  {
    std::lock_guard<std::mutex> g(u_.m);
    cfg = u_.cfg;
  }
  bool wasConnecting = false;
  commit([&](UnitSnapshot& s) {
    wasConnecting = s.state == UnitState::Connecting;
    if (wasConnecting) return false;
    s.state = UnitState::Connecting;
    s.connected = false;
    return true;
  });
  int slot = -1;
  LibError err;
  auto direct = [&](const std::string& host) {
    slot = QuorvexConnectDirect(host.c_str(), sc.timeoutMs);
    if (slot < 0) err = threadError("QuorvexConnectDirect");
  };
  auto bySlot = [&](int i) {
    QuorvexSetTimeOut(i, sc.timeoutMs);
    slot = QuorvexConnect(i);
    if (slot < 0) err = threadError("QuorvexConnect");
  };
  switch (cfg.way) {
    case UnitWay::Host:
      direct(cfg.address);
      break;
    case UnitWay::Via:
      slot = QuorvexConnectOverIPMasquerade(cfg.address.c_str(), sc.timeoutMs, cfg.dataPort,
                                            cfg.cpPort, cfg.configPort);
      if (slot < 0) err = threadError("QuorvexConnectOverIPMasquerade");
      break;
    case UnitWay::Ip: {
      int i = findSlotByIp(searchCount, cfg.address);
      if (i >= 0) {
        bySlot(i);
      } else {
        direct(cfg.address);
      }
      break;
    }
    case UnitWay::Mac: {
      int i = findSlotByMac(searchCount, cfg.mac);
      std::string lastIp;
      {
        std::lock_guard<std::mutex> g(u_.m);
        lastIp = u_.lastIp;
      }
      if (i >= 0) {
        bySlot(i);
      } else if (!lastIp.empty()) {
        direct(lastIp);
      } else {
        err = gatewayError(kErrorNotFound, "QuorvexSearch", "no unit with this MAC address");
      }
      break;
    }
    case UnitWay::IdModel: {
      int i = findSlotByIdModel(searchCount, cfg.id.value_or(-1), cfg.model.value_or(-1));
      if (i >= 0) {
        bySlot(i);
      } else {
        err = gatewayError(kErrorNotFound, "QuorvexSearch", "no unit with this id and model");
      }
      break;
    }
  }
  countExchange(slot >= 0, err.code);
  if (slot >= 0) {
    {
      std::lock_guard<std::mutex> g(u_.m);
      u_.slot = slot;
    }
    if (!readIdentity(slot, &err)) {
      closeSlot("identity unreadable");
      slot = -1;
    }
  }
  if (slot >= 0) {
    // The unit at the address must be the one configured.
    UnitSnapshot s;
    {
      std::lock_guard<std::mutex> g(u_.m);
      s = u_.snap;
    }
    std::string mismatch;
    if (cfg.way == UnitWay::Mac && std::memcmp(s.mac.data(), cfg.mac, 6) != 0) {
      mismatch = "MAC " + s.macText() + " answers at " + s.ip;
    } else if (cfg.way != UnitWay::IdModel && cfg.id && *cfg.id != s.unitId) {
      mismatch = "the unit reports id " + std::to_string(s.unitId) + ", configured " +
                 std::to_string(*cfg.id);
    } else if (cfg.way != UnitWay::IdModel && cfg.model && *cfg.model != s.model) {
      mismatch = "the unit reports model " + std::to_string(s.model) + ", configured " +
                 std::to_string(*cfg.model);
    }
    if (!mismatch.empty()) {
      err = gatewayError(kErrorIdentity, "QuorvexGetId", mismatch);
      closeSlot("identity differs");
      slot = -1;
    }
  }
  if (slot < 0) {
    int wait;
    {
      std::lock_guard<std::mutex> g(u_.m);
      u_.backoffMs = u_.backoffMs == 0 ? sc.backoffFirstMs
                                       : std::min(u_.backoffMs * 2, sc.backoffMaxMs);
      wait = u_.backoffMs;
      u_.due = Clock::now() + std::chrono::milliseconds(wait);
    }
    int previousCode = 0;
    commit([&](UnitSnapshot& s2) {
      previousCode = s2.errorCode;
      bool changed = s2.state != UnitState::Offline || s2.errorCode != err.code ||
                     s2.errorText != err.text;
      s2.state = UnitState::Offline;
      s2.connected = false;
      s2.errorCode = err.code;
      s2.errorText = err.text;
      s2.errorCall = err.call;
      return changed;
    });
    // One line per new reason; repeats of the same failure go to debug.
    log::Level lvl = previousCode == err.code ? log::Level::Debug : log::Level::Warn;
    log::write(lvl, unitName().c_str(), "not connected (%s %s): %s; next try in %d ms",
               wayName(cfg.way),
               cfg.way == UnitWay::Mac ? "by MAC" : cfg.address.c_str(), describe(err).c_str(),
               wait);
    return false;
  }
  // Connected, but still connecting until a read has succeeded: the values
  // held are those from before the connect.
  UnitSnapshot s;
  commit([&](UnitSnapshot& s2) {
    s2.state = UnitState::Connecting;
    s2.connected = true;
    s2.errorCode = 0;
    s2.errorText.clear();
    s2.errorCall.clear();
    s2.connects++;
    s = s2;
    return true;
  });
  {
    std::lock_guard<std::mutex> g(u_.m);
    u_.backoffMs = 0;
    u_.badReplies = 0;
    u_.outputsKnown = false;  // the outputs may have changed while it was away
    u_.lastIp = s.ip;
  }
  log::debug(s.name.c_str(), "connected (slot %d); online after its first read", slot);
  return true;
}

void UnitOps::dropConnection(UnitState next, const LibError& err, Status pendingStatus,
                             const std::string& pendingText) {
  closeSlot(stateName(next));
  std::deque<detail::Pending> failed;
  const ScanConfig sc = e_.scanConfig();
  {
    std::lock_guard<std::mutex> g(u_.m);
    failed.swap(u_.queue);
    if (next == UnitState::Offline) {
      u_.backoffMs = sc.backoffFirstMs;
      u_.due = Clock::now() + std::chrono::milliseconds(sc.backoffFirstMs);
    } else {
      u_.backoffMs = 0;
      u_.due = Clock::now();
    }
    u_.badReplies = 0;
  }
  commit(
      [&](UnitSnapshot& s) {
        s.state = next;
        s.connected = false;
        if (err.code != 0 || !err.text.empty()) {
          s.errorCode = err.code;
          s.errorText = err.text;
          s.errorCall = err.call;
        }
        return true;
      },
      {Event::Kind::UnitOffline});
  for (detail::Pending& p : failed) {
    Result r = Result::failure(pendingStatus, pendingText, err.code);
    if (p.job) {
      JobInfo j;
      j.id = p.job;
      j.state = JobInfo::State::Failed;
      j.code = r.code;
      j.text = r.text;
      e_.jobUpdate(j, true);
    }
    if (p.done) p.done(r);
  }
  e_.connWake_.notify_all();
}

void UnitOps::failure(const LibError& err, const ScanConfig& sc, bool fromRead) {
  bool offline = isLinkError(err.code);
  if (!offline && fromRead) {
    std::lock_guard<std::mutex> g(u_.m);
    offline = ++u_.badReplies >= sc.failuresOffline;
  }
  if (offline) {
    log::warn(unitName().c_str(), "offline: %s; reconnecting in %d ms", describe(err).c_str(),
              sc.backoffFirstMs);
    dropConnection(UnitState::Offline, err, Status::Offline,
                   "the unit went offline: " + describe(err));
    return;
  }
  if (!fromRead) return;
  bool first = false;
  commit([&](UnitSnapshot& s) {
    first = s.state != UnitState::Failing;
    bool changed = first || s.errorCode != err.code;
    s.state = UnitState::Failing;
    s.errorCode = err.code;
    s.errorText = err.text;
    s.errorCall = err.call;
    return changed;
  });
  log::warn(unitName().c_str(), "failing: %s", describe(err).c_str());
}

void UnitOps::readCycle(const ScanConfig& sc) {
  int slot;
  Caps caps;
  {
    std::lock_guard<std::mutex> g(u_.m);
    slot = u_.slot;
    caps = u_.snap.caps;
  }
  if (slot < 0) return;
  int inputs = 0, outputs = 0, count = 0, model = -1;
  std::uint32_t channel[5] = {};
  auto step = [&](bool ok, const char* call) {
    if (ok) {
      countExchange(true, 0);
      return true;
    }
    LibError err = threadError(call);
    countExchange(false, err.code);
    failure(err, sc, true);
    return false;
  };
  auto stillOnline = [&] {
    serveQueue(sc);
    std::lock_guard<std::mutex> g(u_.m);
    return u_.slot == slot && u_.snap.connected;
  };
  if (caps.inputs > 0) {
    if (!stillOnline() || !step(QuorvexInPioAll(slot, &inputs) != 0, "QuorvexInPioAll")) return;
    // An input read rewrites the model from the unit's reply.
    int known, generation;
    {
      std::lock_guard<std::mutex> g(u_.m);
      known = u_.snap.model;
      generation = u_.snap.generation;
    }
    if (QuorvexGetModel(slot, &model) && model != known) {
      commit([&](UnitSnapshot& s) {
        s.model = model;
        s.caps = capsOf(model, generation);
        return true;
      });
      caps = capsOf(model, generation);
      log::info(unitName().c_str(), "the unit reports model %d", model);
    }
    // A changed input is published at once, not after the rest of the cycle.
    std::uint32_t in = static_cast<std::uint32_t>(inputs) & caps.inputMask();
    bool changed;
    {
      std::lock_guard<std::mutex> g(u_.m);
      changed = u_.snap.hasRead && u_.snap.inputs != in;
    }
    if (changed) {
      commit([&](UnitSnapshot& s) {
        s.inputs = in;
        s.valuesRead = std::chrono::system_clock::now();
        return true;
      });
    }
  }
  std::uint64_t writesBeforeRead = 0;
  if (caps.outputs > 0) {
    if (!stillOnline()) return;
    {
      std::lock_guard<std::mutex> g(u_.m);
      writesBeforeRead = u_.outputWrites;
    }
    if (!step(QuorvexGetOutAll(slot, &outputs) != 0, "QuorvexGetOutAll")) return;
  }
  if (caps.pulseCount) {
    if (!stillOnline() || !step(QuorvexPulseModeGetCount(slot, &count) != 0,
                                "QuorvexPulseModeGetCount")) {
      return;
    }
  }
  for (int ch = 0; ch < caps.channelCounts && ch < 5; ++ch) {
    int c = 0;
    if (!stillOnline() || !step(QuorvexPulseModeGetCount2(slot, ch, &c) != 0,
                                "QuorvexPulseModeGetCount2")) {
      return;
    }
    channel[ch] = static_cast<std::uint32_t>(c);
  }
  std::uint32_t inMask = caps.inputMask();
  std::uint32_t outMask = caps.outputMask();
  bool recovered = false, cameOnline = false;
  {
    std::lock_guard<std::mutex> g(u_.m);
    u_.badReplies = 0;
    if (u_.slot != slot) return;  // dropped by a command in between
  }
  UnitView view = commit([&](UnitSnapshot& s) {
    std::uint32_t in = static_cast<std::uint32_t>(inputs) & inMask;
    // A write served after the outputs were read has set them since: the
    // value read is older than the one the write confirmed.
    std::uint32_t out = s.outputs;
    if (u_.outputWrites == writesBeforeRead) {
      out = static_cast<std::uint32_t>(outputs) & outMask;
      u_.outputsKnown = true;
    }
    bool changed = s.inputs != in || s.outputs != out ||
                   s.pulseCount != static_cast<std::uint32_t>(count) || !s.hasRead;
    for (int ch = 0; ch < 5; ++ch) changed = changed || s.channelCounts[ch] != channel[ch];
    s.inputs = in;
    s.outputs = out;
    s.pulseCount = caps.pulseCount ? static_cast<std::uint32_t>(count) : 0;
    for (int ch = 0; ch < 5; ++ch) s.channelCounts[ch] = channel[ch];
    s.hasRead = true;
    s.lastRead = std::chrono::system_clock::now();
    s.valuesRead = s.lastRead;
    s.lastReadSteady = Clock::now();
    if (s.state == UnitState::Failing || s.state == UnitState::Connecting) {
      recovered = s.state == UnitState::Failing;
      cameOnline = s.state == UnitState::Connecting;
      s.state = UnitState::Online;
      s.errorCode = 0;
      s.errorText.clear();
      s.errorCall.clear();
      changed = true;
    }
    return changed;
  });
  if (recovered) log::info(unitName().c_str(), "reads succeed again");
  if (cameOnline) {
    Event ev;
    ev.kind = Event::Kind::UnitOnline;
    ev.unit = view;
    e_.image_.emit(ev);
    const UnitSnapshot& v = *view;
    log::info(v.name.c_str(), "online: %s, MAC %s, model %d, id %d, firmware %s %s (slot %d)",
              v.ip.c_str(), v.macText().c_str(), v.model, v.unitId, v.firmwareText().c_str(),
              v.firmwareType.c_str(), slot);
  }
}

void UnitOps::serveQueue(const ScanConfig& sc) {
  for (;;) {
    detail::Pending p;
    {
      std::lock_guard<std::mutex> g(u_.m);
      if (u_.queue.empty()) return;
      p = std::move(u_.queue.front());
      u_.queue.pop_front();
    }
    Result r;
    bool stopping;
    {
      std::lock_guard<std::mutex> g(e_.lock_);
      stopping = e_.stopping_;
    }
    if (stopping) {
      r = stoppingResult();
    } else {
      r = run(p.command, p.job, sc);
    }
    if (p.job && p.command.kind == Command::Kind::Firmware) {
      JobInfo j;
      j.id = p.job;
      j.state = r.ok() ? JobInfo::State::Done : JobInfo::State::Failed;
      j.code = r.code;
      j.text = r.text;
      e_.jobUpdate(j, true);
    }
    r.job = p.job;
    if (p.done) p.done(r);
  }
}

void UnitOps::serveAndRelease(const ScanConfig& sc) {
  for (;;) {
    serveQueue(sc);
    bool removed;
    {
      std::lock_guard<std::mutex> g(u_.m);
      if (!u_.queue.empty()) continue;
      removed = u_.removed;
      if (!removed) {
        u_.claimed = false;
        return;
      }
    }
    // A unit removed by a reload while it was driven: closed by its driver.
    closeSlot("removed from the configuration");
    std::lock_guard<std::mutex> g(u_.m);
    u_.claimed = false;
    return;
  }
}

Result UnitOps::libFailure(const char* call, const ScanConfig& sc) {
  LibError err = threadError(call);
  countExchange(false, err.code);
  if (isLinkError(err.code)) failure(err, sc, false);
  return failedCall(err);
}

Result UnitOps::afterClosingCall(int res, const char* call, const Result& done,
                                 const ScanConfig& sc, const char* why) {
  Result out = done;
  if (res) {
    countExchange(true, 0);
  } else {
    out = libFailure(call, sc);
    // Refused by the checks that come before the close: still connected.
    if (out.code == 1 || out.code == 3 || out.code == 6) return out;
  }
  {
    std::lock_guard<std::mutex> g(u_.m);
    if (u_.slot < 0) return out;  // dropped already (a link error)
  }
  dropConnection(UnitState::Connecting, LibError{}, Status::Offline, why);
  return out;
}

Result UnitOps::run(const Command& c, std::uint64_t job, const ScanConfig& sc) {
  int slot;
  UnitSnapshot s;
  {
    std::lock_guard<std::mutex> g(u_.m);
    slot = u_.slot;
    s = u_.snap;
  }
  if (slot < 0 || !s.connected) return offlineResult(s);
  const Caps& caps = s.caps;
  Result r;
  // A call that succeeded counts as an exchange here; libFailure counts a
  // failed one.
  auto ok = [&](int result) {
    if (result) countExchange(true, 0);
    return result != 0;
  };
  std::uint32_t outMask = caps.outputMask();
  // Counts an output write before it is sent; until it is confirmed the
  // unit's outputs are not known (a write that failed after going out may
  // or may not have been taken).
  auto startOutputWrite = [&] {
    std::lock_guard<std::mutex> g(u_.m);
    u_.outputWrites++;
    bool known = u_.outputsKnown;
    u_.outputsKnown = false;
    return known;
  };
  auto setOutputsInImage = [&](std::uint32_t outputs) {
    r.outputs = outputs & outMask;
    commit([&](UnitSnapshot& snap) {
      bool changed = snap.outputs != r.outputs;
      snap.outputs = r.outputs;
      u_.outputsKnown = true;
      return changed;
    });
  };
  switch (c.kind) {
    case Command::Kind::SetOutput: {
      if (c.channel < 0 || c.channel >= caps.outputs) {
        return Result::failure(Status::Unsupported, "the unit has no output " +
                                                        std::to_string(c.channel));
      }
      // The other outputs keep their state: the snapshot's, when it is the
      // unit's, else read first.
      std::uint32_t base;
      {
        std::lock_guard<std::mutex> g(u_.m);
        base = u_.snap.outputs;
      }
      if (!startOutputWrite()) {
        int current = 0;
        if (!ok(QuorvexGetOutAll(slot, &current))) {
          return libFailure("QuorvexGetOutAll", sc);
        }
        base = static_cast<std::uint32_t>(current);
      }
      if (!ok(QuorvexOutPio(slot, c.channel, c.value ? 1 : 0))) {
        return libFailure("QuorvexOutPio", sc);
      }
      std::uint32_t bit = 1u << c.channel;
      setOutputsInImage(c.value ? (base | bit) : (base & ~bit));
      log::info(s.name.c_str(), "output %d set to %d", c.channel, c.value ? 1 : 0);
      return r;
    }
    case Command::Kind::SetOutputs: {
      std::uint32_t mask = c.mask;
      if ((mask & ~outMask) != 0 && (c.bits & mask & ~outMask) != 0) {
        return Result::failure(Status::Unsupported,
                               "the unit has " + std::to_string(caps.outputs) + " outputs");
      }
      mask &= outMask;
      if (caps.outputs == 0) {
        return Result::failure(Status::Unsupported, "the unit has no outputs");
      }
      std::uint32_t bits = c.bits & mask;
      startOutputWrite();
      if (mask != outMask) {
        // Outputs outside the mask keep the state the unit reports now.
        int current = 0;
        if (!ok(QuorvexGetOutAll(slot, &current))) {
          return libFailure("QuorvexGetOutAll", sc);
        }
        bits |= static_cast<std::uint32_t>(current) & outMask & ~mask;
      }
      if (!ok(QuorvexOutPioAll(slot, static_cast<int>(bits)))) {
        return libFailure("QuorvexOutPioAll", sc);
      }
      setOutputsInImage(bits);
      log::info(s.name.c_str(), "outputs set to 0x%02x", bits);
      return r;
    }
    case Command::Kind::Pulse: {
      if (!caps.pulseCount) return Result::failure(Status::Unsupported, "the unit has no pulse counting");
      int res = c.value ? QuorvexPulseModeOn(slot) : QuorvexPulseModeOff(slot);
      const char* call = c.value ? "QuorvexPulseModeOn" : "QuorvexPulseModeOff";
      if (!ok(res)) return libFailure(call, sc);
      log::info(s.name.c_str(), "pulse counting %s", c.value ? "on" : "off");
      return r;
    }
    case Command::Kind::GetParams:
      return getParams(c, slot, caps, sc);
    case Command::Kind::SetParams:
      return setParams(c, slot, caps, sc, s.name);
    case Command::Kind::GetSerial: {
      SerialParams& sp = r.serial;
      if (!QuorvexGetSerialParameter(slot, &sp.baudRate, &sp.dataBits, &sp.parity, &sp.stopBits,
                                     &sp.flowControl, &sp.port)) {
        return libFailure("QuorvexGetSerialParameter", sc);
      }
      return r;
    }
    case Command::Kind::SetSerial: {
      const SerialParams& sp = c.serial;
      // The library closes the connection before it looks the rate up.
      if (!knownBaudRate(sp.baudRate)) {
        return Result::failure(Status::Refused,
                               "the module takes no baud rate " + std::to_string(sp.baudRate) +
                                   " (it takes " + baudRatesText() + ")",
                               kErrorRefused);
      }
      int res = QuorvexSetSerialParameter(slot, sp.baudRate, sp.dataBits, sp.parity, sp.stopBits,
                                          sp.flowControl, sp.port);
      if (res) {
        r.serial = sp;
        log::info(s.name.c_str(), "serial parameters set: %d bit/s, %d data bits, parity %d, "
                  "%d stop bits, flow %d, port %d", sp.baudRate, sp.dataBits, sp.parity,
                  sp.stopBits, sp.flowControl, sp.port);
      }
      return afterClosingCall(res, "QuorvexSetSerialParameter", r, sc,
                              "the unit reconnects after its serial settings changed");
    }
    case Command::Kind::Reset: {
      int res = QuorvexReset(slot);
      if (res) log::info(s.name.c_str(), "module restarted");
      return afterClosingCall(res, "QuorvexReset", r, sc, "the unit reconnects after its restart");
    }
    case Command::Kind::Firmware:
      if (!caps.firmware) {
        return Result::failure(Status::Unsupported, "the unit's model takes no firmware update");
      }
      return runFirmware(c, job);
  }
  return Result::failure(Status::Refused, "unknown command");
}

namespace {

struct FirmwareContext {
  JobInfo job;
  int lastPercent = -1;
  std::function<void(const JobInfo&)> report;
};

void QUORVEX_CALL onFirmwareProgress(int done, int total, void* context) {
  auto* f = static_cast<FirmwareContext*>(context);
  int percent = total > 0 ? static_cast<int>(static_cast<long long>(done) * 100 / total) : 0;
  if (percent == f->lastPercent && done != total) return;
  f->lastPercent = percent;
  f->job.done = done;
  f->job.total = total;
  f->report(f->job);
}

}  // namespace

Result UnitOps::runFirmware(const Command& c, std::uint64_t job) {
  int slot;
  std::string name;
  {
    std::lock_guard<std::mutex> g(u_.m);
    slot = u_.slot;
    name = u_.snap.name;
  }
  std::lock_guard<std::mutex> fw(g_firmwareLock);
  FirmwareContext ctx;
  ctx.job.id = job;
  ctx.job.unit = u_.id;
  ctx.job.unitName = name;
  ctx.job.kind = "firmware";
  ctx.job.state = JobInfo::State::Running;
  ctx.report = [this](const JobInfo& j) { e_.jobUpdate(j, false); };
  e_.jobUpdate(ctx.job, false);
  log::info(name.c_str(), "firmware upload started (job %llu, %zu bytes of Intel HEX)",
            static_cast<unsigned long long>(job), c.text.size());
  QuorvexSetFirmwareProgress(onFirmwareProgress, &ctx);
  int res = QuorvexPicFirmwareUpdateIntelHex(slot, c.text.c_str());
  QuorvexSetFirmwareProgress(nullptr, nullptr);
  if (!res) {
    const ScanConfig sc = e_.scanConfig();
    Result r = libFailure("QuorvexPicFirmwareUpdateIntelHex", sc);
    log::warn(name.c_str(), "firmware upload failed: %s", errorWithText(r.code, r.text).c_str());
    return r;
  }
  countExchange(true, 0);
  log::info(name.c_str(), "firmware upload done (%d steps)", ctx.job.total);
  return Result();
}

}  // namespace gw
