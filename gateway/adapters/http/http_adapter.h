// The HTTP side of the gateway: a JSON API over the live image, Server-Sent
// Events of every change, Prometheus metrics and the dashboard, served by the
// gateway's own HTTP/1.1 server (http/server.h: one event-loop thread for
// every connection). Reads come from the image; every change goes to the
// unit's queue through the commands port (submit, search, setIp), whose completion
// sends the answer, so a client never drives the library, the scan never
// waits for a client, and no client waits for another.
//
//   [http]
//   listen = "127.0.0.1"   port = 8080   token_file = "/etc/quorvex/token"
//   request_timeout_s = 30   max_connections_per_client = 64
//
// Routes (docs/gateway/http.md has the table): GET / (dashboard), GET /api/units,
// GET /api/units/{unit}, PUT .../outputs/{ch}, PUT .../outputs,
// GET/PUT .../parameters, GET/PUT .../serial, PUT .../ip, POST .../reset,
// POST .../firmware, GET /api/jobs, GET /api/jobs/{id}, POST /api/search,
// GET /api/events, GET /metrics. Every request that changes something needs
// "Authorization: Bearer <token>".
#pragma once

#include <memory>

#include "config/config.h"
#include "http/http_config.h"
#include "image/image.h"
#include "port/adapter.h"
#include "port/counters.h"
#include "port/history.h"

namespace gw::http {

// Largest request bodies: Intel HEX uploads, and everything else (JSON).
inline constexpr std::size_t kMaxFirmwareBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxJsonBytes = 64 * 1024;

// The adapter for the registry (null when [http] is off).
std::unique_ptr<Adapter> makeHttp(Services& services, const CoreConfig& core,
                                  const HttpConfig& config);

// The Prometheus text of the gateway's figures (GET /metrics).
std::string metricsText(Image& image, Counters& counters, const History& history,
                        int eventStreams);

}  // namespace gw::http
