// The unit parameters through the library: reads, and writes answered with
// what the unit holds after them, read back.
#include <Quorvex.h>

#include <algorithm>
#include <optional>

#include "engine/engine.h"
#include "engine/unit_rt.h"
#include "log/log.h"

namespace gw {
namespace {

struct ParamIo {
  const char* getter;
  int (*get)(int slot, int* value);
  const char* setter;  // pulse_mode: QuorvexPulseModeOn, or ...Off for 0
  int (*set)(int slot, int value);
};

// A getter and a setter export with their names.
#define QVX_GW_PARAM(get, set)                                       \
  {#get, [](int s, int* v) { return get(s, v); }, #set,              \
   [](int s, int v) { return set(s, v); }}

int pulseMode(int slot, int on) { return on ? QuorvexPulseModeOn(slot) : QuorvexPulseModeOff(slot); }

// In the order of Param.
const ParamIo kParamIo[kParamCount] = {
    QVX_GW_PARAM(QuorvexGetDisconnectionTime, QuorvexSetDisconnectionTime),
    QVX_GW_PARAM(QuorvexGetNoticeTime, QuorvexSetNoticeTime),
    QVX_GW_PARAM(QuorvexGetResendWaitTime, QuorvexSetResendWaitTime),
    QVX_GW_PARAM(QuorvexGetDiDetectTime, QuorvexSetDiDetectTime),
    QVX_GW_PARAM(QuorvexGetAutoSwitchingActive, QuorvexSetAutoSwitchingActive),
    QVX_GW_PARAM(QuorvexGetAutoSwitchingTime, QuorvexSetAutoSwitchingTime),
    QVX_GW_PARAM(QuorvexGetAutoSwitchingPio, QuorvexSetAutoSwitchingPio),
    {"QuorvexPulseModeGetState", [](int s, int* v) { return QuorvexPulseModeGetState(s, v); },
     "QuorvexPulseModeOn", pulseMode},
};
#undef QVX_GW_PARAM

const ParamIo& io(Param p) { return kParamIo[static_cast<int>(p)]; }

const char* setterName(Param p, int v) {
  return p == Param::PulseMode && v == 0 ? "QuorvexPulseModeOff" : io(p).setter;
}

std::optional<int> valueOf(const std::vector<std::pair<Param, int>>& values, Param p) {
  for (const auto& [q, v] : values) {
    if (q == p) return v;
  }
  return std::nullopt;
}

void drop(std::vector<std::pair<Param, int>>* values, Param p) {
  values->erase(std::remove_if(values->begin(), values->end(),
                               [p](const std::pair<Param, int>& x) { return x.first == p; }),
                values->end());
}

std::string listed(const std::vector<std::pair<Param, int>>& values) {
  std::string t;
  for (const auto& [p, v] : values) {
    t += (t.empty() ? "" : ", ") + std::string(paramName(p)) + " " + std::to_string(v);
  }
  return t;
}

Result refused(const std::string& why) { return Result::failure(Status::Refused, why, kErrorRefused); }

Result unsupported(const std::vector<std::pair<Param, int>>& values, const Caps& caps) {
  for (const auto& [p, v] : values) {
    if (!caps.has(p)) {
      return Result::failure(Status::Unsupported, std::string("the unit's model has no ") + paramName(p));
    }
  }
  return Result();
}

}  // namespace

bool UnitOps::readParams(const std::vector<Param>& which, int slot, const ScanConfig& sc,
                         Result* r) {
  for (Param p : which) {
    int v = 0;
    if (!io(p).get(slot, &v)) {
      Result f = libFailure(io(p).getter, sc);
      f.params = r->params;
      *r = f;
      return false;
    }
    countExchange(true, 0);
    r->params.push_back({p, v});
  }
  return true;
}

Result UnitOps::getParams(const Command& c, int slot, const Caps& caps, const ScanConfig& sc) {
  Result r = unsupported(c.params, caps);
  if (!r.ok()) return r;
  std::vector<Param> which;
  for (const auto& [p, unused] : c.params) which.push_back(p);
  readParams(which, slot, sc, &r);
  return r;
}

// disconnection_time and notice_time share one register of the unit, and
// the library writes it whole: a disconnection time leaves notice_time 0, a
// notice time leaves disconnection_time 15. A pair is written with the one
// write that leaves both (d with notice 0, notice with 15); a pair that no
// write leaves is refused unless the unit holds it already. Everything is
// checked before the first write, so a refused command changes nothing.
Result UnitOps::setParams(const Command& c, int slot, const Caps& caps, const ScanConfig& sc,
                          const std::string& name) {
  Result r = unsupported(c.params, caps);
  if (!r.ok()) return r;
  for (const auto& [p, v] : c.params) {
    ParamRange range = paramRange(p);
    if (!range.holds(v)) {
      return refused(std::string(paramName(p)) + " takes " + std::to_string(range.lo) + ".." +
                     std::to_string(range.hi) + ", not " + std::to_string(v));
    }
  }
  std::vector<std::pair<Param, int>> writes = c.params;
  std::optional<int> d = valueOf(c.params, Param::DisconnectionTime);
  std::optional<int> n = valueOf(c.params, Param::NoticeTime);
  if (d && n) {
    if (*n == 0) {
      drop(&writes, Param::NoticeTime);
    } else if (*d == 15) {
      drop(&writes, Param::DisconnectionTime);
    } else {
      Result held;
      if (!readParams({Param::DisconnectionTime, Param::NoticeTime}, slot, sc, &held)) return held;
      if (held.params[0].second != *d || held.params[1].second != *n) {
        return refused("disconnection_time and notice_time share one register of the unit: it "
                       "holds a disconnection_time below 15 only with notice_time 0, and a "
                       "notice_time above 0 only with disconnection_time 15; " +
                       std::to_string(*d) + " with " + std::to_string(*n) + " cannot be written");
      }
      drop(&writes, Param::DisconnectionTime);
      drop(&writes, Param::NoticeTime);
    }
  }
  for (const auto& [p, v] : writes) {
    if (!io(p).set(slot, v)) return libFailure(setterName(p, v), sc);
    countExchange(true, 0);
  }
  // What the unit holds now: every parameter asked, and beside a value of
  // the shared register written alone the other one, which the write set.
  std::vector<Param> back;
  for (const auto& [p, v] : c.params) {
    if (std::find(back.begin(), back.end(), p) == back.end()) back.push_back(p);
  }
  if (d && !n) back.push_back(Param::NoticeTime);
  if (n && !d) back.push_back(Param::DisconnectionTime);
  if (!readParams(back, slot, sc, &r)) return r;
  log::info(name.c_str(), "parameters written: %s; the unit holds %s", listed(c.params).c_str(),
            listed(r.params).c_str());
  return r;
}

}  // namespace gw
