// QuorvexInit, QuorvexEnd, QuorvexGetDllVersion, QuorvexSetLogLevel.
#include "Quorvex.h"
#include "core/frame.h"
#include "platform/net.h"

using namespace qvx;

extern "C" {

int QUORVEX_CALL QuorvexInit(void) {
  enterCallKeepError("QuorvexInit");
  // A second QuorvexInit resets the state again but neither starts the socket
  // layer nor creates the lock a second time, so one QuorvexEnd undoes it.
  if (!gState.socketsStarted) {
    if (!net::startup()) return 0;
    gState.socketsStarted = true;
  }
  gState.initialised = 1;
  setLastError(kNone);
  gState.foundCount = 0;
  gState.searchCount = 0;
  gState.logMask = 0;
  gState.autoIdentify = 1;
  gState.autoIdentifyPort = 10003;
  // Under the mask just reset to 0 this line never reaches the log; log
  // readers rely on its absence.
  logf(LOG_RESULT, "QuorvexInit:%d", 1);
  if (!gState.lockCreated) {
    gState.tableLock.create();
    gState.lockCreated = true;
  }
  return 1;
}

int QUORVEX_CALL QuorvexEnd(void) {
  enterCallKeepError("QuorvexEnd");
  for (int i = 0; i < gState.foundCount && i < kTableSize; ++i) {
    if (slot(i).connected) QuorvexClose(i);
  }
  gState.foundCount = 0;
  gState.initialised = 0;
  // An unmatched QuorvexEnd stops nothing that this library did not start.
  if (gState.socketsStarted) {
    net::cleanup();
    gState.socketsStarted = false;
  }
  logf(LOG_RESULT, "QuorvexEnd:%d", 1);
  if (gState.lockCreated) {
    gState.tableLock.destroy();
    gState.lockCreated = false;
  }
  return 1;
}

int QUORVEX_CALL QuorvexGetDllVersion(void) {
  enterCallKeepError("QuorvexGetDllVersion");
  logf(LOG_RESULT, "QuorvexGetDllVersion:%d", QUORVEX_DLL_VERSION);
  return QUORVEX_DLL_VERSION;
}

int QUORVEX_CALL QuorvexSetLogLevel(int logMask) {
  enterCallKeepError("QuorvexSetLogLevel");
  gState.logMask = logMask;
  // Always 2, not the new mask: log readers rely on it.
  logf(LOG_RESULT, "QuorvexSetLogLevel:%d", 2);
  return 1;
}

}  // extern "C"
