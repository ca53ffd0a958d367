// The gateway's log: one line per event on standard error, each with the
// time (UTC), the level and the unit it concerns ("-" for the gateway as a
// whole):
//
//   2026-12-24T08:01:02.345Z info  press-1: online: 127.0.0.80, model 0, firmware 6.1 X6
//
//   gw::log::info("press-1", "online: %s", ip);
//   gw::log::warn(nullptr, "modbus: client %s refused", peer);
//
// Safe from any thread; a line is written with one write call. The sink can
// be replaced (tests capture lines).
#pragma once

#include <cstdarg>
#include <functional>
#include <string>
#include <string_view>

// The compiler checks log formats as the C library in use reads them:
// MinGW's own printf (C99 formats, selected by libstdc++) on Windows.
#ifdef __MINGW_PRINTF_FORMAT
#define QVX_GW_PRINTF(f, a) __attribute__((format(__MINGW_PRINTF_FORMAT, f, a)))
#else
#define QVX_GW_PRINTF(f, a) __attribute__((format(printf, f, a)))
#endif

namespace gw::log {

enum class Level { Error = 0, Warn = 1, Info = 2, Debug = 3 };

const char* levelName(Level l);             // "error", "warn", "info", "debug"
bool parseLevel(const std::string& text, Level* out);

void setLevel(Level l);
Level level();
bool enabled(Level l);

// Where finished lines go (with their line end); default: standard error.
// An empty function restores the default.
void setSink(std::function<void(Level, const std::string& line)> sink);

// Writes the lines to the file `path` (appended) instead of standard error.
// A line that would take the file past maxBytes first moves it aside:
// path.1 becomes path.2 and so on, the oldest of `keep` goes, path becomes
// path.1 and a new path begins. False with a reason when the file cannot
// be opened (the lines keep going where they went); an empty path goes
// back to standard error. log_file.cpp.
bool toFile(const std::string& path, long long maxBytes, int keep, std::string* error);

// Also hands each error line (without its line end) to `errors`, for the
// Windows event log; an empty function ends it.
void alsoErrorsTo(std::function<void(const std::string& text)> errors);

// A text that came from a client (an MQTT payload or topic, an HTTP method,
// path or header, a Modbus peer's bytes) made safe for a log line: control
// characters, DEL, backslash, double quotes and bytes that are not UTF-8 are
// written as escapes (\n, \t, \", \\, \xHH), and a text longer than
// `cap` bytes is cut at a character's start and ends with "...(N bytes)".
//
//   log::warn(name, "mqtt: %s \"%s\" refused", log::clientText(topic).c_str(), ...);
std::string clientText(std::string_view text, std::size_t cap = 96);

void write(Level l, const char* unit, const char* format, ...)
    QVX_GW_PRINTF(3, 4);
void vwrite(Level l, const char* unit, const char* format, va_list args);

#define QVX_GW_LOG_FN(fn, lvl)                                                         \
  inline void fn(const char* unit, const char* format, ...)                            \
      QVX_GW_PRINTF(2, 3);                                                             \
  inline void fn(const char* unit, const char* format, ...) {                          \
    if (!enabled(lvl)) return;                                                         \
    va_list a;                                                                         \
    va_start(a, format);                                                               \
    vwrite(lvl, unit, format, a);                                                      \
    va_end(a);                                                                         \
  }
QVX_GW_LOG_FN(error, Level::Error)
QVX_GW_LOG_FN(warn, Level::Warn)
QVX_GW_LOG_FN(info, Level::Info)
QVX_GW_LOG_FN(debug, Level::Debug)
#undef QVX_GW_LOG_FN

}  // namespace gw::log
