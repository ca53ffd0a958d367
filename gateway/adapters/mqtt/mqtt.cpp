// The MQTT client. One thread owns the libmosquitto handle and does all of
// the client's work in its own poll loop (the broker's socket and a wake-up
// event): connecting with back-off, reading commands, publishing.
//
// Engine threads only hand over what changed (the newest snapshot per unit,
// results of commands) and wake the thread; they never wait for the broker.
// What is to be published goes through a queue of bounded size that holds one
// message per topic: a newer value replaces the queued one (a state topic is
// a level, not an event log). When the queue is full (a broker that does not
// read), plain values and discovery documents are dropped oldest first, while
// the state, availability and status of every unit are always kept; dropped
// messages are counted, logged, and their topics published again from the
// image once the queue has drained. At most kInflight messages are inside
// libmosquitto at a time: wide enough for a broker that takes a few
// milliseconds to acknowledge, and narrow enough that a backlog waits in the
// queue, where a newer value replaces an older one, rather than in socket
// buffers, where each waits its turn.
#include "mqtt/mqtt.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "document/unit_texts.h"
#include "log/log.h"
#include "model/error_text.h"
#include "mqtt/discovery.h"
#include "mqtt/messages.h"
#include "mqtt/queue.h"
#include "mqtt/system_trust.h"
#include "os/net.h"
#include "os/system.h"

namespace gw {

namespace {

using Clock = std::chrono::steady_clock;
using mqtt::Message;
using mqtt::Queue;

constexpr int kInflight = 100;       // messages handed to libmosquitto, not yet sent/acknowledged
constexpr int kConnackWaitMs = 10000;

std::once_flag libOnce;

// Handed over by engine threads and command completions; shared so that a
// completion that runs after the adapter is gone finds it still there.
struct Inbox {
  std::mutex lock;
  std::map<std::uint32_t, UnitView> changed;
  std::vector<UnitView> removed;
  std::vector<Message> results;
  net::Waker waker;
  void wake() { waker.wake(); }
};

class MqttAdapter : public Adapter {
 public:
  MqttAdapter(Services& s, const MqttConfig& c)
      : s_(s), cfg_(c), queue_(static_cast<std::size_t>(c.queueSize)),
        inbox_(std::make_shared<Inbox>()),
        published_(counter("quorvex_mqtt_messages_published_total", "",
                           "Messages handed to the MQTT broker")),
        superseded_(counter("quorvex_mqtt_messages_dropped_total", "reason=\"superseded\"",
                            "Queued MQTT messages dropped: replaced by a newer value of their topic, "
                            "or no room while the broker did not read")),
        overflow_(counter("quorvex_mqtt_messages_dropped_total", "reason=\"overflow\"", "")),
        connects_(counter("quorvex_mqtt_connects_total", "", "Connections accepted by the broker")),
        connectFailures_(counter("quorvex_mqtt_connect_failures_total", "",
                                 "Connection attempts that failed or were refused")),
        commandsOk_(counter("quorvex_mqtt_commands_total", "result=\"ok\"",
                            "MQTT commands by result")),
        commandsRefused_(counter("quorvex_mqtt_commands_total", "result=\"refused\"", "")),
        commandsFailed_(counter("quorvex_mqtt_commands_total", "result=\"failed\"", "")) {}

  ~MqttAdapter() override { stop(); }

  const char* name() const override { return "mqtt"; }

