#include "main/gateway.h"

#include <cstdio>
#include <cstdlib>

#include "log/log.h"
#include "os/os.h"

namespace gw {

Gateway::Gateway(std::vector<AdapterEntry> registry)
    : registry_(std::move(registry)), engine_(image_), services_{image_, engine_} {}

Gateway::~Gateway() {
  if (started_) stop();
}

bool Gateway::start(const Config& config, std::string* error) {
  config_ = config;
  log::Level level;
  if (log::parseLevel(config.log.level, &level)) log::setLevel(level);
  if (!engine_.start(config, error)) return false;
  started_ = true;
  for (const AdapterEntry& e : registry_) {
    std::unique_ptr<Adapter> a = e.make(services_, config);
    if (!a) continue;
    std::string why;
    if (!a->start(&why)) {
      if (error) *error = std::string(e.name) + ": " + why;
      stop();
      return false;
    }
    running_.push_back({&e, std::move(a)});
  }
  return true;
}

void Gateway::apply(const Config& config) {
  config_ = config;
  log::Level level;
  if (log::parseLevel(config.log.level, &level)) log::setLevel(level);
  engine_.apply(config);
  std::vector<Running> next;
  for (const AdapterEntry& e : registry_) {
    Running* current = nullptr;
    for (Running& r : running_) {
      if (r.entry == &e) current = &r;
    }
    if (current && current->adapter->reload(config)) {
      next.push_back(std::move(*current));
      continue;
    }
    if (current) {
      log::info(nullptr, "%s: restarting with the new configuration", e.name);
      current->adapter->stop();
      current->adapter.reset();
    }
    std::unique_ptr<Adapter> a = e.make(services_, config);
    if (!a) continue;
    std::string why;
    if (!a->start(&why)) {
      log::error(nullptr, "%s: cannot start with the new configuration: %s", e.name, why.c_str());
      continue;
    }
    next.push_back({&e, std::move(a)});
  }
  running_ = std::move(next);
}

bool Gateway::reloadFromFile() {
  if (config_.file.empty()) {
    log::info(nullptr, "reload: no configuration file (demo); nothing to read");
    return false;
  }
  log::info(nullptr, "reload: reading %s", config_.file.c_str());
  ConfigResult r = loadConfig(config_.file);
  if (!r.ok()) {
    for (const ConfigError& e : r.errors) log::error(nullptr, "%s", e.text().c_str());
    log::error(nullptr, "reload: the file has errors; the gateway keeps its configuration");
    return false;
  }
  apply(r.config);
  return true;
}

bool Gateway::stop(int graceMs) {
  if (!started_) return true;
  started_ = false;
  for (auto it = running_.rbegin(); it != running_.rend(); ++it) it->adapter->stop();
  running_.clear();
  return engine_.stop(graceMs);
}

int Gateway::run() {
  for (;;) {
    os::Request r = os::waitRequest(1000);
    if (r == os::Request::Stop) break;
    if (r == os::Request::Reload) reloadFromFile();
  }
  log::info(nullptr, "stopping");
  if (!stop()) {
    // A thread is still inside a library call: leave without waiting for it.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace gw
