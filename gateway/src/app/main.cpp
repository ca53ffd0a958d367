// quorvex-gateway: keeps every configured unit watched and serves it to
// plant software.
//
//   quorvex-gateway --config FILE [--check-config] [--log-level LEVEL]
//   quorvex-gateway --reload --config FILE
//   quorvex-gateway --demo [--demo-units N] [--log-level LEVEL]
//   quorvex-gateway history [--config FILE | --file DB] COMMAND ...  (the history file offline)
//
// Exit status: 0 after a stop by SIGTERM/SIGINT or Ctrl-C (or a valid
// --check-config, or a reload asked), 1 when it cannot start (or no gateway
// of that configuration runs), 2 for a bad command line or configuration.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/adapters.h"
#include "app/config.h"
#include "app/gateway.h"
#include "demo/demo.h"
#include "history/cli.h"
#include "log/log.h"
#include "os/allocator.h"
#include "os/os.h"
#include "os/service.h"
#include "os/system.h"

namespace {

const char kUsage[] =
    "usage: quorvex-gateway --config FILE [--check-config] [--log-level LEVEL]\n"
    "       quorvex-gateway --reload --config FILE\n"
    "       quorvex-gateway --demo [--demo-units N] [--log-level LEVEL]\n"
    "       quorvex-gateway history [--config FILE | --file DB] COMMAND ...\n"
    "       quorvex-gateway --install-service --config FILE [--service-name NAME]  (Windows)\n"
    "       quorvex-gateway --uninstall-service [--service-name NAME]              (Windows)\n"
    "\n"
    "Keeps every unit of the configuration connected, reads them continuously into a\n"
    "live image and serves it over Modbus TCP (and the other configured sides).\n"
    "\n"
    "  --config FILE     the configuration (TOML); docs/gateway/configuration.md has every key\n"
    "  --check-config    validate the configuration and exit (0: valid, 2: errors)\n"
    "  --reload          ask the running gateway started with --config FILE (the same\n"
    "                    file, however named) to read its configuration again\n"
    "  --demo            run on simulated units inside this process, reached by their\n"
    "                    loopback addresses (no search); Modbus on 127.0.0.1:1502,\n"
    "                    the dashboard and HTTP API on http://127.0.0.1:8080/\n"
    "  --demo-units N    how many simulated units (1..32, default 4)\n"
    "  --log-level L     error, warn, info (default) or debug; overrides [log] level\n"
    "  --version         print the version and exit\n"
    "  history ...       print or export the history file without a running gateway\n"
    "                    (quorvex-gateway history --help)\n"
    "  --install-service register the Windows service (default name quorvex-gateway) that\n"
    "                    runs this program with --service --config FILE, started with the\n"
    "                    system; its log goes to [log] file, by default\n"
    "                    %ProgramData%\\Quorvex\\quorvex-gateway.log\n"
    "  --uninstall-service  stop and remove it\n"
    "\n"
    "Stop: SIGTERM/SIGINT (Windows: Ctrl-C or closing the console); the sweep in progress\n"
    "finishes, every unit is closed. Reload: SIGHUP or --reload reads the configuration\n"
    "again and applies the difference.\n";

int usageError(const std::string& message) {
  std::fprintf(stderr, "quorvex-gateway: %s\n\n%s", message.c_str(), kUsage);
  return 2;
}

// quorvex-gateway history ...: the file is the configuration's [history]
// path (--config FILE) unless --file names one.
int historyCommand(int argc, char** argv) {
  std::vector<std::string> args(argv + 2, argv + argc);
  std::string path;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--config") continue;
    gw::ConfigResult r = gw::loadConfig(args[i + 1]);
    if (!r.ok()) {
      for (const gw::ConfigError& e : r.errors) std::fprintf(stderr, "%s\n", e.text().c_str());
      return 2;
    }
    path = r.config.history.path;
    args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
    break;
  }
  return gw::history::cli(args, path, stdout, stderr);
}

