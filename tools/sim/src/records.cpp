// What tests do to a running unit's connections and records: unsolicited
// bytes, closed connections, cleared records, and the effects of a settings
// write.
#include "engine.h"

#include <algorithm>

namespace qvx::sim::detail {

void Engine::settingsWritten(UnitData& u) {
  ++reqGen_;  // a port may have moved: bind again at the loop's next turn
  for (auto& f : u.faults) f.second.armedByWrite = false;
  if (u.st.consoleAwayMs > 0) {
    u.consoleAwayUntil = afterMs(nowMicros(), u.st.consoleAwayMs);
    if (reconcileAt_ == 0 || u.consoleAwayUntil < reconcileAt_) reconcileAt_ = u.consoleAwayUntil;
    // Closed at once, before the acknowledgement leaves, so that a client
    // that waits for the console after the answer finds it away.
    Listener& l = u.tcp[static_cast<int>(Service::Console)];
    closeSock(l.sock);
  }
}

void Engine::sendUnsolicited(int unit, Service svc, const Bytes& b) {
  const Micros now = nowMicros();
  for (auto& c : conns) {
    if (c->dead || c->router >= 0 || c->unit != unit || c->svc != svc) continue;
    c->out.push_back(Outgoing{std::max(now, c->lastDue), b, false});
  }
  wake();
}

void Engine::closeConnections(int unit, Service svc) {
  for (auto& c : conns) {
    if (c->router < 0 && c->unit == unit && c->svc == svc) c->out.push_back(Outgoing{0, {}, true});
  }
  wake();
}

void Engine::clearRecords(int unit) {
  UnitData& u = *units[unit];
  u.datagrams.clear();
  u.loader.clear();
  for (int i = 0; i < kServiceCount; ++i) {
    // Open sessions stay (emptied) and keep being written; closed ones go.
    std::vector<TcpSession> kept;
    std::vector<std::size_t> newIndex(u.sessions[i].size(), 0);
    for (std::size_t k = 0; k < u.sessions[i].size(); ++k) {
      if (!u.sessions[i][k].open) continue;
      newIndex[k] = kept.size();
      kept.push_back(TcpSession{u.sessions[i][k].peer, {}, true});
    }
    for (auto& c : conns) {
      if (c->router < 0 && c->unit == unit && static_cast<int>(c->svc) == i &&
          c->session < newIndex.size()) {
        c->session = newIndex[c->session];
      }
    }
    u.sessions[i].swap(kept);
    u.accepted[i] = 0;
  }
}

}  // namespace qvx::sim::detail
