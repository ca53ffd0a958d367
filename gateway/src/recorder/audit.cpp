#include "recorder/audit.h"

#include <cstdio>

#include "model/identity_text.h"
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

// The audit's side, client, topic and Modbus unit from an Origin (false for
// the gateway's own commands, which have no side).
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

// What a changing command asks, as the audit's short text: "output 2 on".
std::string describe(const Command& c) {
  switch (c.kind) {
    case Command::Kind::SetOutput:
      return "output " + std::to_string(c.channel) + (c.value ? " on" : " off");
    case Command::Kind::SetOutputs:
      return "outputs " + hex(c.bits) + " (mask " + hex(c.mask) + ")";
    case Command::Kind::Pulse: return std::string("pulse counting ") + (c.value ? "on" : "off");
    case Command::Kind::SetParams: {
      std::string t = "set";
      const char* sep = " ";
      for (const auto& [p, v] : c.params) {
        t += sep;
        t += paramName(p);
        t += "=" + std::to_string(v);
        sep = ", ";
      }
      return t;
    }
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
    case Command::Kind::GetParams:
    case Command::Kind::GetSerial: break;  // reading commands are not audited
  }
  return c.name();
}

}  // namespace

bool AuditedCommands::begin(const Origin& origin, history::AuditEntry* entry) const {
  if (!store_() || !auditOrigin(origin, entry)) return false;
  entry->asked = history::nowMs();
  return true;
}

Completion AuditedCommands::audited(history::AuditEntry entry, Completion done) {
  return [this, entry = std::move(entry), done = std::move(done)](const Result& r) mutable {
    entry.finished = history::nowMs();
    entry.outcome = outcomeOf(r);
    entry.code = r.ok() ? 0 : r.code;
    entry.message = r.ok() ? "" : r.text;
    std::shared_ptr<history::Store> store = store_();
    if (!store) {
      if (done) done(r);
      return;
    }
    store->audit(entry, [done = std::move(done), r](history::Store::AuditResult) {
      if (done) done(r);
    });
  };
}

std::uint64_t AuditedCommands::submit(std::uint32_t unit, Command command, Origin origin,
                                      Completion done) {
  history::AuditEntry entry;
  if (!changes(command) || !begin(origin, &entry)) {
    return inner_.submit(unit, std::move(command), std::move(origin), std::move(done));
  }
  entry.command = describe(command);
  if (UnitView v = image_.unit(unit)) entry.unit = Recorder::idOf(*v);
  return inner_.submit(unit, std::move(command), std::move(origin),
                       audited(std::move(entry), std::move(done)));
}

void AuditedCommands::search(Origin origin, Completion done) {
  history::AuditEntry entry;
  if (!begin(origin, &entry)) {
    inner_.search(std::move(origin), std::move(done));
    return;
  }
  entry.command = "search";
  inner_.search(std::move(origin), audited(std::move(entry), std::move(done)));
}

void AuditedCommands::setIp(const std::uint8_t mac[6], const std::string& ip, Origin origin,
                            Completion done) {
  history::AuditEntry entry;
  if (!begin(origin, &entry)) {
    inner_.setIp(mac, ip, std::move(origin), std::move(done));
    return;
  }
  std::string text = macText(mac);
  entry.command = "address " + ip + " for " + text;
  if (UnitView v = image_.byMac(text)) entry.unit = Recorder::idOf(*v);
  inner_.setIp(mac, ip, std::move(origin), audited(std::move(entry), std::move(done)));
}

}  // namespace gw
