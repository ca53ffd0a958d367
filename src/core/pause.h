// The library's fixed pauses: the time a module or a loader needs before it
// can be talked to again (between setup-console attempts, before and between
// the performance polls, after the factory-defaults store, after an Intel HEX
// block, between close attempts). They all go through here so that they
// share one scale.
#pragma once

namespace qvx {

// ms milliseconds times the pause scale (0 when ms <= 0).
int pauseLengthMs(int ms);
// Sleeps for pauseLengthMs(ms).
void pauseMs(int ms);

// The pause scale in percent (0..100; values outside are clamped): 100, the
// real pauses, unless the library's own tests set it. Not exported by the
// shared library or the DLL, and read from nothing outside the process, so
// no application can change it; the unit tests link the library's internal
// archive and shorten the pauses with it.
void setPauseScalePercent(int percent);
int pauseScalePercent();

}  // namespace qvx
