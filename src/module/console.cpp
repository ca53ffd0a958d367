// Factory defaults through the module's text setup console (TCP 9999):
// greeting, Enter, menu choice 7, menu choice 9, "Parameters stored ...".
#include "Quorvex.h"
#include "core/frame.h"
#include "core/pause.h"
#include "platform/net.h"
#include "platform/system.h"
#include "transport/sockets.h"

using namespace qvx;

namespace {

struct ConsoleStep {
  const char* awaited;
  const char* answer;  // nullptr: nothing is sent
  int answerLength;
};

constexpr ConsoleStep kFactoryDefaults[] = {
    {"Press Enter to go into Setup Mode", "\r\n", 2},
    {"Your choice", "7\r\n", 3},
    {"Your choice", "9\r\n", 3},
    {"Parameters stored ...", nullptr, 0},
};

constexpr int kStoredPauseMs = 1000;

}  // namespace

extern "C" {

int QUORVEX_CALL QuorvexSetXPortDefault(int deviceIndex) {
  enterCall("QuorvexSetXPortDefault");
  if (!checkFoundUnit(deviceIndex)) return 0;
  // A console connection of its own; the unit's tunnel is neither closed nor
  // used.
  net::Socket s = net::kInvalidSocket;
  if (!openDataConnection(&s, deviceIndex, kSetupConsolePort)) return 0;
  for (const ConsoleStep& step : kFactoryDefaults) {
    if (!waitForText(s, step.awaited)) {
      setLastError(net::lastError());
      net::closeSocket(s);
      return 0;
    }
    if (step.answer) {
      drainInput(s);
      net::sendBytes(s, step.answer, step.answerLength);  // a lost answer shows as a missing text
    }
  }
  pauseMs(kStoredPauseMs);
  net::closeSocket(s);
  logf(LOG_RESULT, "QuorvexSetXPortDefault:%d", deviceIndex);
  return 1;
}

}  // extern "C"
