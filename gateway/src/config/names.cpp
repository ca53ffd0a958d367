// Small text rules of the configuration: unit names, IPv4 addresses, MAC
// addresses, allow entries, the host name.
#include <unistd.h>

#include <cctype>
#include <cstdio>

#include "config/config.h"

namespace gw {

const char* wayName(UnitWay w) {
  switch (w) {
    case UnitWay::Ip: return "ip";
    case UnitWay::Mac: return "mac";
    case UnitWay::Host: return "host";
    case UnitWay::Via: return "via";
    case UnitWay::IdModel: return "id/model";
  }
  return "?";
}

bool validUnitName(const std::string& text) {
  if (text.empty() || text.size() > 64) return false;
  for (unsigned char c : text) {
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

bool parseIpv4(const std::string& text, std::uint32_t* out) {
  std::uint32_t value = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    int octet = 0;
    int digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      octet = octet * 10 + (text[i] - '0');
      if (++digits > 3 || octet > 255) return false;
      ++i;
    }
    value = value << 8 | static_cast<std::uint32_t>(octet);
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  if (i != text.size()) return false;
  *out = value;
  return true;
}

bool parseMac(const std::string& text, std::uint8_t out[6]) {
  std::string hex;
  for (char c : text) {
    if (c == ':' || c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    hex += c;
  }
  if (hex.size() != 12) return false;
  // Separators, when used, must stand between every pair.
  if (hex.size() != text.size() && text.size() != 17) return false;
  for (int i = 0; i < 6; ++i) {
    out[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(static_cast<std::size_t>(i) * 2, 2),
                                                 nullptr, 16));
  }
  return true;
}

bool AllowEntry::matches(std::uint32_t address) const {
  if (prefix <= 0) return true;
  std::uint32_t mask = prefix >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix)) - 1u);
  return (address & mask) == (network & mask);
}

bool ModbusConfig::allows(std::uint32_t address) const {
  if (allow.empty()) return true;
  for (const AllowEntry& e : allow) {
    if (e.matches(address)) return true;
  }
  return false;
}

std::string hostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

std::string UnitConfig::key() const {
  char macText[18];
  std::snprintf(macText, sizeof macText, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
                mac[3], mac[4], mac[5]);
  std::string k = wayName(way);
  k += '|';
  k += way == UnitWay::Mac ? std::string(macText) : address;
  if (way == UnitWay::Via) {
    k += '|' + std::to_string(configPort) + '|' + std::to_string(dataPort) + '|' +
         std::to_string(cpPort);
  }
  k += "|id=" + (id ? std::to_string(*id) : std::string("-"));
  k += "|model=" + (model ? std::to_string(*model) : std::string("-"));
  return k;
}

int UnitConfig::lineOf(const std::string& key) const {
  auto it = keyLines.find(key);
  return it != keyLines.end() ? it->second : line;
}

bool UnitConfig::operator==(const UnitConfig& o) const {
  return key() == o.key() && name == o.name && modbusUnit == o.modbusUnit;
}

bool ScanConfig::operator==(const ScanConfig& o) const {
  return periodMs == o.periodMs && threads == o.threads && timeoutMs == o.timeoutMs &&
         backoffFirstMs == o.backoffFirstMs && backoffMaxMs == o.backoffMaxMs &&
         discover == o.discover && searchWaitMs == o.searchWaitMs &&
         failuresOffline == o.failuresOffline;
}

bool ModbusConfig::operator==(const ModbusConfig& o) const {
  return enabled == o.enabled && listen == o.listen && port == o.port && allow == o.allow &&
         maxClients == o.maxClients && idleTimeoutS == o.idleTimeoutS;
}

bool MqttConfig::operator==(const MqttConfig& o) const {
  return enabled == o.enabled && host == o.host && port == o.port && clientId == o.clientId &&
         username == o.username && password == o.password && passwordFile == o.passwordFile &&
         tlsCaFile == o.tlsCaFile && tlsCertFile == o.tlsCertFile && tlsKeyFile == o.tlsKeyFile &&
         tlsVerify == o.tlsVerify && keepalive == o.keepalive && prefix == o.prefix &&
         qosState == o.qosState && qosCommand == o.qosCommand && heartbeat == o.heartbeat &&
         discovery == o.discovery && discoveryPrefix == o.discoveryPrefix &&
         protocol == o.protocol && queueSize == o.queueSize &&
         reconnectFirstMs == o.reconnectFirstMs && reconnectMaxMs == o.reconnectMaxMs;
}

bool HttpConfig::operator==(const HttpConfig& o) const {
  return enabled == o.enabled && listen == o.listen && port == o.port && token == o.token &&
         tokenFile == o.tokenFile && tlsCertFile == o.tlsCertFile && tlsKeyFile == o.tlsKeyFile &&
         allowBroadcast == o.allowBroadcast && maxEventStreams == o.maxEventStreams &&
         requestTimeoutS == o.requestTimeoutS &&
         maxConnectionsPerClient == o.maxConnectionsPerClient;
}

std::string ConfigError::text() const {
  std::string t = file.empty() ? std::string("configuration") : file;
  if (line > 0) t += ":" + std::to_string(line);
  t += ": ";
  if (!key.empty()) t += key + ": ";
  t += message;
  return t;
}

}  // namespace gw
