// The tool's commands. Each command is planned from its words before the
// library starts (bad words are usage errors), then run against the unit.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "args.h"
#include "report.h"
#include "session.h"

namespace qcli {

struct Plan {
  Need need = Need::None;
  // Runs the command; the session is started and the unit resolved.
  std::function<void(Session&, Report&)> run;
  // Runs instead of the session steps (the demo manages the library itself);
  // returns the exit status.
  std::function<int(const Globals&)> standalone;
};

struct CommandInfo {
  const char* name;
  const char* synopsis;  // one line per form, "\n" between them
  const char* help;      // what it does, a few lines
  std::vector<CommandOption> options;
  Plan (*plan)(Args& args, const Globals& globals);
};

const std::vector<CommandInfo>& commands();
const CommandInfo* findCommand(const std::string& name);

// Planners, one per command (cmd_*.cpp).
Plan planSearch(Args&, const Globals&);
Plan planInfo(Args&, const Globals&);
Plan planIn(Args&, const Globals&);
Plan planOut(Args&, const Globals&);
Plan planOuts(Args&, const Globals&);
Plan planWatch(Args&, const Globals&);
Plan planParam(Args&, const Globals&);
Plan planAutoswitch(Args&, const Globals&);
Plan planPulse(Args&, const Globals&);
Plan planSerial(Args&, const Globals&);
Plan planCp(Args&, const Globals&);
Plan planSetIp(Args&, const Globals&);
Plan planReset(Args&, const Globals&);
Plan planPerformance(Args&, const Globals&);
Plan planFactoryDefaults(Args&, const Globals&);
Plan planFirmware(Args&, const Globals&);
Plan planDemo(Args&, const Globals&);

// Channel counts of a unit by its model code, for showing all-channel bits.
int inputChannels(int model);
int outputChannels(int model);

}  // namespace qcli
