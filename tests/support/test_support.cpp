#include "test_support.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <iconv.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#endif

#include "os.h"
#include "platform/system.h"

namespace qvx::test {

void TempDirTest::SetUp() {
  previous_ = std::filesystem::current_path();
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  for (int i = 0; i < 100; ++i) {
    auto candidate = base / ("quorvex-test-" + std::to_string(rd()) + "-" + std::to_string(i));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      dir_ = candidate;
      break;
    }
  }
  ASSERT_FALSE(dir_.empty());
  std::filesystem::current_path(dir_);
}

void TempDirTest::TearDown() {
  std::filesystem::current_path(previous_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool TempDirTest::logExists() const { return std::filesystem::exists(dir_ / "QuorvexLog.csv"); }

std::string TempDirTest::fileText(const std::string& name) const {
  std::ifstream in(dir_ / name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> TempDirTest::logTexts() const {
  const std::string bytes = logBytes();
  std::vector<std::string> texts;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t end = bytes.find("\r\n", pos);
    EXPECT_NE(end, std::string::npos) << "log line without CR LF at byte " << pos;
    if (end == std::string::npos) break;
    const std::string line = bytes.substr(pos, end - pos);
    pos = end + 2;
    // yyyy_mm_dd,hh:mm:ss,text
    EXPECT_GE(line.size(), 20u) << line;
    if (line.size() < 20) continue;
    const std::string date = line.substr(0, 10);
    const std::string time = line.substr(11, 8);
    EXPECT_TRUE(date[4] == '_' && date[7] == '_' && line[10] == ',' && time[2] == ':' &&
                time[5] == ':' && line[19] == ',')
        << line;
    texts.push_back(line.substr(20));
  }
  return texts;
}

std::string cp932(const std::string& utf8) {
#ifdef _WIN32
  const int wide = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                       nullptr, 0);
  std::wstring w(static_cast<std::size_t>(wide), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), wide);
  const int narrow =
      WideCharToMultiByte(932, 0, w.data(), wide, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(narrow), '\0');
  WideCharToMultiByte(932, 0, w.data(), wide, out.data(), narrow, nullptr, nullptr);
  return out;
#else
  iconv_t cd = iconv_open("CP932", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return "<iconv unavailable>";
  std::string in = utf8;
  std::string out(in.size() * 2 + 4, '\0');
  char* src = in.data();
  std::size_t srcLeft = in.size();
  char* dst = out.data();
  std::size_t dstLeft = out.size();
  iconv(cd, &src, &srcLeft, &dst, &dstLeft);
  iconv_close(cd);
  out.resize(out.size() - dstLeft);
  return out;
#endif
}

std::vector<MessageRow> messageList() {
  std::vector<MessageRow> rows;
  std::ifstream f(QUORVEX_MESSAGE_LIST);
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    MessageRow row;
    std::string code;
    std::getline(fields, code, '\t');
    std::getline(fields, row.name, '\t');
    std::getline(fields, row.english, '\t');
    std::getline(fields, row.original, '\t');
    row.code = std::stoi(code);
    rows.push_back(std::move(row));
  }
  return rows;
}

bool inPrivateNamespace() {
  // /proc/net/dev lists the interfaces of the reading process's network
  // namespace (/sys/class/net would show those of whoever mounted /sys).
  // Under Wine the host's /proc is reachable through drive Z:.
#ifdef _WIN32
  std::ifstream in("Z:\\proc\\net\\dev");
#else
  std::ifstream in("/proc/net/dev");
#endif
  if (!in) return false;
  std::string line;
  bool sawLoopback = false;
  while (std::getline(in, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two header lines
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name == "lo") {
      sawLoopback = true;
    } else {
      return false;
    }
  }
  return sawLoopback;
}

int openDescriptorCount() {
#if defined(__linux__)
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n - 1;  // the iterator's own descriptor
#else
  return -1;
#endif
}

LoopbackPeer::LoopbackPeer(Handler handler, const std::uint8_t ip[4], std::uint16_t port)
    : handler_(std::move(handler)) {
  if (ip) std::memcpy(ip_, ip, 4);
  listener_ = net::openTcp();
  net::setReuseAddress(listener_, 1);
  if (net::bindTo(listener_, net::makeAddress(ip_, port)) != 0 || sim::os::listenOn(listener_, 16) != 0) {
    ADD_FAILURE() << "peer cannot listen: " << net::lastError();
    return;
  }
  net::Address local{};
  net::localAddress(listener_, &local);
  port_ = net::portOf(local);
  thread_ = std::thread([this] { run(); });
}

LoopbackPeer::~LoopbackPeer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  if (listener_ != net::kInvalidSocket) net::closeSocket(listener_);
}

