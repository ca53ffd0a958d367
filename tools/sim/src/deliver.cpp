// Fault rules applied to a unit's answers, and the answers queued for sending.
#include <algorithm>

#include "engine.h"

namespace qvx::sim::detail {

namespace {

// Turns answers into timed output after applying the unit's fault rules. For each answer the
// matching rules are taken and one use of each is spent, then a plan of pieces with relative times
// is made from the reply. The pieces join the connection's own queue or the shared datagram queue,
// and whatever is due is flushed at once. The command has already changed the unit's state by
// then, so an Ignore rule works by copying the earlier state back.
struct Piece {
  int atMs = 0;
  Bytes data;
  bool close = false;
};

bool matches(const Fault& f, int trig, bool hasReply) {
  if (f.armedByWrite) return false;
  if (f.kind == Fault::Kind::CloseOnAccept) {
    return trig == trigger::kConnect && (f.trigger == trigger::kConnect || f.trigger == trigger::kAny);
  }
  // A rule for any trigger leaves the connect greeting alone; to affect that, a rule must name the
  // connect trigger, except for CloseOnAccept above.
  const bool trigOk = f.trigger == trig || (f.trigger == trigger::kAny && trig != trigger::kConnect);
  if (!trigOk) return false;
  if (!hasReply) {
    // Nothing to change but whether the unit acts, or junk ahead of nothing.
    return f.kind == Fault::Kind::Ignore || f.kind == Fault::Kind::Prefix ||
           (f.kind == Fault::Kind::CloseMidReply && trig == trigger::kConnect);
  }
  return true;
}

// Takes the rules that apply to one answer (using up one of their times).
std::vector<Fault> takeRules(UnitData& u, Service svc, int trig, bool hasReply) {
  std::vector<Fault> taken;
  for (auto& r : u.faults) {
    if (r.first != svc || r.second.uses == 0 || !matches(r.second, trig, hasReply)) continue;
    taken.push_back(r.second);
    // A negative count is never lowered and so never runs out; a count of 2 goes to 1, then to 0,
    // and the rule is erased below.
    if (r.second.uses > 0) r.second.uses--;
  }
  u.faults.erase(std::remove_if(u.faults.begin(), u.faults.end(),
                                [](const std::pair<Service, Fault>& r) { return r.second.uses == 0; }),
                 u.faults.end());
  return taken;
}

std::vector<Piece> plan(const Answer& a, const std::vector<Fault>& rules) {
  Bytes data = a.reply;
  bool silent = false;
  bool close = a.closeAfter;
  int delay = a.delayMs;
  std::size_t piece = 0;
  int gap = 0;
  int repeat = 1;
  int repeatGap = 0;
  std::vector<Bytes> prefixes;
  // Rules act in their stored order: Truncate to 4 followed by Replace sends the whole
  // replacement, the other way round only its first 4 bytes. Delays add up, while a later Split or
  // Repeat overrides an earlier one.
  for (const Fault& f : rules) {
    switch (f.kind) {
      case Fault::Kind::Silence: silent = true; break;
      case Fault::Kind::Truncate: data.resize(std::min(data.size(), f.size)); break;
      case Fault::Kind::CloseMidReply:
        data.resize(std::min(data.size(), f.size));
        close = true;
        break;
      case Fault::Kind::CloseOnAccept:
        data.clear();
        prefixes.clear();
        close = true;
        break;
      case Fault::Kind::Corrupt:
        // An offset beyond the reply, perhaps already shortened by an earlier rule, changes
        // nothing.
        if (f.size < data.size()) data[f.size] ^= f.mask;
        break;
      case Fault::Kind::Split:
        piece = f.size;
        gap = f.delayMs;
        break;
      case Fault::Kind::Prefix: prefixes.push_back(f.bytes); break;
      case Fault::Kind::Delay: delay += f.delayMs; break;
      case Fault::Kind::Replace: data = f.bytes; break;
      case Fault::Kind::Repeat:
        repeat = static_cast<int>(f.size);
        repeatGap = f.delayMs;
        break;
      case Fault::Kind::Ignore: break;
    }
  }
  std::vector<Piece> out;
  if (silent) {
    if (close) out.push_back(Piece{delay, {}, true});
    return out;
  }
  int t = delay;
  for (int r = 0; r < repeat; ++r) {
    for (const Bytes& p : prefixes) out.push_back(Piece{t, p, false});
    if (piece == 0 || piece >= data.size()) {
      if (!data.empty()) out.push_back(Piece{t, data, false});
    } else {
      // Ten bytes in pieces of 4 with a gap of 50 ms go out as 4, 4 and 2 bytes at 0, 50 and 100
      // ms after the delay.
      for (std::size_t i = 0; i < data.size(); i += piece) {
        const std::size_t end = std::min(data.size(), i + piece);
        out.push_back(Piece{t, Bytes(data.begin() + i, data.begin() + end), false});
        if (end < data.size()) t += gap;
      }
    }
    t += repeatGap;
  }
  // The loop adds a gap after the last round as well. With two rounds 100 ms apart, t ends at 200,
  // and the close belongs at 100 with the last data.
  if (close) out.push_back(Piece{t - repeatGap, {}, true});
  return out;
}

bool ignores(const std::vector<Fault>& rules) {
  for (const Fault& f : rules) {
    if (f.kind == Fault::Kind::Ignore) return true;
  }
  return false;
}

}  // namespace

void Engine::deliverTcp(int unit, Conn& c, std::vector<Answer> answers, const UnitState* before) {
  UnitData& u = *units[unit];
  const Micros now = nowMicros();
  bool restored = false;
  bool wrote = false;
  for (const Answer& a : answers) {
    const std::vector<Fault> rules = takeRules(u, c.svc, a.trigger, !a.reply.empty());
    for (const Fault& f : rules) {
      note(Event::Kind::Note, unit, c.svc, &c.peer, {}, "fault: " + f.describe());
    }
    if (!restored && before && ignores(rules)) {
      u.st = *before;
      restored = true;
    }
    if (a.write && !restored) wrote = true;
    const Micros base = std::max(now, a.notBefore);
    for (Piece& p : plan(a, rules)) {
      // Never earlier than the piece queued before it, so a reply without delay still waits behind
      // one delayed by 500 ms. The byte stream stays in order, and timeoutUs need only look at the
      // front of the queue.
      const Micros due = std::max(afterMs(base, p.atMs), c.lastDue);
      c.lastDue = due;
      c.out.push_back(Outgoing{due, std::move(p.data), p.close});
    }
  }
  if (wrote) settingsWritten(u);
  flushConn(c, now);
}

void Engine::deliverUdp(int unit, const net::Address& to, std::vector<Answer> answers,
                        const UnitState* before) {
  UnitData& u = *units[unit];
  const Micros now = nowMicros();
  bool restored = false;
  bool wrote = false;
  for (const Answer& a : answers) {
    const std::vector<Fault> rules = takeRules(u, Service::Config, a.trigger, !a.reply.empty());
    for (const Fault& f : rules) {
      note(Event::Kind::Note, unit, Service::Config, &to, {}, "fault: " + f.describe());
    }
    if (!restored && before && ignores(rules)) {
      u.st = *before;
      restored = true;
    }
    if (a.write && !restored) wrote = true;
    for (Piece& p : plan(a, rules)) {
      // A datagram has no connection to close, so pieces that only close are dropped.
      if (p.data.empty()) continue;
      UdpOut o;
      o.due = afterMs(now, p.atMs);
      o.unit = unit;
      o.to = to;
      o.data = std::move(p.data);
      udpOut.push_back(std::move(o));
    }
  }
  if (wrote) settingsWritten(u);
  flush(now);
}

}  // namespace qvx::sim::detail
