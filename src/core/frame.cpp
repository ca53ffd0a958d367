/*
 * Logs an export's call and runs its entry checks, which stop at the first failure and leave that
 * test's code in lastError.
 */
#include "core/frame.h"

namespace qvx {

void enterCall(const char* name) {
  writeLog(name, LOG_CALL);
  setLastError(kNone);
}

void enterCallKeepError(const char* name) { writeLog(name, LOG_CALL); }

bool checkInitialised() {
  if (gState.initialised) return true;
  setLastError(kNotInitialised);
  return false;
}

bool checkFoundUnit(int deviceIndex) {
  if (!checkInitialised()) return false;
  // With foundCount 4, index 300 fails here with kIndexNotFound, while -1 passes and gets
  // kNotPossible below.
  if (!(deviceIndex < gState.foundCount)) return failWith(kIndexNotFound, false);
  if (!indexInRange(deviceIndex)) return failWith(kNotPossible, false);
  return true;
}

bool checkConnectedUnit(int deviceIndex) {
  if (!checkInitialised()) return false;
  if (!indexInRange(deviceIndex)) return failWith(kNotPossible, false);
  if (!slot(deviceIndex).connected) return failWith(kNotConnected, false);
  return true;
}

}  // namespace qvx