net::Address LoopbackPeer::address() const { return net::makeAddress(ip_, port_); }

void LoopbackPeer::run() {
  while (!stop_) {
    if (net::waitReadable(listener_, 0, 20000) != 1) continue;
    const net::Socket s = sim::os::acceptFrom(listener_, nullptr);
    if (s == net::kInvalidSocket) continue;
    ++accepted_;
    workers_.emplace_back([this, s] {
      handler_(s);
      net::closeSocket(s);
    });
  }
}

long long socketTimeoutMs(net::Socket s, bool receive) {
  const int option = receive ? SO_RCVTIMEO : SO_SNDTIMEO;
#ifdef _WIN32
  DWORD ms = 0;
  int length = sizeof ms;
  if (getsockopt(static_cast<SOCKET>(s), SOL_SOCKET, option, reinterpret_cast<char*>(&ms),
                 &length) != 0) {
    return -1;
  }
  return static_cast<long long>(ms);
#else
  timeval tv{};
  socklen_t length = sizeof tv;
  if (getsockopt(static_cast<int>(s), SOL_SOCKET, option, &tv, &length) != 0) return -1;
  return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
#endif
}

void sendAll(net::Socket s, const void* data, int length) {
  const auto* p = static_cast<const char*>(data);
  while (length > 0) {
    const int n = net::sendBytes(s, p, length);
    if (n <= 0) return;
    p += n;
    length -= n;
  }
}

std::string receiveUpTo(net::Socket s, int length, int timeoutMs) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (static_cast<int>(out.size()) < length && std::chrono::steady_clock::now() < deadline) {
    if (net::waitReadable(s, 0, 20000) != 1) continue;
    char buffer[4096];
    const int want = length - static_cast<int>(out.size());
    const int n = net::receiveBytes(s, buffer, want < 4096 ? want : 4096);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

void sleepMs(int ms) { sys::sleepMs(ms); }

std::string intelHexRecord(int address, const std::vector<std::uint8_t>& data, int type,
                           int checksumDelta) {
  std::string out = ":";
  int sum = 0;
  auto put = [&](int v) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02X", v & 0xFF);
    out += pair;
    sum += v;
  };
  put(static_cast<int>(data.size()));
  put(address >> 8);
  put(address & 0xFF);
  put(type);
  for (std::uint8_t b : data) put(b);
  put(-sum + checksumDelta);
  return out + "\r\n";
}

namespace {

#ifdef _WIN32
DWORD WINAPI runFunction(LPVOID fn) {
#else
void* runFunction(void* fn) {
#endif
  (*static_cast<const std::function<void()>*>(fn))();
  return 0;
}

}  // namespace

bool runWithStack(std::size_t bytes, const std::function<void()>& fn) {
  void* arg = const_cast<std::function<void()>*>(&fn);
#ifdef _WIN32
  HANDLE t = CreateThread(nullptr, bytes, runFunction, arg, STACK_SIZE_PARAM_IS_A_RESERVATION,
                          nullptr);
  if (t == nullptr) return false;
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
  return true;
#else
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_t t;
  bool ok = pthread_attr_setstacksize(&attr, bytes) == 0 &&
            pthread_create(&t, &attr, runFunction, arg) == 0;
  pthread_attr_destroy(&attr);
  if (ok) pthread_join(t, nullptr);
  return ok;
#endif
}

}  // namespace qvx::test