  bool start(std::string* error) override {
    if (!inbox_->waker.ok()) {
      if (error) *error = "cannot make the client's wake-up: " + net::lastErrorText();
      return false;
    }
    std::call_once(libOnce, [] { mosquitto_lib_init(); });
    std::shared_ptr<Inbox> inbox = inbox_;
    sub_ = s_.image.subscribe([inbox](const Event& e) {
      if (!e.unit) return;
      {
        std::lock_guard<std::mutex> g(inbox->lock);
        if (e.kind == Event::Kind::UnitRemoved) {
          inbox->changed.erase(e.unit->id);
          inbox->removed.push_back(e.unit);
        } else if (e.kind == Event::Kind::UnitChanged || e.kind == Event::Kind::UnitAdded ||
                   e.kind == Event::Kind::UnitOnline || e.kind == Event::Kind::UnitOffline) {
          inbox->changed[e.unit->id] = e.unit;
        } else {
          return;
        }
      }
      inbox->wake();
    });
    running_ = true;
    thread_ = std::thread([this] { loop(); });
    return true;
  }

  void stop() override {
    if (!running_) return;
    running_ = false;
    sub_.reset();
    stopping_ = true;
    inbox_->wake();
    if (thread_.joinable()) thread_.join();
  }

  // Units added, removed or renamed are in the image: a restart is for a
  // new [mqtt] alone.
  bool reload(const CoreConfig&) override { return true; }

 private:
  std::atomic<std::uint64_t>& counter(const char* n, const char* labels, const char* help) {
    return s_.counters.get(n, labels, help);
  }

  std::string base(const std::string& unit) const { return cfg_.prefix + "/" + unit; }

  // ---- what to publish -------------------------------------------------

  void enqueue(Message m, bool keep) {
    Queue::Drops d;
    std::string key = m.level ? m.topic : m.topic + "\n" + std::to_string(queue_.nextSerial());
    queue_.push(key, std::move(m), keep, &d);
    if (d.superseded) superseded_ += d.superseded;
    if (d.overflow) overflow_ += d.overflow;
  }

  // The value the broker will hold once the queue has drained.
  const std::string* effective(const std::string& topic) const {
    if (const std::string* q = queue_.queued(topic)) return q;
    auto it = sent_.find(topic);
    return it == sent_.end() ? nullptr : &it->second;
  }

  void level(const std::string& topic, const std::string& payload, int qos, bool keep, bool force,
             std::set<std::string>* topics) {
    topics->insert(topic);
    const std::string* now = effective(topic);
    if (!force && now && *now == payload) return;
    enqueue(Message{topic, payload, qos, true, true}, keep);
  }

  void clear(const std::string& topic) {
    const std::string* now = effective(topic);
    if (now && now->empty()) return;
    enqueue(Message{topic, "", cfg_.qosState, true, true}, true);
  }

  struct UnitPub {
    bool announced = false;           // its topics are published (mqtt::announced)
    std::string name;
    std::shared_ptr<const std::string> stable;  // the state document's stable part, as queued
    Clock::time_point lastState{};
    std::set<std::string> topics;     // every retained topic published for the unit
  };

  // Brings the unit's topics to its snapshot: what changed, or everything
  // (force, after a connect); its state document also when the heartbeat is due.
  void sync(const UnitView& v, bool force, Clock::time_point now) {
    const UnitSnapshot& u = *v;
    UnitPub& p = pubs_[u.id];
    if (!p.announced) {
      if (!mqtt::announced(u)) return;
      p.announced = true;
      force = true;
    }
    std::set<std::string> topics;
    const std::string b = base(u.name);
    const int q = cfg_.qosState;
    // The read time, the counters and the age move at every read; a state
    // goes out when anything else changed.
    std::shared_ptr<const std::string> stable = s_.texts.stable(v);
    bool due = now - p.lastState >= std::chrono::seconds(cfg_.heartbeat);
    if (force || due || !p.stable || *stable != *p.stable || p.name != u.name) {
      level(b + "/state", s_.texts.text(v), q, true, true, &topics);
      p.stable = stable;
      p.lastState = now;
    } else {
      topics.insert(b + "/state");
    }
    // After the state, so that a consumer who sees a unit come online finds
    // its new state already with the broker.
    level(b + "/availability", mqtt::available(u) ? "online" : "offline", q, true, force, &topics);
    for (int k = 0; k < u.caps.inputs; ++k) {
      level(b + "/input/" + std::to_string(k), (u.inputs >> k) & 1u ? "1" : "0", q, false, force,
            &topics);
    }
    for (int k = 0; k < u.caps.outputs; ++k) {
      level(b + "/output/" + std::to_string(k), (u.outputs >> k) & 1u ? "1" : "0", q, false,
            force, &topics);
    }
    if (u.caps.pulseCount) {
      // The history's total; while it is not known the broker keeps the last one.
      topics.insert(b + "/total");
      if (std::optional<std::uint64_t> t = s_.history.totals(u.macHex()).pulse) {
        level(b + "/total", std::to_string(*t), q, false, force, &topics);
      }
    }
    if (cfg_.discovery) {
      for (Message& m : mqtt::discovery(u, cfg_.prefix, cfg_.discoveryPrefix)) {
        level(m.topic, m.payload, 1, false, force, &topics);
      }
    }
    // Topics of an earlier name or model that the unit no longer has.
    for (const std::string& t : p.topics) {
      if (!topics.count(t)) clear(t);
    }
    p.topics = std::move(topics);
    p.name = u.name;
  }

