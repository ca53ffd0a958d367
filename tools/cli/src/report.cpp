/*
 * Prints a command's result in one of two forms. Text goes through line(), which pairs() and
 * table() also use, so its json_ test silences all three under --json; the document built in doc_
 * then comes out in finish(). The free functions format single values and touch no report.
 */
#include "report.h"

#include <cstdio>

#include "text.h"

namespace qcli {

void Report::line(const std::string& text) {
  if (!json_) writeText(stdout, text + "\n");
}

void Report::pairs(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& r : rows) width = r.first.size() > width ? r.first.size() : width;
  for (const auto& r : rows) {
    line(r.first + std::string(width + 2 - r.first.size(), ' ') + r.second);
  }
}

// Rows may differ in length, as widths grows with the longest one. The last cell of a row gets no
// padding, so lines have no added trailing spaces.
void Report::table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& r : rows) {
    for (std::size_t c = 0; c < r.size(); ++c) {
      if (widths.size() <= c) widths.push_back(0);
      if (r[c].size() > widths[c]) widths[c] = r[c].size();
    }
  }
  for (const auto& r : rows) {
    std::string text;
    for (std::size_t c = 0; c < r.size(); ++c) {
      text += r[c];
      if (c + 1 < r.size()) text += std::string(widths[c] + 2 - r[c].size(), ' ');
    }
    line(text);
  }
}

void Report::finish() {
  // Invalid UTF-8 in a text is replaced rather than refused.
  if (json_) writeText(stdout, doc_.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
}

// Only the low 8 bits show: -1 prints as 0xff.
std::string hexByte(int v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%02x", static_cast<unsigned>(v) & 0xFFu);
  return text;
}

std::string bitList(int bits, int channels) {
  std::string text;
  for (int k = 0; k < channels; ++k) {
    if (k) text += ' ';
    text += std::to_string(k) + "=" + ((bits >> k) & 1 ? "1" : "0");
  }
  return text;
}

Json bitArray(int bits, int channels) {
  Json a = Json::array();
  for (int k = 0; k < channels; ++k) a.push_back((bits >> k) & 1);
  return a;
}

// The last digit is dropped: 614 gives 614 / 100 = 6 and 614 / 10 % 10 = 1, so "6.1".
std::string firmwareText(int version) {
  return std::to_string(version / 100) + "." + std::to_string(version / 10 % 10);
}

std::string macText(const unsigned char mac[6]) {
  char text[24];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
                mac[3], mac[4], mac[5]);
  return text;
}

}  // namespace qcli
