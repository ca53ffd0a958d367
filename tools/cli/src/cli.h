// Types shared by the parts of the quorvex command-line tool.
#pragma once

#include <string>

namespace qcli {

enum Exit { kExitOk = 0, kExitFailure = 1, kExitUsage = 2 };

// A bad command line. Found before the library is started, so nothing has
// touched the network when it is reported.
struct UsageError {
  std::string message;
};

// An operation that failed: the one line that goes to stderr.
struct Failure {
  std::string message;
};

}  // namespace qcli
