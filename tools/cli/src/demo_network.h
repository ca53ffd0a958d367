// Where the demo may broadcast: only inside a private network namespace
// whose one interface is the loopback interface.
#pragma once

#include <string>

namespace qcli {

// Whether the network namespace of this process has no interface but lo.
// False on systems without network namespaces and when it cannot be told.
bool onlyLoopback();

// Puts this process into a private network namespace with lo up and a
// default route through it (Linux; needs root or unprivileged user
// namespaces), unless it already is in one. Must run before any thread is
// started. True when onlyLoopback() holds afterwards; *how says what was done
// or why not.
bool enterPrivateNetwork(std::string* how);

}  // namespace qcli
