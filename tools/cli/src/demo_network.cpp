#include "demo_network.h"

#if defined(__linux__)
#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>
#endif

namespace qcli {

#if defined(__linux__)

namespace {

bool writeFile(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// lo up, and a default route through it so that 255.255.255.255 can be sent
// to (it then arrives on the sockets bound to 0.0.0.0 of this namespace).
void bringUpLoopback() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    ioctl(fd, SIOCSIFFLAGS, &ifr);
  }
  rtentry route{};
  char device[] = "lo";
  auto* dst = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
  auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
  dst->sin_family = AF_INET;
  mask->sin_family = AF_INET;
  route.rt_flags = RTF_UP;
  route.rt_dev = device;
  ioctl(fd, SIOCADDRT, &route);  // EEXIST when the route is there already
  close(fd);
}

}  // namespace

bool onlyLoopback() {
  std::ifstream dev("/proc/net/dev");
  if (!dev) return false;
  std::string line;
  std::vector<std::string> names;
  for (int n = 0; std::getline(dev, line); ++n) {
    if (n < 2) continue;  // two heading lines
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    names.push_back(name);
  }
  return names.size() == 1 && names[0] == "lo";
}

bool enterPrivateNetwork(std::string* how) {
  if (onlyLoopback()) {
    bringUpLoopback();
    *how = "already in a private network namespace (only lo)";
    return onlyLoopback();
  }
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (uid == 0 ? unshare(CLONE_NEWNET) != 0 : unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    *how = std::string("no private network namespace (") + std::strerror(errno) + ")";
    return false;
  }
  if (uid != 0) {
    // Map the caller to root of the new user namespace, as unshare -r does,
    // so that files it creates keep their owner.
    writeFile("/proc/self/setgroups", "deny");
    writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  bringUpLoopback();
  if (!onlyLoopback()) {
    *how = "the new network namespace shows more than lo";
    return false;
  }
  *how = "in a private network namespace of its own (only lo)";
  return true;
}

#else

bool onlyLoopback() { return false; }

bool enterPrivateNetwork(std::string* how) {
  *how = "no private network namespace on this system";
  return false;
}

#endif

}  // namespace qcli
