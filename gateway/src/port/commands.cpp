#include "port/commands.h"

#include <memory>

namespace gw {
namespace {

// A completion that fulfils a promise, and the promise's future.
std::pair<Completion, std::future<Result>> promised() {
  auto p = std::make_shared<std::promise<Result>>();
  std::future<Result> f = p->get_future();
  return {[p](const Result& r) { p->set_value(r); }, std::move(f)};
}

const int kBaudRates[] = {300,   600,   1200,   2400,   4800,   9600,  19200,
                          38400, 57600, 115200, 230400, 460800, 921600};

}  // namespace

bool knownBaudRate(int rate) {
  for (int r : kBaudRates) {
    if (r == rate) return true;
  }
  return false;
}

std::string baudRatesText() {
  std::string t;
  for (int r : kBaudRates) t += (t.empty() ? "" : ", ") + std::to_string(r);
  return t;
}

const char* statusName(Status s) {
  switch (s) {
    case Status::Ok: return "ok";
    case Status::NoUnit: return "no-unit";
    case Status::Offline: return "offline";
    case Status::Unsupported: return "unsupported";
    case Status::Refused: return "refused";
    case Status::Failed: return "failed";
    case Status::Busy: return "busy";
  }
  return "?";
}

Command Command::setOutput(int channel, bool on) {
  Command c;
  c.kind = Kind::SetOutput;
  c.channel = channel;
  c.value = on ? 1 : 0;
  return c;
}

Command Command::setOutputs(std::uint32_t bits, std::uint32_t mask) {
  Command c;
  c.kind = Kind::SetOutputs;
  c.bits = bits;
  c.mask = mask;
  return c;
}

Command Command::pulse(bool on) {
  Command c;
  c.kind = Kind::Pulse;
  c.value = on ? 1 : 0;
  return c;
}

Command Command::getParams(std::vector<Param> which) {
  Command c;
  c.kind = Kind::GetParams;
  for (Param p : which) c.params.push_back({p, 0});
  return c;
}

Command Command::setParams(std::vector<std::pair<Param, int>> values) {
  Command c;
  c.kind = Kind::SetParams;
  c.params = std::move(values);
  return c;
}

Command Command::getSerial() {
  Command c;
  c.kind = Kind::GetSerial;
  return c;
}

Command Command::setSerial(const SerialParams& s) {
  Command c;
  c.kind = Kind::SetSerial;
  c.serial = s;
  return c;
}

Command Command::reset() {
  Command c;
  c.kind = Kind::Reset;
  return c;
}

Command Command::firmware(std::string intelHex) {
  Command c;
  c.kind = Kind::Firmware;
  c.text = std::move(intelHex);
  return c;
}

std::future<Result> Commands::submit(std::uint32_t unit, Command command, Origin origin) {
  auto [done, result] = promised();
  submit(unit, std::move(command), std::move(origin), std::move(done));
  return std::move(result);
}

std::future<Result> Commands::search(Origin origin) {
  auto [done, result] = promised();
  search(std::move(origin), std::move(done));
  return std::move(result);
}

const char* Command::name() const {
  switch (kind) {
    case Kind::SetOutput: return "set-output";
    case Kind::SetOutputs: return "set-outputs";
    case Kind::Pulse: return "pulse";
    case Kind::GetParams: return "get-parameters";
    case Kind::SetParams: return "set-parameters";
    case Kind::GetSerial: return "get-serial";
    case Kind::SetSerial: return "set-serial";
    case Kind::Reset: return "reset";
    case Kind::Firmware: return "firmware";
  }
  return "?";
}

}  // namespace gw
