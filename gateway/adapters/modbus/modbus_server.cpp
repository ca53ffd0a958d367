#include "modbus/modbus_server.h"

#include <modbus/modbus.h>

#include <chrono>
#include <future>

#include "log/log.h"
#include "modbus/modbus_map.h"
#include "os/net.h"

namespace gw::modbus {
namespace {

using Clock = std::chrono::steady_clock;

// At most one line per second for a repeating event; the lines left out are
// counted in the next one.
class RateLimitedLog {
 public:
  void warn(const char* format, const std::string& arg) {
    std::lock_guard<std::mutex> g(lock_);
    auto now = Clock::now();
    if (now - last_ < std::chrono::seconds(1)) {
      suppressed_++;
      return;
    }
    last_ = now;
    std::string more = suppressed_ ? " (" + std::to_string(suppressed_) + " more since the last line)" : "";
    suppressed_ = 0;
    log::warn(nullptr, format, arg.c_str(), more.c_str());
  }

 private:
  std::mutex lock_;
  Clock::time_point last_{};
  int suppressed_ = 0;
};

int exceptionFor(Status s) {
  switch (s) {
    case Status::Ok: return 0;
    case Status::NoUnit: return MODBUS_EXCEPTION_GATEWAY_PATH;
    case Status::Offline: return MODBUS_EXCEPTION_GATEWAY_TARGET;
    case Status::Unsupported: return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    case Status::Refused: return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    case Status::Failed: return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
    case Status::Busy: return MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY;
  }
  return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
}

}  // namespace

struct Server::Client {
  net::Socket socket = net::kNoSocket;
  std::string peer;
  std::thread thread;
  std::atomic<bool> done{false};
};

Server::Server(Services& services, const ModbusConfig& config)
    : services_(services), config_(config) {}

Server::~Server() { stop(); }

int Server::clients() const {
  std::lock_guard<std::mutex> g(lock_);
  int n = 0;
  for (const auto& c : clients_) n += c->done ? 0 : 1;
  return n;
}

bool Server::start(std::string* error) {
  std::uint32_t address = 0;
  if (!parseIpv4(config_.listen, &address)) {
    if (error) *error = "not an IPv4 address: " + config_.listen;
    return false;
  }
  waker_ = std::make_unique<net::Waker>();
  if (!waker_->ok()) {
    if (error) *error = "cannot make the wake-up of the server's threads: " + net::lastErrorText();
    waker_.reset();
    return false;
  }
  std::string why;
  listener_ = net::listenTcp(config_.listen, config_.port, &why);
  if (listener_ == net::kNoSocket) {
    if (error) {
      *error = "cannot listen on " + config_.listen + ":" + std::to_string(config_.port) + ": " +
               why;
    }
    waker_.reset();
    return false;
  }
  stopping_ = false;
  started_ = true;
  acceptor_ = std::thread([this] { acceptLoop(); });
  std::string allow = config_.allow.empty() ? "any client" : std::to_string(config_.allow.size()) +
                                                                 " allowed address(es)";
  log::info(nullptr, "modbus: listening on %s:%d (%s, at most %d clients)", config_.listen.c_str(),
            config_.port, allow.c_str(), config_.maxClients);
  for (const UnitView& u : services_.image.units()) {
    if (u->modbusUnit == 0) {
      log::warn(u->name.c_str(), "modbus: no identifier (only 1..247 exist; set modbus_unit to "
                "give it one in place of another unit)");
    }
  }
  return true;
}

void Server::stop() {
  if (!started_) return;
  started_ = false;
  stopping_ = true;
  waker_->wake();
  if (acceptor_.joinable()) acceptor_.join();
  std::list<std::shared_ptr<Client>> all;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (auto& cl : clients_) {
      if (cl->socket != net::kNoSocket) net::shutdownBoth(cl->socket);  // ends a receive in progress
    }
    all.swap(clients_);
  }
  for (auto& cl : all) {
    if (cl->thread.joinable()) cl->thread.join();
  }
  net::close(listener_);
  listener_ = net::kNoSocket;
  waker_.reset();
  log::info(nullptr, "modbus: stopped");
}

