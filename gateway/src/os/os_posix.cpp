// POSIX side of the OS layer: signal handlers that write one byte to a pipe
// (the only thing a handler may safely do), read by waitRequest.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/os.h"

namespace gw::os {
namespace {

int g_pipe[2] = {-1, -1};

void onSignal(int sig) {
  int saved = errno;
  char c = sig == SIGHUP ? 'R' : 'S';
  if (g_pipe[1] >= 0) {
    ssize_t ignored = ::write(g_pipe[1], &c, 1);
    (void)ignored;
  }
  errno = saved;
}

bool ensurePipe() {
  if (g_pipe[0] >= 0) return true;
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  return true;
}

}  // namespace

bool installHandlers(std::string* error) {
  if (!ensurePipe()) {
    if (error) *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    if (sigaction(sig, &sa, nullptr) != 0) {
      if (error) *error = std::string("sigaction: ") + std::strerror(errno);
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
  if (n <= 0) return Request::None;
  // A stop wins over reloads that came with it.
  Request r = Request::None;
  char buf[64];
  ssize_t got;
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

}  // namespace gw::os
