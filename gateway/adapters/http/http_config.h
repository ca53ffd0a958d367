// The HTTP side's table, [http], and what it is read into.
#pragma once

#include <string>

#include "config/reader.h"

namespace gw {

// ---- [http] ---------------------------------------------------------------
struct HttpConfig {
  bool enabled = false;          // enabled; default: true when [http] is present
  std::string listen = "127.0.0.1";  // listen
  int port = 8080;               // port, 1..65535
  std::string token;             // token, or read from token_file
  std::string tokenFile;         // token_file
  std::string tlsCertFile;       // tls_cert_file (with tls_key_file)
  std::string tlsKeyFile;        // tls_key_file
  bool allowBroadcast = true;    // allow_broadcast: POST /api/search and PUT .../ip (they broadcast)
  int maxEventStreams = 128;     // max_event_streams, 1..1024: pages connected to /api/events
  int requestTimeoutS = 30;      // request_timeout_s, 1..3600: a request's head and body together
  int maxConnectionsPerClient = 64;  // max_connections_per_client, 1..4096: from one address
  bool operator==(const HttpConfig& o) const;
  bool operator!=(const HttpConfig& o) const { return !(*this == o); }
};

namespace http {

// The [http] table, read into h (token_file beside the file being read).
Table table(HttpConfig& h);

}  // namespace http
}  // namespace gw
