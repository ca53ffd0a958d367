// The MQTT side's table, [mqtt], and what it is read into.
#pragma once

#include <string>

#include "config/reader.h"

namespace gw {

// ---- [mqtt] ---------------------------------------------------------------
struct MqttConfig {
  bool enabled = false;          // enabled; default: true when [mqtt] is present
  std::string host;              // host (required when enabled)
  int port = 1883;               // port, 1..65535
  std::string clientId;          // client_id; default "quorvex-<hostname>"
  std::string username;          // username
  std::string password;          // password, or read from password_file
  std::string passwordFile;      // password_file
  bool tls = false;              // tls: TLS also without the files below (usesTls)
  std::string tlsCaFile;         // tls_ca_file; none: the system's roots (os/cert_store.h)
  std::string tlsCertFile;       // tls_cert_file (needs tls_key_file)
  std::string tlsKeyFile;        // tls_key_file
  bool tlsVerify = true;         // tls_verify
  int keepalive = 60;            // keepalive, 5..3600 seconds
  std::string prefix;            // prefix; default "quorvex/<hostname>"
  int qosState = 1;              // qos_state, 0..2
  int qosCommand = 1;            // qos_command, 0..2
  int heartbeat = 60;            // heartbeat, 1..86400 seconds
  bool discovery = true;         // discovery (Home Assistant)
  std::string discoveryPrefix = "homeassistant";  // discovery_prefix
  int protocol = 4;              // protocol: "3.1.1" (4) or "5" (5)
  int queueSize = 1000;          // queue_size, 16..1000000: messages held while the broker is slow
  int reconnectFirstMs = 500;    // reconnect_first_ms, 10..3600000: first wait after a failure
  int reconnectMaxMs = 30000;    // reconnect_max_ms, reconnect_first_ms..3600000
  // TLS is on when asked for, or when a CA or a client certificate is given.
  bool usesTls() const { return tls || !tlsCaFile.empty() || !tlsCertFile.empty(); }
  bool operator==(const MqttConfig& o) const;
  bool operator!=(const MqttConfig& o) const { return !(*this == o); }
};

namespace mqtt {

// The [mqtt] table, read into m (password_file beside the file being read).
Table table(MqttConfig& m);
// The defaults that depend on the machine: client_id "quorvex-<hostname>"
// and prefix "quorvex/<hostname>" where they are not given.
void applyDefaults(MqttConfig& m);

}  // namespace mqtt
}  // namespace gw