  void removeUnit(const UnitSnapshot& u) {
    auto it = pubs_.find(u.id);
    if (it == pubs_.end()) return;
    log::info(u.name.c_str(), "mqtt: left the configuration; its retained topics are cleared");
    for (const std::string& t : it->second.topics) clear(t);
    pubs_.erase(it);
  }

  void syncAll(bool force) {
    auto now = Clock::now();
    for (const UnitView& v : s_.image.units()) sync(v, force, now);
  }

  void takeInbox() {
    inbox_->waker.drain();
    std::map<std::uint32_t, UnitView> changed;
    std::vector<UnitView> removed;
    std::vector<Message> results;
    {
      std::lock_guard<std::mutex> g(inbox_->lock);
      changed.swap(inbox_->changed);
      removed.swap(inbox_->removed);
      results.swap(inbox_->results);
    }
    auto now = Clock::now();
    for (const UnitView& u : removed) removeUnit(*u);
    for (auto& [id, u] : changed) sync(u, false, now);
    for (Message& m : results) enqueue(std::move(m), false);
  }

  // ---- commands ---------------------------------------------------------

  // Clears a retained command at the broker: an empty retained payload,
  // which is no command to anyone.
  void clearRetained(const std::string& topic) {
    enqueue(Message{topic, "", cfg_.qosCommand, true, false}, true);
  }

