// The log's file (log::toFile): the log's own part, called with the log's
// lock held.
#pragma once

#include <string>

namespace gw::log {

// Writes the line to the file when one is set; false when none is (or the
// write failed: the caller writes it to standard error).
bool writeToFile(const std::string& line);

}  // namespace gw::log
