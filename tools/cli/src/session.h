// One run of the tool against the library: start and end, the trace log
// mask, search, finding and connecting the unit the command line names, and
// turning the library's last error into the tool's error line.
#pragma once

#include <string>

#include "args.h"

namespace qcli {

// What a command needs of its unit.
enum class Need {
  None,       // no unit (search, set-ip, demo)
  Found,      // a slot of the table: module settings, information
  Connected,  // the serial tunnel open: the unit's microcontroller
};

class Session {
 public:
  explicit Session(const Globals& g) : globals_(g) {}
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // QuorvexInit, then the trace log mask when --log was given.
  void start();
  const Globals& globals() const { return globals_; }

  // QuorvexSearch with --wait; the number of units. Fails on -1 and, unless
  // allowEmpty, when nothing was found.
  int search(bool allowEmpty);
  // Finds (and for Need::Connected connects) the unit of the command line.
  void resolve(Need need);
  int slot() const { return slot_; }

  // Throws Failure with the library's last error when ok is 0 (or, for the
  // exports that return an index, negative).
  void check(int ok, const char* exportName) const;
  [[noreturn]] void fail(const char* exportName) const;

 private:
  int findSlot(int count);  // -1 when no slot matches the selector
  void identifyUnknown(int count);

  Globals globals_;
  bool started_ = false;
  int slot_ = -1;
};

// "error N: text" for the library's current last error, as UTF-8: the
// English text of a library code, followed by the library's own text in
// parentheses when asked for (or the other way round in a Japanese locale);
// the system's text for a socket error.
std::string lastErrorText();
void setMessageStyle(bool showOriginal, bool japaneseFirst);
// The same for a given code and the library's text of it, as UTF-8.
std::string errorText(int code, const std::string& original);

}  // namespace qcli