  // A command is carried out once, when it is published. An empty payload
  // is no command. A retained one is carried out when it is published while
  // the gateway listens and never again: under MQTT 3.1.1 a broker sets the
  // retain flag only on what it hands over at a subscription (a command
  // kept from earlier), and the gateway's MQTT 5 subscriptions are handed
  // nothing at a subscription and keep the flag as it was published.
  void onMessage(const mosquitto_message* msg) {
    if (!msg->topic) return;
    std::string topic = msg->topic;
    std::string payload(static_cast<const char*>(msg->payload ? msg->payload : ""),
                        static_cast<std::size_t>(msg->payloadlen > 0 ? msg->payloadlen : 0));
    const std::string head = cfg_.prefix + "/";
    if (topic.compare(0, head.size(), head) != 0) return;
    std::optional<mqtt::CommandTopic> t = mqtt::parseCommandTopic(topic.substr(head.size()));
    if (!t) return;
    if (payload.empty()) {
      log::debug(nullptr, "mqtt: %s: an empty payload, no command", log::clientText(topic).c_str());
      return;
    }
    if (msg->retain) {
      clearRetained(topic);
      if (cfg_.protocol != 5) {
        log::info(nullptr, "mqtt: %s \"%s\": a retained command from before the connect is not "
                  "carried out; cleared (commands are published without retain)",
                  log::clientText(topic).c_str(), log::clientText(payload, 64).c_str());
        return;
      }
    }
    std::string resultTopic = base(t->unit) + "/result";
    auto refuse = [&](const char* status, const std::string& why, const char* unitName) {
      commandsRefused_++;
      log::warn(unitName, "mqtt: %s \"%s\" refused: %s", log::clientText(topic).c_str(),
                log::clientText(payload, 64).c_str(), why.c_str());
      enqueue(Message{resultTopic, mqtt::resultJson(t->command, payload, false, status, 0, why),
                      cfg_.qosCommand, false, false},
              false);
    };
    UnitView u = s_.image.byName(t->unit);
    if (!u) {
      refuse("no-unit", "no unit named \"" + log::clientText(t->unit, 64) + "\" in this gateway",
             nullptr);
      return;
    }
    mqtt::Parsed p = mqtt::parseCommand(*t, payload, *u);
    if (!p.ok) {
      refuse("refused", p.reason, u->name.c_str());
      return;
    }
    std::shared_ptr<Inbox> inbox = inbox_;
    std::string command = t->command, name = u->name;
    int qos = cfg_.qosCommand;
    auto* ok = &commandsOk_;
    auto* failed = &commandsFailed_;
    // The counters live as long as the gateway's, which outlive the engine's
    // completions.
    s_.commands.submit(u->id, p.command, Origin{"mqtt", "", topic},
                       [inbox, resultTopic, command, payload, name, qos, ok, failed](const Result& r) {
                       if (r.ok()) {
                         (*ok)++;
                       } else {
                         (*failed)++;
                         std::string english = englishText(r.code);
                         log::warn(name.c_str(), "mqtt: %s failed: %s (%d%s%s)", command.c_str(),
                                   r.text.c_str(), r.code, english.empty() ? "" : ": ",
                                   english.c_str());
                       }
                       Message m{resultTopic,
                                 mqtt::resultJson(command, payload, r.ok(), statusName(r.status),
                                                  r.code, r.ok() ? "" : r.text),
                                 qos, false, false};
                       {
                         std::lock_guard<std::mutex> g(inbox->lock);
                         inbox->results.push_back(std::move(m));
                       }
                       inbox->wake();
                     });
  }

  // ---- the connection -----------------------------------------------------

  static void onConnectCb(mosquitto*, void* self, int rc) {
    static_cast<MqttAdapter*>(self)->onConnect(rc);
  }
  static void onMessageCb(mosquitto*, void* self, const mosquitto_message* m) {
    static_cast<MqttAdapter*>(self)->onMessage(m);
  }
  // Called when a message has gone out (QoS 0) or was acknowledged; for
  // QoS 0 possibly inside mosquitto_publish, before its mid is known here.
  static void onPublishCb(mosquitto*, void* self, int mid) {
    auto* a = static_cast<MqttAdapter*>(self);
    if (a->publishing_) {
      a->doneEarly_.insert(mid);
    } else {
      a->inflight_.erase(mid);
    }
  }
  static void onLogCb(mosquitto*, void* self, int level, const char* text) {
    auto* a = static_cast<MqttAdapter*>(self);
    if ((level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) && text) a->libError_ = text;
    // Not its per-packet lines.
    if (text && !(level & MOSQ_LOG_DEBUG)) log::debug(nullptr, "mqtt: libmosquitto: %s", text);
  }

  std::string where() const { return cfg_.host + ":" + std::to_string(cfg_.port); }

