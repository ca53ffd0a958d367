#include "recorder/audit.h"

#include <atomic>
#include <cstdio>
#include <thread>

#include "recorder/recorder.h"

namespace gw {
namespace {

std::string hex(std::uint32_t v) {
  char t[16];
  std::snprintf(t, sizeof t, "0x%x", v);
  return t;
}

bool changes(const Command& c) {
  return c.kind != Command::Kind::GetParams && c.kind != Command::Kind::GetSerial;
}

history::Outcome outcomeOf(const Result& r) {
  if (r.ok()) return history::Outcome::Done;
  return r.status == Status::Failed ? history::Outcome::Failed : history::Outcome::Refused;
}

}  // namespace

struct AuditedCommands::Call {
  std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> returned{false};
};

bool auditOrigin(const Origin& o, history::AuditEntry* entry) {
  if (o.side == "http") {
    entry->side = history::Side::Http;
  } else if (o.side == "mqtt") {
    entry->side = history::Side::Mqtt;
    entry->topic = o.via;
  } else if (o.side == "modbus") {
    entry->side = history::Side::Modbus;
    entry->modbusUnit = std::atoi(o.via.c_str());
  } else {
    return false;
  }
  entry->client = o.client;
  return true;
}

std::string AuditedCommands::describe(const Command& c) {
  switch (c.kind) {
    case Command::Kind::SetOutput:
      return "output " + std::to_string(c.channel) + (c.value ? " on" : " off");
    case Command::Kind::SetOutputs:
      return "outputs " + hex(c.bits) + " (mask " + hex(c.mask) + ")";
    case Command::Kind::Pulse: return std::string("pulse counting ") + (c.value ? "on" : "off");
    case Command::Kind::GetParams:
    case Command::Kind::SetParams: {
      std::string t = c.kind == Command::Kind::GetParams ? "get" : "set";
      const char* sep = " ";
      for (const auto& [p, v] : c.params) {
        t += sep;
        t += paramName(p);
        if (c.kind == Command::Kind::SetParams) t += "=" + std::to_string(v);
        sep = ", ";
      }
      return t;
    }
    case Command::Kind::GetSerial: return "get serial settings";
    case Command::Kind::SetSerial: {
      const SerialParams& s = c.serial;
      return "serial " + std::to_string(s.baudRate) + " bit/s, " + std::to_string(s.dataBits) +
             " data bits, parity " + std::to_string(s.parity) + ", " +
             std::to_string(s.stopBits) + " stop bits, flow " + std::to_string(s.flowControl) +
             ", port " + std::to_string(s.port);
    }
    case Command::Kind::Reset: return "reset";
    case Command::Kind::Firmware:
      return "firmware (" + std::to_string(c.text.size()) + " bytes of Intel HEX)";
  }
  return c.name();
}

Completion AuditedCommands::audited(history::AuditEntry entry, std::shared_ptr<Call> call,
                                    Completion done) {
  return [this, entry = std::move(entry), call, done = std::move(done)](const Result& r) mutable {
    entry.finished = history::nowMs();
    entry.outcome = outcomeOf(r);
    entry.code = r.ok() ? 0 : r.code;
    entry.message = r.ok() ? "" : r.text;
    std::shared_ptr<history::Store> store = store_();
    bool atOnce = !call->returned && std::this_thread::get_id() == call->caller;
    if (!store) {
      if (done) done(r);
    } else if (atOnce) {
      store->audit(entry, [](history::Store::AuditResult) {});
      if (done) done(r);
    } else {
      store->audit(entry, [done = std::move(done), r](history::Store::AuditResult) {
        if (done) done(r);
      });
    }
  };
}

template <typename Inner>
void AuditedCommands::run(history::AuditEntry entry, Completion done, Inner inner) {
  auto call = std::make_shared<Call>();
  inner(audited(std::move(entry), call, std::move(done)));
  call->returned = true;
}

std::uint64_t AuditedCommands::submit(std::uint32_t unit, Command command, Origin origin,
                                      Completion done) {
  history::AuditEntry entry;
  if (!changes(command) || !store_() || !auditOrigin(origin, &entry)) {
    return inner_.submit(unit, std::move(command), std::move(origin), std::move(done));
  }
  entry.asked = history::nowMs();
  entry.command = describe(command);
  if (UnitView v = image_.unit(unit)) entry.unit = Recorder::idOf(*v);
  std::uint64_t job = 0;
  run(std::move(entry), std::move(done), [&](Completion c) {
    job = inner_.submit(unit, std::move(command), std::move(origin), std::move(c));
  });
  return job;
}

void AuditedCommands::search(Origin origin, Completion done) {
  history::AuditEntry entry;
  if (!store_() || !auditOrigin(origin, &entry)) {
    inner_.search(std::move(origin), std::move(done));
    return;
  }
  entry.asked = history::nowMs();
  entry.command = "search";
  run(std::move(entry), std::move(done),
      [&](Completion c) { inner_.search(std::move(origin), std::move(c)); });
}

void AuditedCommands::setIp(const std::uint8_t mac[6], const std::string& ip, Origin origin,
                            Completion done) {
  history::AuditEntry entry;
  if (!store_() || !auditOrigin(origin, &entry)) {
    inner_.setIp(mac, ip, std::move(origin), std::move(done));
    return;
  }
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
                mac[3], mac[4], mac[5]);
  entry.asked = history::nowMs();
  entry.command = "address " + ip + " for " + text;
  for (const UnitView& v : image_.units()) {
    if (v->macText() == text) entry.unit = Recorder::idOf(*v);
  }
  run(std::move(entry), std::move(done),
      [&](Completion c) { inner_.setIp(mac, ip, std::move(origin), std::move(c)); });
}

}  // namespace gw
