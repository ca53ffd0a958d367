// What the gateway needs of the operating system besides sockets and the
// stop and reload requests: the calendar in UTC, the host's name, the
// process id, texts of system errors, text conversion to UTF-8 and standard
// error.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

namespace gw::os {

// Broken-down UTC time of secs (gmtime_r / gmtime_s); false when it has none.
bool utcTime(std::time_t secs, std::tm* out);

// This host's name, "localhost" when it has none.
std::string hostName();

int processId();

// The C runtime's text for an errno value (thread-safe).
std::string errnoText(int code);

// The system's text for one of its error numbers (Windows: GetLastError,
// FormatMessage in UTF-8; POSIX: errno), without a line end; "error N" when
// the system has none.
std::string systemErrorText(unsigned long code);

// Whether a system error number of a file operation (errno; Windows:
// GetLastError, as SQLite reports it) says the disk or quota is full, or
// that the file or its folder may not be written.
bool isNoSpaceError(int code);
bool isReadOnlyError(int code);

// UTF-8 of code page 932 bytes (Windows: MultiByteToWideChar; elsewhere
// ASCII is kept and each other character is U+FFFD), and of text in the
// system's own code page (Windows: the ANSI code page; elsewhere UTF-8 is
// kept). A byte that does not convert becomes U+FFFD.
std::string cp932ToUtf8(const std::string& bytes);
std::string systemCodePageToUtf8(const std::string& bytes);

// `name` as seen from the folder of the file `file`: name itself when it is
// absolute or file names no folder (separators: '/'; on Windows also '\\',
// and a drive letter makes a path absolute).
std::string pathBeside(const std::string& file, const std::string& name);

// Writes the bytes to standard error, in one call where the system can.
void writeStandardError(const char* data, std::size_t size);

}  // namespace gw::os
