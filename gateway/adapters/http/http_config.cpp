#include "http/http_config.h"

#include <string>

namespace gw {
namespace {

void readHttp(Reader& r, HttpConfig& h) {
  h.enabled = true;
  r.boolean("enabled", &h.enabled);
  std::string text;
  if (r.string("listen", &text)) {
    std::uint32_t a;
    if (!parseIpv4(text, &a)) r.error("listen", "not an IPv4 address: \"" + text + "\"");
    h.listen = text;
  }
  r.integer("port", &h.port, 1, 65535);
  bool token = r.string("token", &h.token);
  if (r.string("token_file", &h.tokenFile)) {
    if (token) {
      r.error("token_file", "give token or token_file, not both");
    } else {
      readSecretFile(r, "token_file", h.tokenFile, &h.token);
    }
  }
  bool cert = r.string("tls_cert_file", &h.tlsCertFile);
  bool key = r.string("tls_key_file", &h.tlsKeyFile);
  if (cert != key) {
    r.error(cert ? "tls_cert_file" : "tls_key_file",
            "tls_cert_file and tls_key_file go together");
  }
  r.boolean("allow_broadcast", &h.allowBroadcast);
  r.integer("max_event_streams", &h.maxEventStreams, 1, 1024);
  r.integer("request_timeout_s", &h.requestTimeoutS, 1, 3600);
  r.integer("max_connections_per_client", &h.maxConnectionsPerClient, 1, 4096);
  r.finish();
}

}  // namespace

Table http::table(HttpConfig& h) {
  return {"http", false, [&h](Reader& r) { readHttp(r, h); }};
}

bool HttpConfig::operator==(const HttpConfig& o) const {
  return enabled == o.enabled && listen == o.listen && port == o.port && token == o.token &&
         tokenFile == o.tokenFile && tlsCertFile == o.tlsCertFile && tlsKeyFile == o.tlsKeyFile &&
         allowBroadcast == o.allowBroadcast && maxEventStreams == o.maxEventStreams &&
         requestTimeoutS == o.requestTimeoutS &&
         maxConnectionsPerClient == o.maxConnectionsPerClient;
}

}  // namespace gw
