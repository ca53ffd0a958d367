// POSIX side of the OS layer: signal handlers that write one byte to a pipe
// (the only thing a handler may safely do), read by waitRequest; --reload
// finds its gateways by their command lines in /proc.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "os/os.h"
#include "os/system.h"

namespace gw::os {
namespace {

// Turns signals into requests: onSignal, run by the kernel or called directly by requestStop and
// requestReload, puts an 'S' or 'R' byte into g_pipe, and waitRequest polls the read end and
// drains it into one Request. installHandlers makes the pipe before it registers onSignal, so a
// signal finds a write end to use. sendReload serves a second process: it walks /proc, compares
// the configuration configOf finds for a process with the wanted one, and sends SIGHUP.
int g_pipe[2] = {-1, -1};

void onSignal(int sig) {
  // The handler can interrupt code between a failed call and its look at errno, and write may
  // change errno, so the old value is put back at the end.
  int saved = errno;
  char c = sig == SIGHUP ? 'R' : 'S';
  if (g_pipe[1] >= 0) {
    ssize_t ignored = ::write(g_pipe[1], &c, 1);
    (void)ignored;
  }
  errno = saved;
}

// Empty when the path cannot be resolved; realpath's errno is then what sendReload reports.
std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

std::string baseName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a running gateway was started with (its --config, resolved
// against its working directory); empty for a process that is not a
// running gateway of this program (another program, --reload,
// --check-config, the history command) or that this user may not inspect.
std::string configOf(const std::string& proc, const std::string& program) {
  char exe[PATH_MAX];
  ssize_t n = ::readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
  if (n <= 0) return {};
  // readlink adds no terminator; the size less one above leaves room for it.
  exe[n] = '\0';
  if (baseName(exe) != program) return {};
  std::ifstream in(proc + "/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  // Each argument ends with a NUL, so "gw\0--config\0a\0" gives three entries; an empty argument
  // keeps its place.
  for (std::size_t at = 0; at < raw.size();) {
    std::size_t end = raw.find('\0', at);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(at, end - at));
    at = end + 1;
  }
  std::string config;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--reload" || args[i] == "--check-config" || (i == 1 && args[i] == "history")) {
      return {};
    }
    if (args[i] == "--config" && i + 1 < args.size() && config.empty()) config = args[i + 1];
  }
  if (config.empty()) return {};
  // /proc/812/cwd links to that process's own working directory, so its relative path is not
  // resolved against ours. An unresolvable path gives "", which cannot match: sendReload refuses
  // an empty wanted path.
  return resolved(config[0] == '/' ? config : proc + "/cwd/" + config);
}

bool ensurePipe() {
  if (g_pipe[0] >= 0) return true;
  // Non-blocking matters at both ends: a full pipe cannot hang the handler, and waitRequest's read
  // loop ends once the pipe is empty.
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  return true;
}

}  // namespace

bool installHandlers(std::string* error) {
  if (!ensurePipe()) {
    if (error) *error = "pipe: " + errnoText(errno);
    return false;
  }
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    if (sigaction(sig, &sa, nullptr) != 0) {
      if (error) *error = "sigaction: " + errnoText(errno);
      return false;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  return true;
}

Request waitRequest(int timeoutMs) {
  if (!ensurePipe()) return Request::None;
  struct pollfd p = {g_pipe[0], POLLIN, 0};
  int n = ::poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
  // A time-out, or a signal that interrupted poll, which SA_RESTART does not restart. The byte its
  // handler wrote stays in the pipe for the next call.
  if (n <= 0) return Request::None;
  // A stop wins over reloads that came with it.
  Request r = Request::None;
  char buf[64];
  ssize_t got;
  // Reads until empty, so "RRS" gives one Stop and "RR" one Reload.
  while ((got = ::read(g_pipe[0], buf, sizeof buf)) > 0) {
    for (ssize_t i = 0; i < got; ++i) {
      if (buf[i] == 'S') r = Request::Stop;
      if (buf[i] == 'R' && r == Request::None) r = Request::Reload;
    }
  }
  return r;
}

void requestStop() {
  if (ensurePipe()) onSignal(SIGTERM);
}

void requestReload() {
  if (ensurePipe()) onSignal(SIGHUP);
}

bool acceptReloads(const std::string&, std::string*) { return true; }

int sendReload(const std::string& configPath, std::string* error) {
  std::string wanted = resolved(configPath);
  if (wanted.empty()) {
    if (error) *error = "cannot find " + configPath + ": " + errnoText(errno);
    return 0;
  }
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    if (error) *error = "cannot read /proc/self/exe: " + errnoText(errno);
    return 0;
  }
  self[n] = '\0';
  std::string program = baseName(self);
  DIR* d = ::opendir("/proc");
  if (d == nullptr) {
    if (error) *error = "cannot read /proc: " + errnoText(errno);
    return 0;
  }
  int asked = 0;
  int failed = 0;
  pid_t me = ::getpid();
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Skips entries that are not process numbers, such as "self", and this process itself.
    if (*end != '\0' || pid <= 0 || pid == me) continue;
    if (configOf(std::string("/proc/") + e->d_name, program) != wanted) continue;
    if (::kill(static_cast<pid_t>(pid), SIGHUP) == 0) {
      ++asked;
    } else {
      failed = errno;
    }
  }
  ::closedir(d);
  if (asked == 0 && error) {
    *error = failed != 0 ? "cannot signal the gateway of " + configPath + ": " + errnoText(failed)
                         : "no running " + program + " was started with --config " + configPath +
                               " (as this user)";
  }
  return asked;
}

}  // namespace gw::os
