// The command line: global options (output, timeouts, which unit), the
// command word, and the command's own options and words.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qcli {

// How the command line names a unit.
struct Selector {
  enum class Kind { None, Index, Ip, Mac, IdModel, Host, Via };
  Kind kind = Kind::None;
  int index = 0;
  std::string ip;           // canonical dotted text (Ip)
  unsigned char mac[6] = {};
  int id = 0;               // IdModel
  int model = 0;
  std::string host;         // Host, Via
  int configPort = 0;       // Via
  int dataPort = 0;         // Via: 0 keeps the setup record's port
  int cpPort = 30704;       // Via
  std::string describe() const;  // "unit 0", "IP address 127.0.0.10", ...
};

struct Globals {
  bool json = false;
  bool help = false;
  bool originalMessages = false;  // --original-messages
  int timeoutMs = -1;  // -1: the library's own (1000 ms)
  int logMask = -1;    // -1: no trace log
  int waitMs = 1000;   // quiet time that ends a search
  Selector unit;
};

// An option a command takes besides the global ones.
struct CommandOption {
  const char* name;       // "--interval"
  const char* valueName;  // "MS", or nullptr for a flag
};

// The command's part of the command line.
class Args {
 public:
  std::string command;

  bool has(const std::string& option) const { return options_.count(option) != 0; }
  const std::string& value(const std::string& option) const { return options_.at(option); }
  bool more() const { return next_ < words_.size(); }
  const std::string& peek() const;  // empty when there is no word left
  // The next word; a usage error naming `what` when there is none.
  std::string next(const char* what);
  // A usage error when words are left over.
  void done() const;

  void addWord(const std::string& w) { words_.push_back(w); }
  void addOption(const std::string& o, const std::string& v) { options_[o] = v; }

 private:
  std::vector<std::string> words_;
  std::size_t next_ = 0;
  std::map<std::string, std::string> options_;
};

// Looks the command's options up by command word (nullptr: none).
using OptionLookup = const std::vector<CommandOption>* (*)(const std::string& command);

// Splits argv into globals and the command's arguments and checks every
// global value. Throws UsageError.
void scanCommandLine(int argc, char** argv, OptionLookup lookup, Globals* globals, Args* args);

// Number parsing for command words and option values: decimal, 0x hex or 0b
// binary, within lo..hi. Throws UsageError naming `what`.
long long parseNumber(const std::string& text, const char* what, long long lo, long long hi);
// "on"/"1" and "off"/"0".
bool parseOnOff(const std::string& text, const char* what);
// Four dotted decimal octets; canonical text into *canonical when given.
bool parseIpv4(const std::string& text, unsigned char out[4], std::string* canonical = nullptr);
// Six (or, with allowTail, two) hex bytes separated by ':' or '-'.
int parseMac(const std::string& text, unsigned char* out, bool allowTail);

}  // namespace qcli
