// The command table: names, synopses, help texts and own options.
#include "commands.h"

namespace qcli {

// Each entry holds the command's name, its synopsis (one line per form), the help text, the
// options of its own and the function that plans it. An option is paired with the placeholder of
// its value, or with nullptr when it is a plain switch such as --first. An option handled outside
// the command, such as --wait, appears in the synopsis but not in the option list. A new command
// needs its entry here, or findCommand will not know it.
const std::vector<CommandInfo>& commands() {
  static const std::vector<CommandInfo> table = {
      {"search", "search [--wait MS]",
       "Searches the local network by broadcast and lists the units found: index,\n"
       "IP and MAC address, module firmware version and type, identifier, model\n"
       "and data port. Identifier and model show '-' for units not identified.",
       {}, planSearch},
      {"info", "info",
       "Shows what the library knows of the unit: addresses, firmware, identity\n"
       "(asked of the unit when search did not identify it), serial settings and\n"
       "configurable-pin functions.",
       {}, planInfo},
      {"in", "in [CH]",
       "Reads one input channel, or all inputs as bits.",
       {}, planIn},
      {"out", "out CH 0|1\nout --all BITS",
       "Switches one output channel, or sets all outputs from BITS (bit k is\n"
       "channel k; 0x.. and 0b.. are accepted).",
       {{"--all", "BITS"}}, planOut},
      {"outs", "outs [CH]",
       "Reads back one output channel, or all outputs as bits.",
       {}, planOuts},
      {"watch", "watch [--interval MS] [--count N]",
       "Polls the inputs every MS milliseconds (default 200) and prints each change\n"
       "with a timestamp; ends after N changes, or on Ctrl-C.",
       {{"--interval", "MS"}, {"--count", "N"}}, planWatch},
      {"param", "param get [NAME]\nparam set NAME VALUE",
       "Reads or sets one of the unit's parameters; 'param get' alone reads all\n"
       "that the unit's model has. NAME is disconnection-time, notice-time,\n"
       "resend-wait-time, di-detect-time, di-mail-logic or di-mail-enable.",
       {}, planParam},
      {"autoswitch", "autoswitch [get]\nautoswitch on|off\nautoswitch time MS\nautoswitch pio MASK",
       "Automatic output switching: reads its state, time and output mask, switches\n"
       "it on or off, or sets the time (rounded up to the unit's next step) or the\n"
       "mask of outputs that take part.",
       {}, planAutoswitch},
      {"pulse",
       "pulse state | on | off\n"
       "pulse continuous on|off|state\n"
       "pulse config [get] | pulse config set CH up|down MODE DETECT\n"
       "pulse config2 [get] | pulse config2 set MODE DETECT\n"
       "pulse channel get CH | pulse channel set CH on|off up|down\n"
       "pulse count | pulse count2 CH\n"
       "pulse alert [get] | pulse alert set CH MODE VALUE",
       "Pulse counting: the pulse and continuous modes, the counting configuration\n"
       "(config: older units; config2, channel, count2 and alert: units of the\n"
       "newer generation), and the counts.",
       {}, planPulse},
      {"serial", "serial get\nserial set [--baud B] [--data-bits N] [--parity P] [--stop-bits N]\n"
                 "           [--flow F] [--port P]",
       "Reads the module's serial line settings and data port, or changes them\n"
       "(values not given stay as they are). Setting closes an open connection\n"
       "and waits until the module is back.",
       {{"--baud", "B"}, {"--data-bits", "N"}, {"--parity", "P"}, {"--stop-bits", "N"},
        {"--flow", "F"}, {"--port", "P"}},
       planSerial},
      {"cp", "cp get\ncp set MODE1 MODE2 MODE3 [FLAG]\ncp in\ncp out P1 P2 P3",
       "The module's three configurable pins: their function codes (get, set) and\n"
       "their states (in, out).",
       {}, planCp},
      {"set-ip", "set-ip XX:XX A.B.C.D\nset-ip --first A.B.C.D [--wait MS]",
       "Assigns an IP address by broadcast: to the module whose MAC address ends in\n"
       "XX:XX (a whole MAC address is accepted too), or with --first to the module\n"
       "that answers a discovery first. Needs no unit selection.",
       {{"--first", nullptr}}, planSetIp},
      {"reset", "reset", "Restarts the unit's network module.", {}, planReset},
      {"performance", "performance on|off",
       "Switches the module's performance mode and waits until it answers again.",
       {}, planPerformance},
      {"factory-defaults", "factory-defaults",
       "Restores the network module's factory settings through its setup console.",
       {}, planFactoryDefaults},
      {"firmware", "firmware FILE.hex",
       "Loads microcontroller firmware from an Intel HEX file, with a progress bar\n"
       "on a terminal and progress lines otherwise.",
       {}, planFirmware},
      {"demo", "demo [--direct]",
       "Starts simulated units inside this process on loopback and drives them\n"
       "through the library step by step. On Linux it searches by broadcast inside\n"
       "a private network namespace when one can be made; otherwise (or with\n"
       "--direct) it connects to the units directly, without any broadcast.",
       {{"--direct", nullptr}}, planDemo},
  };
  // The table is built on the first call and then lives until the program ends, so references to
  // it and pointers into it stay valid. It is const and does not grow afterwards, which
  // findCommand relies on.
  return table;
}

// Looks a command up by its full name. Upper and lower case matter and abbreviations are not
// accepted: "watch" is found, "Watch" and "wat" are not. The caller must be ready for nullptr.
const CommandInfo* findCommand(const std::string& name) {
  // The loop variable has to be a reference. With a copy, the address returned below would point
  // to an object that is gone when the function returns.
  for (const CommandInfo& c : commands()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// Number of input channels to show for a model. The watch and in commands use it to limit their
// lists; it does not restrict which channel may be read.
int inputChannels(int model) {
  if (model == 2) return 7;
  // Both ends belong to the range: models 7, 8, 9 and 10 have 2 inputs, while 6 and 11 get the
  // default.
  if (model >= 7 && model <= 10) return 2;
  // Also the answer for -1, a unit not identified, so its inputs can still be listed, as five
  // channels. A new model with another number of inputs needs its own line above this one.
  return 5;
}

// Model 1 is the single exception with 3 outputs; any other number, -1 included, gives 5. Only the
// list printed by outs depends on this. The out command accepts its channel and bits without
// asking for the model.
int outputChannels(int model) { return model == 1 ? 3 : 5; }

}  // namespace qcli
