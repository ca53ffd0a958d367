// The HTTP API's routes on the server's router: what each one reads from
// the image or sends through the commands port. Handlers that wait for a
// unit defer their answer; the command's completion sends it, so no handler
// blocks the server's loop.
//
//   Api api{image, commands, counters, texts, hub, history, config};
//   addUnitRoutes(router, api);      // api_units.cpp
//   addGatewayRoutes(router, api);   // api_gateway.cpp
//   addHistoryRoutes(router, api);   // api_history.cpp: events, counts, audit
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

#include "http/documents.h"
#include "http/event_hub.h"
#include "http/http_config.h"
#include "http/router.h"
#include "http/server.h"
#include "image/image.h"
#include "port/commands.h"
#include "port/counters.h"
#include "port/history.h"

namespace gw::http {

struct Api {
  Image& image;
  Commands& commands;
  Counters& counters;
  UnitTexts& texts;
  EventHub& hub;
  History& history;
  HttpConfig config;
  // [scan] values the waits follow; a reload changes them in place.
  std::atomic<int> timeoutMs{1000};
  std::atomic<int> searchWaitMs{500};

  // How long a command's answer may take before 504.
  std::chrono::milliseconds commandWait() const {
    return std::chrono::milliseconds(timeoutMs.load() * 6 + 5000);
  }
  std::chrono::milliseconds searchWait() const {
    return std::chrono::milliseconds(searchWaitMs.load() * 4 + 30000);
  }
  // 401 unless the request carries the token (made before its body is read).
  std::optional<Response> tokenCheck(const Request& req) const;
  // Who asks, for the commands port.
  static Origin origin(const Exchange& ex) { return Origin{"http", ex.peer(), ""}; }
};

void addUnitRoutes(Router& router, Api& api);
void addGatewayRoutes(Router& router, Api& api);
void addHistoryRoutes(Router& router, Api& api);  // api_history.cpp
// The history store's health as a JSON object, for the unit list.
std::string historyHealthJson(const History& history);

}  // namespace gw::http
