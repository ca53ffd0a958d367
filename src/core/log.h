// The trace log: CSV lines appended to QuorvexLog.csv in the current
// directory, one open/append/close per line, filtered by the log mask.
#pragma once

namespace qvx {

enum LogCategory : int {
  LOG_CALL = 1,
  LOG_RESULT = 2,
  LOG_TRACE = 4,
  LOG_ERROR = 8,
};

inline constexpr int kLogLineSize = 256;
// Room for the message in one line: 255 less date, time, two commas, CR LF.
inline constexpr int kLogMessageMax = 233;

// Appends "date,time,message\r\n". Returns 1 when written or when the category
// is off, 0 when the file cannot be opened. A message longer than 233
// characters is cut to 233 so that the line keeps its line end.
int writeLog(const char* message, int category);

// Whether a category is enabled; lets callers skip formatting entirely.
bool logEnabled(int category);

// Formats into a 256-byte text and writes it, only when the category is on.
void logf(int category, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

}  // namespace qvx
