// Error numbers that a unit, a command or a job can show, and their English
// texts: the gateway's own numbers (100..104) beside the library's (1..13)
// and the socket layer's (10000 and above).
#pragma once

#include <string>

namespace gw {

inline constexpr int kErrorNotFound = 100;   // not in the last search's table
inline constexpr int kErrorIdentity = 101;   // id or model differ from the configuration
inline constexpr int kErrorStopping = 102;   // the gateway is stopping
inline constexpr int kErrorClosed = 103;     // the unit closed the connection (the library
                                             // leaves no number for it)
inline constexpr int kErrorRefused = 104;    // a value the unit or its module does not take,
                                             // refused before anything was sent

// A code's row of the project's list of the library's error texts (the
// generated QuorvexMessages.h): its English text and the library's own in
// UTF-8 ("" for socket errors); nullptr for a code the list does not hold.
struct ListedError {
  int code;
  const char* english;
  const char* original;
};
const ListedError* listedError(int code);

// English text of one of the gateway's own numbers, "" for other codes.
const char* gatewayErrorText(int code);

// English text of any error number: the gateway's own, the library's and the
// socket layer's (from the project's one list of texts); "" when there is
// none.
std::string englishText(int code);

// "error 4 (No VORTX unit matches the given condition. / <text>)": a number
// with its English text and the text given (the library's own, in Japanese
// for 1..13), for log lines; the text alone when it starts with the English
// one (the gateway's own texts with a detail).
std::string errorWithText(int code, const std::string& text);

}  // namespace gw
