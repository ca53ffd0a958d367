// TLS to the broker without tls_ca_file: an OpenSSL client context that
// verifies the broker against the system's roots (os/cert_store.h: OpenSSL's
// default paths on Linux, the Windows certificate store on Windows) and
// against the configured host (its name, or its address when it is one),
// with the client certificate when one is given. libmosquitto takes the
// context as it is (MOSQ_OPT_SSL_CTX without its defaults, which want a CA
// file); verification failures are kept for the log, since libmosquitto
// reports only that the handshake failed.
//
//   auto trust = mqtt::SystemTrust::make(cfg, &error);   // per connection attempt
//   mosquitto_int_option(m, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
//   mosquitto_void_option(m, MOSQ_OPT_SSL_CTX, trust->context());
//   ... a failed handshake: trust->refusal()
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

#include "mqtt/mqtt_config.h"

namespace gw::mqtt {

class SystemTrust {
 public:
  // Null with *error when the roots or the client certificate cannot be used.
  static std::unique_ptr<SystemTrust> make(const MqttConfig& cfg, std::string* error);
  ~SystemTrust();
  SystemTrust(const SystemTrust&) = delete;
  SystemTrust& operator=(const SystemTrust&) = delete;

  // Lives as long as this (libmosquitto holds a reference of its own).
  SSL_CTX* context() const { return ctx_; }
  // What the broker is verified against, for the log ("" with tls_verify false).
  const std::string& roots() const { return roots_; }
  // Why verification refused the broker's certificate in the last
  // handshake ("unable to get local issuer certificate (/CN=broker)"), ""
  // when it did not.
  const std::string& refusal() const { return refusal_; }

 private:
  SystemTrust() = default;
  static int onVerify(int ok, X509_STORE_CTX* store);
  SSL_CTX* ctx_ = nullptr;
  std::string roots_;
  std::string refusal_;
};

}  // namespace gw::mqtt