// The demo's configuration: its units, and every side on this machine's
// loopback; errors when the units' configuration does not pass the checks.
gw::ConfigResult demoConfig(const gw::Demo& sim, const char* token,
                            const std::filesystem::path& historyDir) {
  gw::ConfigResult r;
  gw::Config& c = r.config;
  static_cast<gw::CoreConfig&>(c) = sim.config();
  c.modbus.enabled = true;
  c.modbus.listen = "127.0.0.1";
  c.modbus.port = 1502;
  // A broker on this machine's standard port gets the units' topics; without
  // one the MQTT side keeps retrying quietly. No discovery documents: a
  // demo should not leave devices in someone's Home Assistant.
  c.mqtt.enabled = true;
  c.mqtt.host = "127.0.0.1";
  c.mqtt.port = 1883;
  c.mqtt.prefix = "quorvex/demo";
  c.mqtt.clientId = "quorvex-demo-" + gw::os::hostName();
  c.mqtt.discovery = false;
  c.mqtt.heartbeat = 30;
  // The demo's units are not found by a search, so the HTTP side does not
  // broadcast.
  c.http.enabled = true;
  c.http.listen = "127.0.0.1";
  c.http.port = 8080;
  c.http.token = token;
  c.http.allowBroadcast = false;
  // The history in a directory of the run's own, removed when it ends.
  c.history.enabled = true;
  c.history.path = (historyDir / "history.db").string();
  r.errors = gw::validateConfig(c);
  return r;
}

