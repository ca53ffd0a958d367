// How a unit's identity is written wherever it is shown: its MAC address
// (the log, the JSON documents, search results, the configuration's unit
// keys) and its firmware version.
#pragma once

#include <cstdint>
#include <string>

namespace gw {

std::string macText(const std::uint8_t mac[6]);  // "02:51:56:00:00:50"
std::string macHex(const std::uint8_t mac[6]);   // "025156000050"
// The library's firmware version number (major * 100 + minor * 10): "6.1".
std::string firmwareText(int version);

}  // namespace gw