  void onConnect(int rc) {
    if (rc != 0) {
      std::string why = cfg_.protocol == 5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc);
      bool credentials = rc == 4 || rc == 5 || rc == 134 || rc == 135;
      refused_ = "the broker refused the connection: " + why +
                 (credentials ? " (check username and password)" : "");
      return;
    }
    state_ = State::Connected;
    connects_++;
    backoffMs_ = cfg_.reconnectFirstMs;
    lastCause_.clear();
    log::info(nullptr, "mqtt: connected to %s (MQTT %s) as \"%s\", prefix %s", where().c_str(),
              cfg_.protocol == 5 ? "5" : "3.1.1", cfg_.clientId.c_str(), cfg_.prefix.c_str());
    // MQTT 5: nothing handed over at the subscription (a retained command
    // is not carried out again), the retain flag as published, and not the
    // gateway's own messages (its clearing of a retained command).
    const int options = MQTT_SUB_OPT_SEND_RETAIN_NEVER | MQTT_SUB_OPT_RETAIN_AS_PUBLISHED |
                        MQTT_SUB_OPT_NO_LOCAL;
    const char* subs[] = {"/+/output/+/set", "/+/outputs/set", "/+/pulse/set"};
    for (const char* s : subs) {
      std::string t = cfg_.prefix + s;
      int r = cfg_.protocol == 5
                  ? mosquitto_subscribe_v5(mosq_, nullptr, t.c_str(), cfg_.qosCommand, options, nullptr)
                  : mosquitto_subscribe(mosq_, nullptr, t.c_str(), cfg_.qosCommand);
      if (r != MOSQ_ERR_SUCCESS) {
        log::error(nullptr, "mqtt: cannot subscribe to %s: %s", t.c_str(), mosquitto_strerror(r));
      }
    }
    // The broker may have lost what it held (a restart without
    // persistence): everything again, status first.
    enqueueStatus("online");
    syncAll(true);
  }

  void enqueueStatus(const char* v) {
    enqueue(Message{cfg_.prefix + "/status", v, cfg_.qosState, true, true}, true);
  }

  // A failed attempt or a lost connection: log its cause, wait, try again.
  void fail(const std::string& cause) {
    bool wasConnected = state_ == State::Connected;
    teardown();
    connectFailures_ += wasConnected ? 0 : 1;
    auto now = Clock::now();
    if (cause != lastCause_ || now - lastWarn_ > std::chrono::seconds(60)) {
      log::warn(nullptr, "mqtt: %s %s: %s; retrying in %d ms",
                wasConnected ? "lost the connection to" : "cannot connect to", where().c_str(),
                cause.c_str(), backoffMs_);
      lastWarn_ = now;
    } else {
      log::debug(nullptr, "mqtt: %s: %s; retrying in %d ms", where().c_str(), cause.c_str(),
                 backoffMs_);
    }
    lastCause_ = cause;
    retryAt_ = now + std::chrono::milliseconds(backoffMs_);
    backoffMs_ = std::min(cfg_.reconnectMaxMs, backoffMs_ * 2);
  }

  void teardown() {
    lookup_.reset();
    if (mosq_) mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    trust_.reset();
    inflight_.clear();
    state_ = State::Idle;
  }

  std::string causeOf(int rc) {
    std::string why;
    if (!refused_.empty()) return refused_;
    if (!libError_.empty() && (rc == MOSQ_ERR_TLS || libError_.find("OpenSSL") != std::string::npos)) {
      why = "TLS: " + libError_;
      if (trust_ && !trust_->refusal().empty()) {
        why += " (the broker's certificate is not trusted: " + trust_->refusal() +
               "; verified against " + trust_->roots() + ")";
      } else if (libError_.find("certificate verify failed") != std::string::npos) {
        why += " (the broker's certificate is not trusted by tls_ca_file)";
      }
      return why;
    }
    if (rc == MOSQ_ERR_ERRNO) return os::systemErrorText(static_cast<unsigned long>(errno));
    if (rc == MOSQ_ERR_TLS) return "TLS handshake failed";
    return mosquitto_strerror(rc);
  }

  // A broker's name is looked up away from this thread before each attempt,
  // so that a name server that does not answer holds up neither the
  // gateway's stop nor a reload (libmosquitto looks it up again, answered
  // as this one was).
  void lookUpBroker() {
    if (net::isNumericHost(cfg_.host)) {
      attempt();
      return;
    }
    std::shared_ptr<Inbox> inbox = inbox_;
    lookup_ = std::make_unique<net::HostLookup>(cfg_.host, cfg_.port, [inbox] { inbox->wake(); });
    state_ = State::LookingUp;
  }

