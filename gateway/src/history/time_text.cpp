#include "history/time_text.h"

#include <chrono>
#include <cstdio>

namespace gw::history {
namespace {

// 0000-01-01 and 10000-01-01 as epoch milliseconds: the years a text can hold.
constexpr Millis kMinMs = -62167219200000;
constexpr Millis kMaxMs = 253402300800000;

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  long long era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civilFromDays(long long z, long long* y, unsigned* m, unsigned* d) {
  z += 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<long long>(yoe) + era * 400 + (*m <= 2);
}

bool leap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysIn(long long y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

struct Fields {
  long long year;
  unsigned month, day, hour, minute, second, ms;
};

Fields split(Millis t) {
  long long days = t / kDayMs;
  Millis rest = t % kDayMs;
  if (rest < 0) {
    rest += kDayMs;
    --days;
  }
  Fields f{};
  civilFromDays(days, &f.year, &f.month, &f.day);
  f.hour = static_cast<unsigned>(rest / 3600000);
  f.minute = static_cast<unsigned>(rest / 60000 % 60);
  f.second = static_cast<unsigned>(rest / 1000 % 60);
  f.ms = static_cast<unsigned>(rest % 1000);
  return f;
}

// Reads exactly n digits at text[*i].
bool digits(const std::string& text, std::size_t* i, int n, unsigned* out) {
  unsigned v = 0;
  for (int k = 0; k < n; ++k) {
    if (*i >= text.size() || text[*i] < '0' || text[*i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(text[*i] - '0');
    ++*i;
  }
  *out = v;
  return true;
}

bool fail(std::string* error, const std::string& text, const char* why) {
  *error = "\"" + text + "\" is not a time (" + why +
           "; give epoch milliseconds or ISO 8601, e.g. 2026-12-24T08:00:00Z)";
  return false;
}

bool parseEpoch(const std::string& text, Millis* out, std::string* error) {
  std::size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size() || text.size() - i > 15) return fail(error, text, "too many digits");
  Millis v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return fail(error, text, "not a number");
    v = v * 10 + (text[i] - '0');
  }
  v = text[0] == '-' ? -v : v;
  if (v < kMinMs || v >= kMaxMs) return fail(error, text, "outside the years 0 to 9999");
  *out = v;
  return true;
}

bool parseIso(const std::string& text, Millis* out, std::string* error) {
  std::size_t i = 0;
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(text, &i, 4, &year) || i >= text.size() || text[i++] != '-' ||
      !digits(text, &i, 2, &month) || i >= text.size() || text[i++] != '-' ||
      !digits(text, &i, 2, &day)) {
    return fail(error, text, "the date must be YYYY-MM-DD");
  }
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month)) {
    return fail(error, text, "no such date");
  }
  Millis ms = 0;
  Millis zone = 0;
  if (i < text.size() && (text[i] == 'T' || text[i] == 't' || text[i] == ' ')) {
    ++i;
    if (!digits(text, &i, 2, &hour) || i >= text.size() || text[i++] != ':' ||
        !digits(text, &i, 2, &minute)) {
      return fail(error, text, "the time must be HH:MM[:SS[.fff]]");
    }
    if (i < text.size() && text[i] == ':') {
      ++i;
      if (!digits(text, &i, 2, &second)) return fail(error, text, "seconds must be two digits");
      if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
        ++i;
        int n = 0;
        Millis scale = 100;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
          ms += (text[i] - '0') * scale;  // digits past milliseconds are cut
          scale /= 10;
          ++i;
          ++n;
        }
        if (n == 0 || n > 9) return fail(error, text, "a fraction needs 1 to 9 digits");
      }
    }
    if (hour > 23 || minute > 59 || second > 59) return fail(error, text, "no such time of day");
    if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
      ++i;
    } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      int sign = text[i++] == '-' ? -1 : 1;
      unsigned zh = 0, zm = 0;
      if (!digits(text, &i, 2, &zh)) return fail(error, text, "the zone must be Z or +HH:MM");
      if (i < text.size() && text[i] == ':') ++i;
      if (i < text.size() && !digits(text, &i, 2, &zm)) {
        return fail(error, text, "the zone must be Z or +HH:MM");
      }
      if (zh > 23 || zm > 59) return fail(error, text, "no such zone");
      zone = sign * static_cast<Millis>(zh * 60 + zm) * 60000;
    }
  }
  if (i != text.size()) return fail(error, text, "unexpected characters at its end");
  Millis t = daysFromCivil(year, month, day) * kDayMs + hour * 3600000LL + minute * 60000LL +
             second * 1000LL + ms - zone;
  *out = t;
  return true;
}

}  // namespace

Millis nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string formatIso(Millis t) {
  if (t < kMinMs || t >= kMaxMs) return std::to_string(t);
  Fields f = split(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u.%03uZ", f.year, f.month, f.day,
                f.hour, f.minute, f.second, f.ms);
  return buf;
}

std::string formatCompact(Millis t) {
  if (t < kMinMs || t >= kMaxMs) return std::to_string(t);
  Fields f = split(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld%02u%02uT%02u%02u%02uZ", f.year, f.month, f.day, f.hour,
                f.minute, f.second);
  return buf;
}

bool parseTime(const std::string& text, Millis* out, std::string* error) {
  if (text.empty()) return fail(error, text, "empty");
  bool epoch = text.size() < 5 || text[4] != '-' || text[0] == '-';
  return epoch ? parseEpoch(text, out, error) : parseIso(text, out, error);
}

bool parseDuration(const std::string& text, Millis* out, std::string* error) {
  std::size_t i = 0;
  Millis v = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i < 12) {
    v = v * 10 + (text[i] - '0');
    ++i;
  }
  std::string unit = text.substr(i);
  Millis scale = 0;
  if (unit.empty() || unit == "ms") scale = 1;
  if (unit == "s") scale = 1000;
  if (unit == "m" || unit == "min") scale = 60000;
  if (unit == "h") scale = 3600000;
  if (unit == "d") scale = kDayMs;
  if (i == 0 || scale == 0 || v == 0 || v > 36600 * kDayMs / scale) {
    *error = "\"" + text + "\" is not a step (a number above 0 and ms, s, m, h or d, at most 100 years: 1m, 30s)";
    return false;
  }
  *out = v * scale;
  return true;
}

}  // namespace gw::history
