// The module's text setup console on TCP 9999.
#include <cstdio>

#include "engine.h"

namespace qvx::sim::detail {

namespace {

// Runs a line-based text dialog: a greeting on connect, a menu after the first line end, then one
// answer for each line until a quit or save ends it. The position in the dialog, the unfinished
// line and the pending factory defaults live in the connection, so input may arrive in fragments.
// Each answer goes out with a copy of the unit's state from before the line, which lets a fault
// rule undo its effect.
enum ConsoleState { kWaitEnter = 0, kMenu = 1, kDone = 2 };

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string greetingOf(const UnitState& s) {
  if (!s.consoleGreeting.empty()) return s.consoleGreeting;
  char b[256];
  std::snprintf(b, sizeof b,
                "*** VORTX network module ***\r\n"
                "MAC address %02X%02X%02X%02X%02X%02X\r\n"
                "Software version V%d.%d (%s)\r\n"
                "\r\n"
                "Press Enter to go into Setup Mode\r\n",
                s.mac[0], s.mac[1], s.mac[2], s.mac[3], s.mac[4], s.mac[5], s.firmMajor,
                s.firmMinor, s.firmType.c_str());
  return b;
}

std::string menuOf(const UnitState& s) {
  if (!s.consoleMenu.empty()) return s.consoleMenu;
  return "\r\nSetup menu:\r\n"
         "  0 Network\r\n"
         "  1 Serial port 1\r\n"
         "  2 Serial port 2\r\n"
         "  5 Advanced\r\n"
         "  6 Security\r\n"
         "  7 Factory defaults\r\n"
         "  8 Quit without saving\r\n"
         "  9 Save and quit\r\n"
         "Your choice ? ";
}

std::string storedOf(const UnitState& s) {
  if (!s.consoleStored.empty()) return s.consoleStored;
  return "\r\nParameters stored ...\r\n";
}

}  // namespace

std::vector<Answer> Engine::consoleGreeting(UnitData& u) {
  return {Answer{trigger::kConnect, text(greetingOf(u.st)), 0, false, false}};
}

void Engine::onConsoleStream(int unit, Conn& c) {
  UnitData& u = *units[unit];
  std::size_t i = 0;
  for (; i < c.in.size() && c.consoleState != kDone; ++i) {
    const char ch = static_cast<char>(c.in[i]);
    const bool lineEnd = ch == '\r' || ch == '\n';
    if (!lineEnd) {
      c.lastWasCr = false;
      // Characters past the 64th are dropped, which bounds the memory a line without an end can
      // take.
      if (c.line.size() < 64) c.line += ch;
      continue;
    }
    // Without this, "9" with CR LF would count as two lines, the second one empty. The flag also
    // covers an LF that arrives in a later read.
    if (ch == '\n' && c.lastWasCr) {  // the LF of a CR LF
      c.lastWasCr = false;
      continue;
    }
    c.lastWasCr = ch == '\r';
    const std::string line = c.line;
    c.line.clear();
    UnitState before = u.st;
    if (c.consoleState == kWaitEnter) {
      c.consoleState = kMenu;
      deliverTcp(unit, c, {Answer{'\r', text(menuOf(u.st)), 0, false, false}}, &before);
      continue;
    }
    // Fault rules are matched on the first character alone, so "12" triggers as '1' although it
    // only redraws the menu.
    const int trig = line.empty() ? '\r' : static_cast<unsigned char>(line[0]);
    if (line == "7") {
      // Only a mark: the records change when "9" saves, and "8" leaves them as they were.
      c.defaultsLoaded = true;
      deliverTcp(unit, c,
                 {Answer{trig, text("\r\nFactory defaults loaded.\r\n" + menuOf(u.st)), 0, false,
                         false}},
                 &before);
    } else if (line == "9") {
      if (c.defaultsLoaded) {
        u.st.setupRecord = u.factorySetup;
        u.st.pinRecord = u.factoryPins;
        u.st.factoryResets++;
      }
      c.consoleState = kDone;
      // Counts as a write even when no defaults were loaded.
      deliverTcp(unit, c, {Answer{trig, text(storedOf(u.st)), 0, true, true}}, &before);
    } else if (line == "8") {
      c.consoleState = kDone;
      deliverTcp(unit, c, {Answer{trig, text("\r\nQuit without saving.\r\n"), 0, false, true}},
                 &before);
    } else {
      deliverTcp(unit, c, {Answer{trig, text(menuOf(u.st)), 0, false, false}}, &before);
    }
  }
  c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(i));
  if (c.consoleState == kDone) c.in.clear();
}

}  // namespace qvx::sim::detail
