// The states of a unit in the gateway and their names (the same on every
// side: the JSON documents, MQTT, the metrics).
#pragma once

namespace gw {

enum class UnitState {
  Configured,  // read from the configuration, not tried yet
  Connecting,  // a connect is due or running, or it has connected and its first read
               // has not succeeded yet (the values are still those from before)
  Online,      // connected and read since; the values are those of the last sweep
  Failing,     // connected, but the last reads failed (wrong replies); values are stale
  Offline,     // closed after a failure; reconnected after the back-off
};
const char* stateName(UnitState s);  // "configured", "connecting", "online", "failing", "offline"

}  // namespace gw
