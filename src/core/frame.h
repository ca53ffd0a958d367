// The call frame shared by every export: call line, lastError cleared,
// outputs preset, one of the entry checks, then the work and a result line.
//
//   int QUORVEX_CALL QuorvexGetId(int deviceIndex, int* id) {
//     enterCall("QuorvexGetId");
//     preset(id);
//     if (!checkFoundUnit(deviceIndex) || !requireOutput(id)) return 0;
//     ...
//     logf(LOG_RESULT, "QuorvexGetId:%d:%d", deviceIndex, *id);
//     return 1;
//   }
#pragma once

#include <cstdint>

#include "core/errors.h"
#include "core/log.h"
#include "core/state.h"

namespace qvx {

// Call line, then lastError = 0.
void enterCall(const char* name);
// Call line only (exports that keep lastError as it is).
void enterCallKeepError(const char* name);

// Entry checks: each sets lastError to the failing test's code and returns
// false, or returns true.
// initialised (1)
bool checkInitialised();
// initialised (1); deviceIndex < foundCount (3); 0..255 (6)
bool checkFoundUnit(int deviceIndex);
// initialised (1); 0..255 (6); slot connected (5)
bool checkConnectedUnit(int deviceIndex);

inline bool indexInRange(int deviceIndex) { return deviceIndex >= 0 && deviceIndex < kTableSize; }

// Sets lastError to code and returns result: `if (bad) return failWith(kNotPossible, 0);`
template <class R>
inline R failWith(int code, R result) {
  setLastError(code);
  return result;
}

// A caller-supplied pointer that the export must write through: a null one
// fails with 6 instead of crashing.
inline bool requireOutput(const void* p) {
  if (p) return true;
  setLastError(kNotPossible);
  return false;
}

template <class T>
inline void preset(T* out) {
  if (out) *out = 0;
}

inline void presetText(char* out) {
  if (out) out[0] = '\0';
}

}  // namespace qvx
