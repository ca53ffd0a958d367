// What a command prints: text lines as they come, or with --json one JSON
// document at the end.
#pragma once

#include <string>
#include <vector>

#include "json.h"

namespace qcli {

class Report {
 public:
  explicit Report(bool json) : json_(json), doc_(Json::object()) {}

  bool json() const { return json_; }
  // A text line, printed at once (nothing with --json).
  void line(const std::string& text);
  // "name   value" lines with the names aligned (nothing with --json).
  void pairs(const std::vector<std::pair<std::string, std::string>>& rows);
  // A table whose first row is the heading (nothing with --json).
  void table(const std::vector<std::vector<std::string>>& rows);
  // The JSON document; printed by finish().
  Json& doc() { return doc_; }
  void finish();

 private:
  bool json_;
  Json doc_;
};

// Formatting helpers shared by the commands.
std::string hexByte(int v);                    // "0x05"
std::string bitList(int bits, int channels);   // "0=1 1=0 2=1"
Json bitArray(int bits, int channels);         // [1, 0, 1]
std::string firmwareText(int version);         // 610 -> "6.1"
std::string macText(const unsigned char mac[6]);

}  // namespace qcli
