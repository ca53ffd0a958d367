// A real mosquitto broker for the MQTT side's tests, and a subscriber on
// libmosquitto. The broker runs from a configuration file written here with
// three listeners on 127.0.0.1 (plain, TLS with certificates made by
// openssl, password file made by mosquitto_passwd); it is waited for by
// connecting and stopped by its pid.
#pragma once

#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mqtest {

using Clock = std::chrono::steady_clock;

// True only when the shell ran the command and it exited with 0.
inline bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Sends no MQTT packet, so true means only that something listens on the port.
inline bool canConnect(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// Certificates and the password file, made once in a directory of their own.
struct Secrets {
  std::string dir;
  // Stays false unless every command below succeeded; Broker::start() then gives up at once.
  bool ok = false;
  std::string ca() const { return dir + "/ca.crt"; }
  std::string otherCa() const { return dir + "/other.crt"; }
  std::string cert() const { return dir + "/server.crt"; }
  std::string key() const { return dir + "/server.key"; }
  std::string passwords() const { return dir + "/passwords"; }
  static const Secrets& get() {
    // A function's static is initialised once, on first use, even with several threads, so all
    // brokers in the process share one set of files.
    static Secrets s = [] {
      Secrets x;
      char tmpl[] = "/tmp/qvx-mqtt-XXXXXX";
      x.dir = mkdtemp(tmpl);
      std::string d = x.dir;
      std::string q = " >/dev/null 2>&1";
      x.ok = run("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=qvx-ca"
                 " -keyout ca.key -out ca.crt" + q) &&
             run("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other"
                 " -keyout other.key -out other.crt" + q) &&
             run("cd " + d + " && openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1"
                 " -keyout server.key -out server.csr" + q) &&
             run("cd " + d + " && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
                 "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial"
                 " -days 2 -extfile san.ext -out server.crt" + q) &&
             run("cd " + d + " && mosquitto_passwd -b -c passwords plant s3cret" + q) &&
             run("chmod 755 " + d + " && chmod 644 " + d + "/*");
      return x;
    }();
    return s;
  }
};

class Broker {
 public:
  // Ports: plain, TLS, password.
  Broker(int plain, int tls, int password) : plain_(plain), tls_(tls), password_(password) {}
  ~Broker() { stop(); }

  bool start() {
    const Secrets& s = Secrets::get();
    if (!s.ok) return false;
    // The plain port is part of the name, so brokers on different ports can share the directory.
    conf_ = s.dir + "/broker-" + std::to_string(plain_) + ".conf";
    std::ofstream f(conf_);
    // Started as root, mosquitto would otherwise switch to an unprivileged user.
    if (getuid() == 0) f << "user root\n";
    // No per-subscriber limit: a subscriber that connects into a flood must
    // not lose messages at the broker.
    f << "per_listener_settings true\npersistence false\nlog_dest stderr\n"
      << "max_queued_messages 0\nmax_inflight_messages 0\n"
      << "listener " << plain_ << " 127.0.0.1\nallow_anonymous true\n"
      << "listener " << tls_ << " 127.0.0.1\nallow_anonymous true\n"
      << "cafile " << s.ca() << "\ncertfile " << s.cert() << "\nkeyfile " << s.key() << "\n"
      << "listener " << password_ << " 127.0.0.1\nallow_anonymous false\n"
      << "password_file " << s.passwords() << "\n";
    // Flushes the text to disk before the broker reads it.
    f.close();
    return launch();
  }
  // Separate from start() so that a stopped broker can come back with the same ports and
  // configuration. It needs the file that start() wrote. The log is opened for appending and so
  // keeps the lines of earlier runs.
  bool launch() {
    std::string log = conf_ + ".log";
    pid_ = fork();
    if (pid_ == 0) {
      FILE* out = std::freopen(log.c_str(), "a", stderr);
      (void)out;
      execlp("mosquitto", "mosquitto", "-c", conf_.c_str(), static_cast<char*>(nullptr));
      // Reached only when exec failed. _exit skips the exit handlers and the buffered output that
      // the child copied from the test process.
      _exit(127);
    }
    auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end) {
      if (canConnect(plain_) && canConnect(tls_) && canConnect(password_)) return true;
      int st;
      // The broker ended by itself, for example because a port was taken. It has been reaped here,
      // so pid_ is cleared to keep stop() from signalling a number that may be reused. After a
      // timeout pid_ stays set, and stop() can still end the process.
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void stop() {
    // kill() with 0 or -1 would signal a whole group of processes, not one broker.
    if (pid_ <= 0) return;
    // A paused process doesn't act on SIGTERM until it is continued, and the waitpid below would
    // then block.
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  // The broker freezes but its sockets stay open, so clients see silence, not a closed connection.
  // Needs a running broker.
  void pause() { kill(pid_, SIGSTOP); }
  void resume() { kill(pid_, SIGCONT); }
  int plain() const { return plain_; }
  int tls() const { return tls_; }
  int password() const { return password_; }

 private:
  int plain_, tls_, password_;
  std::string conf_;
  pid_t pid_ = -1;
};

struct Received {
  std::string topic;
  std::string payload;
  bool retain = false;
  // When the message arrived here, not when it was sent.
  Clock::time_point at;
};

// Subscribes to a filter and keeps every message.
class Subscriber {
 public:
  explicit Subscriber(int port, const std::string& filter = "#") {
    mosquitto_lib_init();
    // Without an id the library makes one up, which requires a clean session. The object's address
    // is handed to the callbacks, so it has to stay in place while the loop runs.
    m_ = mosquitto_new(nullptr, true, this);
    mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
      auto* s = static_cast<Subscriber*>(self);
      // Copied because the library frees the message after the callback. An empty message has a
      // null payload, hence the "".
      Received r{msg->topic,
                 std::string(static_cast<const char*>(msg->payload ? msg->payload : ""),
                             static_cast<std::size_t>(msg->payloadlen)),
                 msg->retain, Clock::now()};
      std::lock_guard<std::mutex> g(s->lock_);
      s->all_.push_back(r);
    });
    mosquitto_connect_callback_set(m_, [](mosquitto* m, void* self, int rc) {
      auto* s = static_cast<Subscriber*>(self);
      // Subscribing from the connect callback repeats the subscription after a reconnect.
      if (rc == 0) mosquitto_subscribe(m, nullptr, s->filter_.c_str(), 1);
    });
    mosquitto_subscribe_callback_set(m_, [](mosquitto*, void* self, int, int, const int*) {
      static_cast<Subscriber*>(self)->subscribed_ = true;
    });
    // Has to be set before the loop starts, since the connect callback reads it on the loop's
    // thread.
    filter_ = filter;
    mosquitto_connect(m_, "127.0.0.1", port, 30);
    mosquitto_loop_start(m_);
  }
  ~Subscriber() {
    // The loop thread must have ended before the handle and the members its callbacks use are
    // destroyed.
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, true);
    mosquitto_destroy(m_);
  }
  // Messages published before this returns true may be missed, unless the broker retained them.
  bool waitSubscribed(int ms = 3000) {
    return waitUntil([&] { return subscribed_.load(); }, ms);
  }
  // Success means the library took the message, not that the broker has confirmed it.
  bool publish(const std::string& topic, const std::string& payload, bool retain = false) {
    return mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 1, retain) == MOSQ_ERR_SUCCESS;
  }
  std::vector<Received> all() const {
    std::lock_guard<std::mutex> g(lock_);
    return all_;
  }
  // Take this before an action and pass it to waitFor() as `from`, so that older messages can't
  // match.
  std::size_t count() const {
    std::lock_guard<std::mutex> g(lock_);
    return all_.size();
  }
  // The newest message of a topic (topic empty when none).
  Received last(const std::string& topic) const {
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = all_.rbegin(); it != all_.rend(); ++it) {
      if (it->topic == topic) return *it;
    }
    return {};
  }
  // Topic -> newest payload.
  std::map<std::string, std::string> latest() const {
    std::lock_guard<std::mutex> g(lock_);
    std::map<std::string, std::string> out;
    // Messages are kept in order of arrival, so a later payload replaces an earlier one. An empty
    // payload stays in the map as an empty string.
    for (const Received& r : all_) out[r.topic] = r.payload;
    return out;
  }
  // Waits for a message on topic after index `from` with the payload (any when empty).
  bool waitFor(const std::string& topic, const std::string& payload, int ms, std::size_t from = 0,
               Received* got = nullptr) {
    return waitUntil(
        [&] {
          std::lock_guard<std::mutex> g(lock_);
          // The list only grows, so `from` stays valid between polls. The oldest match is the one
          // returned.
          for (std::size_t i = from; i < all_.size(); ++i) {
            if (all_[i].topic == topic && (payload.empty() || all_[i].payload == payload)) {
              if (got) *got = all_[i];
              return true;
            }
          }
          return false;
        },
        ms);
  }
  static bool waitUntil(const std::function<bool()>& pred, int ms) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last check after the deadline, so a condition met during the final sleep still counts
    // and a wait of 0 ms checks once.
    return pred();
  }

 private:
  mosquitto* m_ = nullptr;
  std::string filter_;
  // Set on the library's loop thread and read by the test's thread.
  std::atomic<bool> subscribed_{false};
  mutable std::mutex lock_;
  std::vector<Received> all_;
};

}  // namespace mqtest
