#include "history/types.h"

namespace gw::history {

std::string unitKey(const std::string& macHex, const std::string& name) {
  return macHex.empty() ? "name:" + name : macHex;
}

std::string counterName(int counter) {
  return counter == kPulseCounter ? "pulse" : "channel " + std::to_string(counter);
}

bool parseCounter(const std::string& text, int* counter) {
  if (text == "pulse") {
    *counter = kPulseCounter;
    return true;
  }
  std::string digits = text.rfind("channel ", 0) == 0 ? text.substr(8) : text;
  if (digits.size() != 1 || digits[0] < '0' || digits[0] >= '0' + kChannelCounters) return false;
  *counter = digits[0] - '0';
  return true;
}

const char* kindName(EventKind k) {
  switch (k) {
    case EventKind::Input: return "input";
    case EventKind::Output: return "output";
    case EventKind::State: return "state";
    case EventKind::Search: return "search";
    case EventKind::Address: return "address";
  }
  return "?";
}

const char* statusName(UnitStatus s) {
  switch (s) {
    case UnitStatus::Configured: return "configured";
    case UnitStatus::Connecting: return "connecting";
    case UnitStatus::Online: return "online";
    case UnitStatus::Failing: return "failing";
    case UnitStatus::Offline: return "offline";
  }
  return "?";
}

const char* sideName(Side s) {
  switch (s) {
    case Side::Http: return "http";
    case Side::Mqtt: return "mqtt";
    case Side::Modbus: return "modbus";
  }
  return "?";
}

const char* outcomeName(Outcome o) {
  switch (o) {
    case Outcome::Done: return "done";
    case Outcome::Refused: return "refused";
    case Outcome::Failed: return "failed";
  }
  return "?";
}

const char* healthStateName(Health::State s) {
  switch (s) {
    case Health::State::Off: return "off";
    case Health::State::Opening: return "opening";
    case Health::State::Ok: return "ok";
    case Health::State::Failing: return "failing";
  }
  return "?";
}

}  // namespace gw::history

namespace gw::history {

std::string eventValueText(const EventRow& e) {
  switch (e.kind) {
    case EventKind::State:
      if (e.value >= 0 && e.value <= static_cast<std::int64_t>(UnitStatus::Offline)) {
        return statusName(static_cast<UnitStatus>(e.value));
      }
      break;
    case EventKind::Address: return e.text;
    default: break;
  }
  return std::to_string(e.value);
}

}  // namespace gw::history
