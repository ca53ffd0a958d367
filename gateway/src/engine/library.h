// The gateway's side of the library's error reporting: the error of the
// calling thread's last call (the per-thread extension), and its text in
// UTF-8 (model/library_text.h).
#pragma once

#include <string>

#include "model/error_text.h"
#include "model/library_text.h"
#include "port/commands.h"

namespace gw {

struct LibError {
  int code = 0;
  std::string text;  // UTF-8, without trailing line ends
  std::string call;  // the export that failed
};

// The calling thread's last library error, with its text, for the export
// `call` that just failed (kErrorClosed when the library left 0).
LibError threadError(const char* call);

// The result of a command whose export failed with err: Refused for the
// library's code 6 (the operation cannot be carried out), else Failed.
Result failedCall(const LibError& err);

// Whether a code says that the connection itself is gone or unusable (socket
// errors, a closed connection, a unit that is not connected), so the unit
// must be closed and connected again; wrong replies (9) and refusals (6)
// leave it connected.
bool isLinkError(int code);

}  // namespace gw