void Server::reap() {
  std::list<std::shared_ptr<Client>> finished;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      if ((*it)->done) {
        finished.push_back(*it);
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) {
    if (c->thread.joinable()) c->thread.join();
  }
}

void Server::acceptLoop() {
  RateLimitedLog refusedLog;
  Counters& counters = services_.counters;
  auto& accepted = counters.get("quorvex_modbus_connections_total", "",
                                "Modbus TCP connections accepted");
  auto& refusedAllow = counters.get("quorvex_modbus_refused_total", "reason=\"allow\"",
                                    "Modbus TCP connections refused");
  auto& refusedFull = counters.get("quorvex_modbus_refused_total", "reason=\"max_clients\"");
  auto& refusedFds = counters.get("quorvex_modbus_refused_total", "reason=\"descriptors\"");
  net::PollSet polls;
  while (!stopping_) {
    polls.clear();
    std::size_t listening = polls.add(listener_, true, false);
    std::size_t woken = polls.add(waker_->socket(), true, false);
    bool waited = polls.wait(500);
    reap();
    if (!waited || polls.readable(woken) || !polls.readable(listening)) continue;
    net::Socket s = net::kNoSocket;
    std::uint32_t peer = 0;
    int peerPort = 0;
    net::Accepted a = net::accept(listener_, &s, &peer, &peerPort);
    if (a == net::Accepted::OutOfDescriptors) {
      refusedLog.warn("modbus: cannot accept a client: %s%s", net::lastErrorText());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (a != net::Accepted::Connection) continue;
    std::string who = net::addressText(peer) + ":" + std::to_string(peerPort);
    // A refusal is counted before the close, so a client that sees the close
    // finds it counted.
    // libmodbus waits with select(), which cannot watch every socket (see
    // net::fitsSelect): such a client is refused rather than served.
    if (!net::fitsSelect(s)) {
      refusedFds++;
      net::close(s);
      refusedLog.warn("modbus: client %s refused: too many open descriptors%s", who);
      continue;
    }
    if (!config_.allows(peer)) {
      refusedAllow++;
      net::close(s);
      refusedLog.warn("modbus: client %s refused: not in the allow list%s", who);
      continue;
    }
    if (clients() >= config_.maxClients) {
      refusedFull++;
      net::close(s);
      refusedLog.warn("modbus: client %s refused: max_clients reached%s", who);
      continue;
    }
    // libmodbus reads and writes a client's socket with blocking calls.
    net::setBlocking(s, true);
    accepted++;
    auto c = std::make_shared<Client>();
    c->socket = s;
    c->peer = who;
    log::debug(nullptr, "modbus: client %s connected", who.c_str());
    std::lock_guard<std::mutex> g(lock_);
    clients_.push_back(c);
    c->thread = std::thread([this, c] { clientLoop(c); });
  }
}

namespace {

// Serves one request; false when the connection must end.
class Request {
 public:
  Request(modbus_t* ctx, modbus_mapping_t* map, const std::uint8_t* req, int length,
          Services& services, const std::string& peer, const std::atomic<bool>& stopping)
      : ctx_(ctx), map_(map), req_(req), length_(length), services_(services), peer_(peer),
        stopping_(stopping) {
    offset_ = modbus_get_header_length(ctx);
  }

  bool serve() {
    if (length_ < offset_ + 1) return true;
    unit_ = req_[offset_ - 1];
    function_ = req_[offset_];
    address_ = length_ >= offset_ + 3 ? (req_[offset_ + 1] << 8 | req_[offset_ + 2]) : 0;
    count_ = length_ >= offset_ + 5 ? (req_[offset_ + 3] << 8 | req_[offset_ + 4]) : 0;
    services_.counters
        .get("quorvex_modbus_requests_total", "function=\"" + std::to_string(function_) + "\"",
             "Modbus requests by function code")++;
    UnitView u = unitFor(services_.image, unit_);
    if (!u) return exception(MODBUS_EXCEPTION_GATEWAY_PATH);
    if (int e = mapException(req_ + offset_, length_ - offset_)) return exception(e);
    // Values from the image are served while the unit is online (the input
    // registers always: they tell a client why it is not); what goes to the
    // unit (holding registers, writes) while it is connected, as on every
    // side.
    bool fromImage = function_ == MODBUS_FC_READ_COILS ||
                     function_ == MODBUS_FC_READ_DISCRETE_INPUTS;
    if (fromImage ? !u->online()
                  : function_ != MODBUS_FC_READ_INPUT_REGISTERS && !u->connected) {
      return exception(MODBUS_EXCEPTION_GATEWAY_TARGET);
    }
    switch (function_) {
      case MODBUS_FC_READ_COILS:
      case MODBUS_FC_READ_DISCRETE_INPUTS:
        for (int i = 0; i < kBits; ++i) {
          map_->tab_bits[i] = (u->outputs >> i) & 1u;
          map_->tab_input_bits[i] = (u->inputs >> i) & 1u;
        }
        return reply();
      case MODBUS_FC_READ_INPUT_REGISTERS: {
        // The totals are asked of the history only by a read that reaches them.
        UnitTotals totals;
        if (address_ + count_ > kTotalsRegister) totals = services_.history.totals(u->macHex());
        inputRegisters(*u, totals, map_->tab_input_registers, Clock::now());
        return reply();
      }
      case MODBUS_FC_READ_HOLDING_REGISTERS: return readHolding(*u);
      case MODBUS_FC_WRITE_SINGLE_COIL: return writeCoil(*u);
      case MODBUS_FC_WRITE_MULTIPLE_COILS: return writeCoils(*u);
      case MODBUS_FC_WRITE_SINGLE_REGISTER: return writeRegisters(*u, address_, 1, offset_ + 3);
      case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
        return writeRegisters(*u, address_, count_, offset_ + 6);
      default: return exception(MODBUS_EXCEPTION_ILLEGAL_FUNCTION);  // outside the map
    }
  }

 private:
  bool reply() { return modbus_reply(ctx_, req_, length_, map_) >= 0; }

  // A command for the unit, from this client.
  std::future<Result> submit(const UnitSnapshot& u, Command c) {
    return services_.commands.submit(u.id, std::move(c),
                                     Origin{"modbus", peer_, std::to_string(unit_)});
  }

  bool exception(int code) {
    services_.counters
        .get("quorvex_modbus_exceptions_total", "code=\"" + std::to_string(code) + "\"",
             "Modbus exception replies by exception code")++;
    return modbus_reply_exception(ctx_, req_, static_cast<unsigned>(code)) >= 0;
  }

  // Waits for a command's result; false (no result) when the server stops.
  bool wait(std::future<Result>& f, Result* out) {
    while (f.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (stopping_) return false;
    }
    *out = f.get();
    return true;
  }

  bool finish(std::future<Result>& f, const std::function<void(const Result&)>& onOk = nullptr) {
    Result r;
    if (!wait(f, &r)) return false;
    if (!r.ok()) return exception(exceptionFor(r.status));
    if (onOk) onOk(r);
    return reply();
  }

  // The handlers below get requests that fit the map (mapException); they
  // check what the unit's model has.
  bool readHolding(const UnitSnapshot& u) {
    std::vector<Param> which;
    for (int a = address_; a < address_ + count_; ++a) {
      Param p = kHoldingParams[a];
      if (!u.caps.has(p)) return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
      which.push_back(p);
    }
    std::future<Result> f = submit(u, Command::getParams(which));
    return finish(f, [&](const Result& r) {
      for (const auto& [p, v] : r.params) {
        map_->tab_registers[holdingRegister(p)] = static_cast<std::uint16_t>(v);
      }
    });
  }

  bool writeCoil(const UnitSnapshot& u) {
    if (address_ >= u.caps.outputs) return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    std::future<Result> f = submit(u, Command::setOutput(address_, count_ == 0xFF00));
    return finish(f);
  }

  bool writeCoils(const UnitSnapshot& u) {
    if (address_ + count_ > u.caps.outputs) {
      return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    }
    std::uint32_t bits = 0, mask = 0;
    for (int i = 0; i < count_; ++i) {
      int on = (req_[offset_ + 6 + i / 8] >> (i % 8)) & 1;
      mask |= 1u << (address_ + i);
      if (on) bits |= 1u << (address_ + i);
    }
    std::future<Result> f = submit(u, Command::setOutputs(bits, mask));
    return finish(f);
  }

  bool writeRegisters(const UnitSnapshot& u, int address, int count, int dataAt) {
    std::vector<std::pair<Param, int>> values;
    for (int i = 0; i < count; ++i) {
      Param p = kHoldingParams[address + i];
      if (!u.caps.has(p)) return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
      int v = req_[dataAt + 2 * i] << 8 | req_[dataAt + 2 * i + 1];
      values.push_back({p, v});
    }
    std::future<Result> f = submit(u, Command::setParams(values));
    return finish(f);
  }

  modbus_t* ctx_;
  modbus_mapping_t* map_;
  const std::uint8_t* req_;
  int length_;
  Services& services_;
  const std::string& peer_;
  const std::atomic<bool>& stopping_;
  int offset_ = 7;
  int unit_ = 0, function_ = 0, address_ = 0, count_ = 0;
};

}  // namespace

void Server::clientLoop(const std::shared_ptr<Client>& c) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", config_.port);
  modbus_mapping_t* map = modbus_mapping_new(kBits, kBits, kHoldingRegisters, kInputRegisters);
  if (ctx == nullptr || map == nullptr) {
    log::error(nullptr, "modbus: out of memory for client %s", c->peer.c_str());
  } else {
    // libmodbus keeps a socket as an int, also on Windows (whose SOCKET
    // values are small handles).
    modbus_set_socket(ctx, static_cast<int>(c->socket));
    // A frame that stops half-way is given up after a second.
    modbus_set_byte_timeout(ctx, 1, 0);
    modbus_set_indication_timeout(ctx, 1, 0);
    std::uint8_t req[MODBUS_TCP_MAX_ADU_LENGTH];
    Clock::time_point lastRequest = Clock::now();
    net::PollSet polls;
    std::size_t client = polls.add(c->socket, true, false);
    std::size_t woken = polls.add(waker_->socket(), true, false);
    while (!stopping_) {
      if (!polls.wait(250)) break;
      if (stopping_ || polls.readable(woken)) break;
      if (!polls.readable(client)) {
        if (config_.idleTimeoutS > 0 &&
            Clock::now() - lastRequest > std::chrono::seconds(config_.idleTimeoutS)) {
          log::debug(nullptr, "modbus: client %s idle for %d s, closed", c->peer.c_str(),
                     config_.idleTimeoutS);
          break;
        }
        continue;
      }
      int length = modbus_receive(ctx, req);
      if (length < 0) break;  // closed, reset, or a frame libmodbus would not take
      if (length == 0) continue;
      lastRequest = Clock::now();
      Request r(ctx, map, req, length, services_, c->peer, stopping_);
      if (!r.serve()) break;
    }
  }
  if (map) modbus_mapping_free(map);
  {
    std::lock_guard<std::mutex> g(lock_);
    net::close(c->socket);
    c->socket = net::kNoSocket;
  }
  if (ctx) modbus_free(ctx);  // its socket is closed above
  log::debug(nullptr, "modbus: client %s gone", c->peer.c_str());
  c->done = true;
}

std::unique_ptr<Adapter> make(Services& services, const CoreConfig&, const ModbusConfig& config) {
  if (!config.enabled) return nullptr;
  return std::make_unique<Server>(services, config);
}

}  // namespace gw::modbus