// A directory of this run's own under the system's temporary directory,
// removed with what it holds when the guard goes.
struct RunDir {
  std::filesystem::path path;
  ~RunDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

std::filesystem::path makeRunDir() {
  std::random_device rd;
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  for (int attempt = 0; attempt < 8; ++attempt) {
    char name[40];
    std::snprintf(name, sizeof name, "quorvex-demo-%08x", rd());
    std::filesystem::path dir = base / name;
    if (std::filesystem::create_directory(dir, ec)) return dir;
  }
  return {};
}

struct Options {
  std::string configFile;
  std::string levelText;
  std::string serviceName = "quorvex-gateway";
  bool check = false;
  bool reload = false;
  bool demo = false;
  bool service = false;
  bool install = false;
  bool uninstall = false;
  int demoUnits = 4;
};

// The options without a value.
constexpr struct {
  const char* name;
  bool Options::*set;
} kFlags[] = {
    {"--check-config", &Options::check},
    {"--reload", &Options::reload},
    {"--demo", &Options::demo},
    {"--install-service", &Options::install},
    {"--uninstall-service", &Options::uninstall},
    {"--service", &Options::service},
};

// Says why the gateway does not run: standard error (after the program's
// name, when named), or in a service the log (its file) and the event log.
void startError(const std::string& text, bool named = true) {
  if (gw::os::inService()) {
    gw::log::error(nullptr, "%s", text.c_str());
  } else {
    std::fprintf(stderr, named ? "quorvex-gateway: %s\n" : "%s\n", text.c_str());
  }
}

// The configuration's errors, a line each, and their count.
void configErrors(const gw::ConfigResult& r) {
  for (const gw::ConfigError& e : r.errors) startError(e.text(), false);
  startError(std::to_string(r.errors.size()) + " error" + (r.errors.size() == 1 ? "" : "s") +
             " in the configuration; nothing started");
}

// The log into `path`, rotated as [log] file_max_mb and file_keep say.
bool logToFile(const std::string& path, const gw::LogConfig& c, std::string* why) {
  return gw::log::toFile(path, static_cast<long long>(c.fileMaxMb) << 20, c.fileKeep, why);
}

// The gateway itself: the configuration (or the demo's), the log, the
// handlers, the run until a stop. Its exit status.
int runGateway(const Options& o) {
  std::string why;
  if (gw::os::inService()) {
    // Until the configuration says otherwise, the service logs to its
    // default file; errors also go to the event log.
    gw::log::alsoErrorsTo([](const std::string& line) {
      gw::os::eventLog(gw::os::Event::Error, line);
    });
    if (!logToFile(gw::os::defaultServiceLogFile(), gw::LogConfig(), &why)) {  // [log] defaults
      gw::os::eventLog(gw::os::Event::Error, why);
    }
  }
  gw::Config config;
  gw::Demo sim;
  RunDir historyDir;  // the demo's history
  if (!o.demo) {
    gw::ConfigResult r = gw::loadConfig(o.configFile);
    if (!r.ok()) {
      configErrors(r);
      return 2;
    }
    config = r.config;
    if (o.check) {
      std::printf("%s: configuration OK: %zu unit%s; modbus %s\n", o.configFile.c_str(),
                  config.units.size(), config.units.size() == 1 ? "" : "s",
                  config.modbus.enabled
                      ? (config.modbus.listen + ":" + std::to_string(config.modbus.port)).c_str()
                      : "off");
      return 0;
    }
    if (!config.log.file.empty() && !logToFile(config.log.file, config.log, &why)) {
      startError(why);
      return 1;
    }
  }
  if (!o.levelText.empty()) config.log.level = o.levelText;

  if (!gw::os::installHandlers(&why) ||
      (!o.configFile.empty() && !gw::os::acceptReloads(o.configFile, &why))) {
    startError(why);
    return 1;
  }
  if (o.demo) {
    gw::Demo::Options d;
    d.units = o.demoUnits;
    if (!sim.start(d, &why)) {
      startError(why);
      return 1;
    }
    // The dashboard's token, made for this run (the page takes it from the
    // address's #token=...).
    std::random_device rd;
    char token[33];
    std::snprintf(token, sizeof token, "%08x%08x%08x%08x", rd(), rd(), rd(), rd());
    historyDir.path = makeRunDir();
    if (historyDir.path.empty()) {
      startError("no temporary directory for the demo's history");
      return 1;
    }
    gw::ConfigResult r = demoConfig(sim, token, historyDir.path);
    if (!r.ok()) {
      configErrors(r);
      return 1;
    }
    config = r.config;
    if (!o.levelText.empty()) config.log.level = o.levelText;
    std::fprintf(stderr,
                 "quorvex-gateway demo: %d simulated units in this process\n%s"
                 "Modbus TCP on %s:%d, e.g.  mbpoll -m tcp -p %d -a 1 -t 3 -r 1 -c 15 -1 %s\n"
                 "MQTT to a broker on %s:%d when one runs there, e.g.  "
                 "mosquitto_sub -h %s -t '%s/#' -v\n"
                 "Dashboard: http://%s:%d/#token=%s\n"
                 "HTTP API:  curl http://%s:%d/api/units   (changes: -H 'Authorization: Bearer %s')\n"
                 "Ctrl-C stops.\n",
                 o.demoUnits, sim.describe().c_str(), config.modbus.listen.c_str(),
                 config.modbus.port, config.modbus.port, config.modbus.listen.c_str(),
                 config.mqtt.host.c_str(), config.mqtt.port, config.mqtt.host.c_str(),
                 config.mqtt.prefix.c_str(), config.http.listen.c_str(), config.http.port, token,
                 config.http.listen.c_str(), config.http.port, token);
    std::fprintf(stderr, "History:   %s (removed when the demo ends)\n", config.history.path.c_str());
  }

  gw::Gateway gateway(gw::adapterRegistry());
  if (!gateway.start(config, &why)) {
    gw::log::error(nullptr, "cannot start: %s", why.c_str());
    return 1;
  }
  gw::log::info(nullptr, "running (pid %d)%s", gw::os::processId(), o.demo ? ", demo" : "");
  gw::os::serviceRunning();
  gw::os::eventLog(gw::os::Event::Info, "started with " + o.configFile + ": " +
                                            std::to_string(config.units.size()) + " units");
  int status = gateway.run();
  sim.stop();
  gw::os::eventLog(gw::os::Event::Info, "stopped (exit status " + std::to_string(status) + ")");
  return status;
}

// --install-service, --uninstall-service and --service (the command line
// the service manager starts).
int serviceCommand(const Options& o) {
  std::string why;
  if (o.install) {
    gw::ConfigResult r = gw::loadConfig(o.configFile);
    if (!r.ok()) {
      configErrors(r);
      return 2;
    }
    if (!gw::os::installService(o.serviceName, o.configFile, &why)) {
      startError(why);
      return 1;
    }
    std::printf("installed the service %s (starts with the system; now: sc start %s)\n",
                o.serviceName.c_str(), o.serviceName.c_str());
    return 0;
  }
  if (o.uninstall) {
    if (!gw::os::uninstallService(o.serviceName, &why)) {
      startError(why);
      return 1;
    }
    std::printf("removed the service %s\n", o.serviceName.c_str());
    return 0;
  }
  int status = 1;
  if (!gw::os::runService(o.serviceName, [&o] { return runGateway(o); }, &status, &why)) {
    startError(why);
    return 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "history") == 0) return historyCommand(argc, argv);
  // A few arenas serve the gateway's allocations, whatever its threads.
  gw::os::limitAllocatorArenas(4);
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // The option's value: the next argument, nullptr when there is none.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const auto* flag = std::find_if(std::begin(kFlags), std::end(kFlags),
                                    [&](const auto& f) { return a == f.name; });
    if (flag != std::end(kFlags)) {
      o.*flag->set = true;
      continue;
    }
    if (a == "--config") {
      const char* v = value();
      if (!v) return usageError("--config needs a file");
      o.configFile = v;
    } else if (a == "--demo-units") {
      const char* v = value();
      char* end = nullptr;
      long n = v ? std::strtol(v, &end, 10) : 0;
      if (!v || *end != '\0' || n < 1 || n > 32) return usageError("--demo-units needs 1..32");
      o.demoUnits = static_cast<int>(n);
    } else if (a == "--log-level") {
      const char* v = value();
      gw::log::Level l;
      if (!v || !gw::log::parseLevel(v, &l)) {
        return usageError("--log-level needs error, warn, info or debug");
      }
      o.levelText = v;
    } else if (a == "--service-name") {
      const char* v = value();
      if (!v || *v == '\0') return usageError("--service-name needs a name");
      o.serviceName = v;
    } else if (a == "--version") {
      std::printf("quorvex-gateway (library version %d)\n", gw::Engine::libraryVersion());
      return 0;
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      return usageError("unknown argument: " + a);
    }
  }
  if (o.uninstall) {
    if (o.install || o.service || o.demo || o.check || o.reload || !o.configFile.empty()) {
      return usageError("--uninstall-service takes only --service-name NAME");
    }
    return serviceCommand(o);
  }
  if (o.demo == !o.configFile.empty()) return usageError("give --config FILE or --demo");
  if (o.check && o.demo) return usageError("--check-config needs --config FILE");
  if (o.reload && (o.demo || o.check)) return usageError("--reload needs --config FILE alone");
  if ((o.install || o.service) && (o.demo || o.check || o.reload || (o.install && o.service))) {
    return usageError("--install-service and --service need --config FILE alone");
  }
  if (o.install || o.service) return serviceCommand(o);
  if (o.reload) {
    std::string why;
    int asked = gw::os::sendReload(o.configFile, &why);
    if (asked == 0) {
      startError(why);
      return 1;
    }
    std::printf("asked %d gateway%s of %s to reload\n", asked, asked == 1 ? "" : "s",
                o.configFile.c_str());
    return 0;
  }
  return runGateway(o);
}
