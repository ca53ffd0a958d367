// The offline reader: `quorvex-gateway history ...` prints or exports a
// history file's units, events, count plots, totals and audit as text or
// CSV, without a running gateway (the file is opened read-only, so it may
// be read while a gateway writes it).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace gw::history {

extern const char kCliUsage[];

// args: what follows "history" (with --config already resolved by the
// caller into path; --file overrides it). Returns the exit status: 0, 1 when
// the file cannot be read or the unit is not in it, 2 for a bad command line.
int cli(std::vector<std::string> args, std::string path, std::FILE* out, std::FILE* err);

}  // namespace gw::history