  bool attempt() {
    refused_.clear();
    libError_.clear();
    mosq_ = mosquitto_new(cfg_.clientId.c_str(), true, this);
    if (!mosq_) {
      fail("cannot make a client: " + os::errnoText(errno));
      return false;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                         cfg_.protocol == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    mosquitto_max_inflight_messages_set(mosq_, kInflight);
    mosquitto_connect_callback_set(mosq_, onConnectCb);
    mosquitto_message_callback_set(mosq_, onMessageCb);
    mosquitto_publish_callback_set(mosq_, onPublishCb);
    mosquitto_log_callback_set(mosq_, onLogCb);
    std::string status = cfg_.prefix + "/status";
    int rc = mosquitto_will_set(mosq_, status.c_str(), 7, "offline", cfg_.qosState, true);
    if (rc == MOSQ_ERR_SUCCESS && !cfg_.username.empty()) {
      rc = mosquitto_username_pw_set(mosq_, cfg_.username.c_str(),
                                     cfg_.password.empty() ? nullptr : cfg_.password.c_str());
    }
    if (rc == MOSQ_ERR_SUCCESS && cfg_.usesTls() && cfg_.tlsCaFile.empty()) {
      std::string why;
      trust_ = mqtt::SystemTrust::make(cfg_, &why);
      if (!trust_) {
        fail("TLS: " + why);
        return false;
      }
      if (!trust_->roots().empty() && trust_->roots() != loggedRoots_) {
        log::info(nullptr, "mqtt: TLS without tls_ca_file: verifying the broker against %s",
                  trust_->roots().c_str());
        loggedRoots_ = trust_->roots();
      }
      rc = mosquitto_int_option(mosq_, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
      if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_void_option(mosq_, MOSQ_OPT_SSL_CTX, trust_->context());
      }
    } else if (rc == MOSQ_ERR_SUCCESS && cfg_.usesTls()) {
      rc = mosquitto_tls_set(mosq_, cfg_.tlsCaFile.c_str(),
                             nullptr, cfg_.tlsCertFile.empty() ? nullptr : cfg_.tlsCertFile.c_str(),
                             cfg_.tlsKeyFile.empty() ? nullptr : cfg_.tlsKeyFile.c_str(), nullptr);
      if (rc != MOSQ_ERR_SUCCESS) {
        fail("TLS files: " + std::string(mosquitto_strerror(rc)) +
             " (tls_ca_file, tls_cert_file and tls_key_file must be readable PEM files)");
        return false;
      }
      if (!cfg_.tlsVerify) {
        mosquitto_tls_opts_set(mosq_, 0, nullptr, nullptr);
        mosquitto_tls_insecure_set(mosq_, true);
      }
    }
    if (rc != MOSQ_ERR_SUCCESS) {
      fail(mosquitto_strerror(rc));
      return false;
    }
    errno = 0;
    rc = mosquitto_connect_async(mosq_, cfg_.host.c_str(), cfg_.port, cfg_.keepalive);
    if (rc != MOSQ_ERR_SUCCESS) {
      fail(causeOf(rc));
      return false;
    }
    state_ = State::Connecting;
    connackBy_ = Clock::now() + std::chrono::milliseconds(kConnackWaitMs);
    return true;
  }

  // Hands one message to libmosquitto; it counts as in flight until it has
  // gone out (QoS 0) or was acknowledged.
  int handOver(const Message& m) {
    int mid = 0;
    publishing_ = true;
    int rc = mosquitto_publish(mosq_, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()),
                               m.payload.data(), m.qos, m.retain);
    publishing_ = false;
    for (int done : doneEarly_) {
      if (done != mid) inflight_.erase(done);
    }
    bool early = doneEarly_.count(mid) != 0;
    doneEarly_.clear();
    if (rc == MOSQ_ERR_SUCCESS && !early) inflight_.insert(mid);
    return rc;
  }

