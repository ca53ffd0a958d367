#include "mqtt/mqtt_config.h"

#include <string>

#include "os/system.h"

namespace gw {
namespace {

void readMqtt(Reader& r, MqttConfig& m) {
  m.enabled = true;
  r.boolean("enabled", &m.enabled);
  r.string("host", &m.host);
  r.integer("port", &m.port, 1, 65535);
  r.string("client_id", &m.clientId);
  if (m.clientId.size() > 128) r.error("client_id", "longer than 128 characters");
  r.string("username", &m.username);
  bool pw = r.string("password", &m.password, true);
  if (r.string("password_file", &m.passwordFile)) {
    if (pw) {
      r.error("password_file", "give password or password_file, not both");
    } else {
      readSecretFile(r, "password_file", m.passwordFile, &m.password);
    }
  }
  bool tls = r.boolean("tls", &m.tls);
  bool ca = r.string("tls_ca_file", &m.tlsCaFile);
  bool cert = r.string("tls_cert_file", &m.tlsCertFile);
  bool key = r.string("tls_key_file", &m.tlsKeyFile);
  if (cert != key) {
    r.error(cert ? "tls_cert_file" : "tls_key_file",
            "tls_cert_file and tls_key_file go together");
  }
  if (tls && !m.tls && (ca || cert)) {
    r.error("tls", "false, but tls_ca_file or tls_cert_file is given");
  }
  r.boolean("tls_verify", &m.tlsVerify);
  r.integer("keepalive", &m.keepalive, 5, 3600);
  if (r.string("prefix", &m.prefix)) {
    if (m.prefix.find_first_of("#+") != std::string::npos || m.prefix.back() == '/') {
      r.error("prefix", "must not contain '#' or '+' nor end with '/'");
    }
  }
  r.integer("qos_state", &m.qosState, 0, 2);
  r.integer("qos_command", &m.qosCommand, 0, 2);
  r.integer("heartbeat", &m.heartbeat, 1, 86400);
  r.boolean("discovery", &m.discovery);
  if (r.string("discovery_prefix", &m.discoveryPrefix)) {
    if (m.discoveryPrefix.find_first_of("#+") != std::string::npos) {
      r.error("discovery_prefix", "must not contain '#' or '+'");
    }
  }
  std::string protocol;
  if (r.string("protocol", &protocol)) {
    if (protocol == "3.1.1") {
      m.protocol = 4;
    } else if (protocol == "5") {
      m.protocol = 5;
    } else {
      r.error("protocol", "must be \"3.1.1\" or \"5\" (got \"" + protocol + "\")");
    }
  }
  r.integer("queue_size", &m.queueSize, 16, 1000000);
  r.integer("reconnect_first_ms", &m.reconnectFirstMs, 10, 3600000);
  r.integer("reconnect_max_ms", &m.reconnectMaxMs, m.reconnectFirstMs, 3600000);
  if (m.enabled && m.host.empty()) r.errorAtTable("host is required when MQTT is enabled");
  r.finish();
}

}  // namespace

Table mqtt::table(MqttConfig& m) {
  return {"mqtt", false, [&m](Reader& r) { readMqtt(r, m); }};
}

void mqtt::applyDefaults(MqttConfig& m) {
  std::string host = os::hostName();
  if (m.clientId.empty()) m.clientId = "quorvex-" + host;
  if (m.prefix.empty()) m.prefix = "quorvex/" + host;
}

bool MqttConfig::operator==(const MqttConfig& o) const {
  return enabled == o.enabled && host == o.host && port == o.port && clientId == o.clientId &&
         username == o.username && password == o.password && passwordFile == o.passwordFile &&
         tls == o.tls && tlsCaFile == o.tlsCaFile && tlsCertFile == o.tlsCertFile &&
         tlsKeyFile == o.tlsKeyFile && tlsVerify == o.tlsVerify && keepalive == o.keepalive &&
         prefix == o.prefix &&
         qosState == o.qosState && qosCommand == o.qosCommand && heartbeat == o.heartbeat &&
         discovery == o.discovery && discoveryPrefix == o.discoveryPrefix &&
         protocol == o.protocol && queueSize == o.queueSize &&
         reconnectFirstMs == o.reconnectFirstMs && reconnectMaxMs == o.reconnectMaxMs;
}

}  // namespace gw
