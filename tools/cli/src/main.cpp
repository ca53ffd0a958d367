// quorvex: the command-line tool for VORTX units, built on the library's
// public header like any application.
//
// The whole command line is checked before the library starts, so a usage
// error (exit 2) never touches the network. A failure exits 1 with one line
// on stderr: what failed, the library's error number and its message.
#include <cstdio>
#include <string>

#include "args.h"
#include "cli.h"
#include "commands.h"
#include "report.h"
#include "session.h"
#include "text.h"

namespace qcli {
namespace {

const char kUnitHelp[] =
    "Which unit (for the commands that work on one):\n"
    "  --unit N                 index in the table of a search (the tool searches)\n"
    "  --ip A.B.C.D             the unit a search found at this address\n"
    "  --mac 00:11:22:33:44:55  the unit a search found with this MAC address\n"
    "  --id ID --model M        the unit a search found with this identity\n"
    "  --host NAME              connect directly, without a search (no broadcast)\n"
    "  --via HOST --config-port P [--data-port P] [--cp-port P]\n"
    "                           through a masquerading router, without a search\n"
    "Options:\n"
    "  --wait MS                quiet time that ends a search (default 1000)\n"
    "  --timeout MS             network timeout towards the unit (default 1000)\n"
    "  --json                   print the result as one JSON document\n"
    "  --original-messages      after an error's English text, the library's own\n"
    "                           (Japanese) text; a Japanese locale shows it first\n"
    "  --log MASK               trace log QuorvexLog.csv in the current directory:\n"
    "                           1 calls, 2 results, 4 exchanges, 8 errors (15: all)\n"
    "  -h, --help               this help; 'quorvex COMMAND -h' for one command\n"
    "Exit status: 0 success, 1 failure (one line on stderr), 2 bad command line.\n";

// Puts first before the text and rest after each line feed, which lines up a synopsis of several
// forms under its first one.
std::string indentLines(const std::string& text, const std::string& first,
                        const std::string& rest) {
  std::string out = first;
  for (char c : text) {
    out += c;
    if (c == '\n') out += rest;
  }
  return out;
}

void printOverview() {
  std::string text = "usage: quorvex [OPTIONS] COMMAND [ARGS]\n\nCommands:\n";
  for (const CommandInfo& c : commands()) {
    text += indentLines(c.synopsis, "  ", "  ") + "\n";
  }
  text += "\n";
  text += kUnitHelp;
  writeText(stdout, text);
}

void printCommandHelp(const CommandInfo& c) {
  std::string text = indentLines(c.synopsis, "usage: quorvex [OPTIONS] ", "       quorvex [OPTIONS] ");
  text += "\n\n" + std::string(c.help) + "\n\n" + kUnitHelp;
  writeText(stdout, text);
}

// Handed to scanCommandLine so that it can look up a command's own options. An unknown name gives
// null, and run() reports it afterwards.
const std::vector<CommandOption>* optionsOf(const std::string& name) {
  const CommandInfo* c = findCommand(name);
  return c ? &c->options : nullptr;
}

// Goes from the words to a plan, then to a session and the report, and turns the two exception
// types into exit statuses. The order keeps usage errors ahead of session.start(), where the
// library comes up.
int run(int argc, char** argv) {
  Globals globals;
  Args args;
  // Declared outside the try block for the hint in the catch below. It is still empty when
  // scanCommandLine throws, which leads to the general hint.
  std::string command;
  try {
    scanCommandLine(argc, argv, optionsOf, &globals, &args);
    command = args.command;
    if (command == "help") {
      const std::string topic = args.more() ? args.next("command") : std::string();
      const CommandInfo* c = findCommand(topic);
      // An empty topic is plain 'help' and gets the overview; only a named topic that isn't found
      // is an error.
      if (!topic.empty() && !c) throw UsageError{"unknown command '" + topic + "'"};
      c ? printCommandHelp(*c) : printOverview();
      return kExitOk;
    }
    if (command.empty()) {
      if (globals.help) {
        printOverview();
        return kExitOk;
      }
      throw UsageError{"no command given"};
    }
    const CommandInfo* info = findCommand(command);
    if (!info) throw UsageError{"unknown command '" + command + "'"};
    if (globals.help) {
      printCommandHelp(*info);
      return kExitOk;
    }
    // Set before planning, so that a library error formatted later, in the demo too, already has
    // the right language order.
    setMessageStyle(globals.originalMessages, japaneseLocale());
    const Plan plan = info->plan(args, globals);
    // The demo starts and ends the library itself, so no Session may be opened around it.
    if (plan.standalone) return plan.standalone(globals);
    const bool selected = globals.unit.kind != Selector::Kind::None;
    // A command that needs a unit has to be given one, and a command that works without one
    // refuses it instead of ignoring it.
    if (plan.need != Need::None && !selected) {
      throw UsageError{"'" + command +
                       "' works on one unit: name it with --unit, --ip, --mac, --id/--model, "
                       "--host or --via"};
    }
    if (plan.need == Need::None && selected) {
      throw UsageError{"'" + command + "' does not work on a unit; leave out " +
                       globals.unit.describe()};
    }
    Report report(globals.json);
    {
      // The block ends the session, and with it the library, before the JSON document is printed.
      // On a Failure the destructor runs before the catch clause writes its line, and finish() is
      // skipped, so --json leaves no partial document.
      Session session(globals);
      session.start();
      if (plan.need != Need::None) session.resolve(plan.need);
      plan.run(session, report);
    }
    report.finish();
    return kExitOk;
  } catch (const UsageError& e) {
    // Names the command's own help only if the command exists: an unknown 'quorvex foo' points to
    // 'quorvex -h'.
    std::string hint = command.empty() || !findCommand(command)
                           ? std::string("see 'quorvex -h'")
                           : "see 'quorvex " + command + " -h'";
    writeText(stderr, "quorvex: " + e.message + " (" + hint + ")\n");
    return kExitUsage;
  } catch (const Failure& f) {
    writeText(stderr, "quorvex: " + f.message + "\n");
    return kExitFailure;
  }
}

}  // namespace
}  // namespace qcli

int main(int argc, char** argv) { return qcli::run(argc, argv); }