  void publishQueued() {
    Message m;
    while (state_ == State::Connected && static_cast<int>(inflight_.size()) < kInflight &&
           queue_.pop(&m)) {
      int rc = handOver(m);
      if (rc == MOSQ_ERR_SUCCESS) {
        published_++;
        if (m.level) sent_[m.topic] = m.payload;
      } else if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO) {
        queue_.unpop(m);
        fail(causeOf(rc));
      } else {
        log::error(nullptr, "mqtt: cannot publish %s: %s", m.topic.c_str(), mosquitto_strerror(rc));
      }
    }
  }

  void reportDrops(Clock::time_point now) {
    std::uint64_t total = superseded_ + overflow_;
    if (total != reportedDrops_ && now - lastDropLog_ >= std::chrono::seconds(10)) {
      bool room = overflow_ != reportedOverflow_;
      reportedOverflow_ = overflow_;
      log::write(room ? log::Level::Warn : log::Level::Info, nullptr,
                "mqtt: %llu queued messages dropped so far while the broker was away or slow "
                "(%llu replaced by newer values, %llu for room); the newest state of every unit "
                "is kept",
                static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(superseded_.load()),
                static_cast<unsigned long long>(overflow_.load()));
      reportedDrops_ = total;
      lastDropLog_ = now;
    }
  }

