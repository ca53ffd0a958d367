// Times as texts: ISO 8601 in UTC for output, ISO 8601 or epoch
// milliseconds for input, and step lengths.
//
//   formatIso(1798099262345)        "2026-12-24T08:01:02.345Z"
//   parseTime("2026-12-24T09:01:02+01:00", &t)   also "2026-12-24", epoch ms
//   parseDuration("1m", &ms)        60000; also "500ms", "30s", "2h", "1d", "60000"
#pragma once

#include <string>

#include "history/types.h"

namespace gw::history {

// "2026-12-24T08:01:02.345Z" (years 0..9999; outside them the number of ms).
std::string formatIso(Millis t);
// "20261224T080102Z", for file names.
std::string formatCompact(Millis t);

// Epoch milliseconds (an optional '-' and digits) or an ISO 8601 date or
// date and time: YYYY-MM-DD, then optionally 'T' (or ' ') HH:MM[:SS[.fraction]]
// and a zone (Z, +HH:MM, +HHMM, +HH; none means UTC). False with a message
// for anything else.
bool parseTime(const std::string& text, Millis* out, std::string* error);

// A step or span: a number and a unit (ms, s, m, h, d; none: ms), greater
// than 0. False with a message for anything else.
bool parseDuration(const std::string& text, Millis* out, std::string* error);

}  // namespace gw::history