  void loop() {
    backoffMs_ = cfg_.reconnectFirstMs;
    enqueueStatus("online");
    syncAll(false);
    auto nextBeat = Clock::now() + std::chrono::seconds(1);
    while (!stopping_) {
      auto now = Clock::now();
      if (state_ == State::Idle && now >= retryAt_) lookUpBroker();
      if (state_ == State::LookingUp && lookup_->finished()) {
        const std::string error = lookup_->error();
        lookup_.reset();
        state_ = State::Idle;
        if (error.empty()) {
          attempt();
        } else {
          fail("cannot look up " + cfg_.host + ": " + error);
        }
      }
      if (state_ == State::Connecting && Clock::now() > connackBy_) {
        fail("no answer to the connect request within " + std::to_string(kConnackWaitMs / 1000) +
             " s");
      }

      polls_.clear();
      std::size_t woken = polls_.add(inbox_->waker.socket(), true, false);
      int sock = mosq_ ? mosquitto_socket(mosq_) : -1;
      std::size_t broker = 0;
      if (sock >= 0) {
        broker = polls_.add(static_cast<net::Socket>(sock), true, mosquitto_want_write(mosq_));
      }
      int waitMs = 1000;
      if (state_ == State::Idle) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(retryAt_ - Clock::now());
        waitMs = static_cast<int>(std::max<long long>(0, std::min<long long>(1000, left.count())));
      }
      if (!polls_.wait(waitMs)) {
        log::error(nullptr, "mqtt: poll: %s", net::lastErrorText().c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (stopping_) break;
      if (polls_.readable(woken)) takeInbox();

      if (mosq_ && sock >= 0) {
        int rc = MOSQ_ERR_SUCCESS;
        if (polls_.readable(broker)) rc = mosquitto_loop_read(mosq_, 1);
        if (rc == MOSQ_ERR_SUCCESS && mosq_ && polls_.writable(broker)) {
          rc = mosquitto_loop_write(mosq_, 1);
        }
        if (!refused_.empty()) {
          fail(refused_);
        } else if (rc != MOSQ_ERR_SUCCESS) {
          fail(causeOf(rc));
        }
      }
      if (mosq_) {
        int rc = mosquitto_loop_misc(mosq_);
        if (rc != MOSQ_ERR_SUCCESS) fail(causeOf(rc));
      }
      publishQueued();
      if (mosq_ && state_ == State::Connected && mosquitto_want_write(mosq_)) {
        int rc = mosquitto_loop_write(mosq_, 1);
        if (rc != MOSQ_ERR_SUCCESS) fail(causeOf(rc));
      }

      now = Clock::now();
      if (queue_.empty() && queue_.takeEvicted()) syncAll(false);  // what was dropped for room
      reportDrops(now);
      if (!queue_.empty() && now - lastBacklogLog_ >= std::chrono::seconds(10)) {
        log::debug(nullptr, "mqtt: %zu messages queued, %zu in flight", queue_.size(),
                   inflight_.size());
        lastBacklogLog_ = now;
      }
      if (now >= nextBeat) {
        nextBeat = now + std::chrono::seconds(1);
        for (const UnitView& v : s_.image.units()) {
          auto it = pubs_.find(v->id);
          if (it == pubs_.end() || now - it->second.lastState >= std::chrono::seconds(cfg_.heartbeat)) {
            sync(v, false, now);
          }
        }
      }
    }
    finish();
  }

  // A clean stop: every unit's availability "offline" (the gateway no
  // longer watches them), then the status "offline" as the last word (the
  // broker sends no will after a clean disconnect), then the disconnect.
  // What else is queued is dropped.
  void finish() {
    if (mosq_ && state_ == State::Connected) {
      inflight_.clear();
      for (const auto& [id, p] : pubs_) {
        if (p.announced) handOver(Message{base(p.name) + "/availability", "offline", 1, true, true});
      }
      if (handOver(Message{cfg_.prefix + "/status", "offline", 1, true, true}) == MOSQ_ERR_SUCCESS) {
        auto end = Clock::now() + std::chrono::milliseconds(400);
        while (!inflight_.empty() && Clock::now() < end) {
          if (mosquitto_loop(mosq_, 20, 1) != MOSQ_ERR_SUCCESS) break;
        }
      }
      mosquitto_disconnect(mosq_);
      mosquitto_loop_write(mosq_, 1);
      log::info(nullptr, "mqtt: disconnected from %s", where().c_str());
    }
    teardown();
  }

  enum class State { Idle, LookingUp, Connecting, Connected };

  Services& s_;
  MqttConfig cfg_;
  Queue queue_;
  std::shared_ptr<Inbox> inbox_;
  Subscription sub_;
  std::thread thread_;
  bool running_ = false;
  std::atomic<bool> stopping_{false};

  // The thread's own.
  net::PollSet polls_;
  mosquitto* mosq_ = nullptr;
  State state_ = State::Idle;
  std::set<int> inflight_;
  std::set<int> doneEarly_;
  bool publishing_ = false;
  std::unordered_map<std::string, std::string> sent_;
  std::map<std::uint32_t, UnitPub> pubs_;
  std::string refused_, libError_, lastCause_;
  std::unique_ptr<mqtt::SystemTrust> trust_;  // TLS without tls_ca_file, for the attempt
  std::unique_ptr<net::HostLookup> lookup_;   // the broker's name, before an attempt
  std::string loggedRoots_;
  int backoffMs_ = 500;
  Clock::time_point retryAt_{}, connackBy_{}, lastWarn_{}, lastDropLog_{}, lastBacklogLog_{};
  std::uint64_t reportedDrops_ = 0;
  std::uint64_t reportedOverflow_ = 0;

  std::atomic<std::uint64_t>& published_;
  std::atomic<std::uint64_t>& superseded_;
  std::atomic<std::uint64_t>& overflow_;
  std::atomic<std::uint64_t>& connects_;
  std::atomic<std::uint64_t>& connectFailures_;
  std::atomic<std::uint64_t>& commandsOk_;
  std::atomic<std::uint64_t>& commandsRefused_;
  std::atomic<std::uint64_t>& commandsFailed_;
};

}  // namespace

std::unique_ptr<Adapter> makeMqtt(Services& services, const CoreConfig&, const MqttConfig& config) {
  if (!config.enabled) return nullptr;
  return std::make_unique<MqttAdapter>(services, config);
}

}  // namespace gw
