// The routes under /api/units/{unit}: a unit's state, its outputs,
// parameters and serial settings, its address, a restart, a firmware upload.
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>

#include "http/api.h"
#include "http/http_adapter.h"
#include "http/replies.h"
#include "http/server.h"

namespace gw::http {

using nlohmann::json;

namespace {

constexpr const char* kUnit = "/api/units/{name}";

json paramsJson(const Result& r) {
  json out = json::object();
  for (const auto& [p, v] : r.params) out[paramName(p)] = v;
  return out;
}

json serialJson(const SerialParams& s) {
  return json{{"baud_rate", s.baudRate},       {"data_bits", s.dataBits},
              {"parity", s.parity},            {"stop_bits", s.stopBits},
              {"flow_control", s.flowControl}, {"port", s.port}};
}

// Whether text looks like Intel HEX: every line that is not empty starts
// with ':' followed by hexadecimal digits. The library checks the records.
bool looksLikeIntelHex(const std::string& text, std::string* why) {
  std::size_t pos = 0;
  int line = 0;
  bool any = false;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    line++;
    std::string_view l(text.data() + pos, end - pos);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (!l.empty()) {
      bool ok = l[0] == ':' && l.size() >= 11;
      for (std::size_t i = 1; ok && i < l.size(); ++i) {
        ok = std::isxdigit(static_cast<unsigned char>(l[i])) != 0;
      }
      if (!ok) {
        *why = "line " + std::to_string(line) + " is not an Intel HEX record";
        return false;
      }
      any = true;
    }
    pos = end + 1;
  }
  if (!any) *why = "the body holds no Intel HEX records";
  return any;
}

// The unit a route names; answers 404 when there is none.
UnitView unitOf(Api& api, Exchange& ex, const Params& p) {
  UnitView u = api.image.byName(p[0]);
  if (!u) ex.answer(errorResponse(404, "no unit named \"" + p[0] + "\""));
  return u;
}

// The unit and the JSON object body of a changing route (the token was
// checked before the body came); empty after answering 404, 400 or 413.
UnitView changeOf(Api& api, Exchange& ex, const Params& p, json* body) {
  UnitView u = unitOf(api, ex, p);
  Response error;
  if (u && !jsonBody(ex.request(), body, &error)) {
    ex.answer(std::move(error));
    return nullptr;
  }
  return u;
}

// Runs a command on the unit; `then` turns its result into the answer (on
// an engine thread: it captures nothing of the adapter).
void runCommand(Api& api, Exchange& ex, const UnitView& u, Command c,
                std::function<Response(const Result&)> then) {
  Later later = ex.defer(api.commandWait(),
                         errorResponse(504, "the unit did not answer in time; the command may "
                                            "still run"));
  api.commands.submit(u->id, std::move(c), Api::origin(ex),
                      [later, then = std::move(then)](const Result& r) { later(then(r)); });
}

void putOutput(Api& api, Exchange& ex, const Params& p) {
  json body;
  UnitView u = changeOf(api, ex, p, &body);
  if (!u) return;
  unsigned long long ch = std::strtoull(p[1].c_str(), nullptr, 10);
  int value = 0;
  std::string why;
  if (!intMember(body, "value", 0, 1, &value, &why, true)) {
    ex.answer(errorResponse(400, why + " (0 or 1)"));
    return;
  }
  if ((u->identified && ch >= static_cast<unsigned>(u->caps.outputs)) || ch > 31) {
    ex.answer(errorResponse(400, "the unit has " + std::to_string(u->caps.outputs) +
                                     " outputs (0.." + std::to_string(u->caps.outputs - 1) +
                                     "); there is no output " + p[1]));
    return;
  }
  int channel = static_cast<int>(ch);
  runCommand(api, ex, u, Command::setOutput(channel, value != 0), [channel, value](const Result& r) {
    return resultResponse(r, json{{"channel", channel}, {"value", value}, {"outputs", r.outputs}});
  });
}

void putOutputs(Api& api, Exchange& ex, const Params& p) {
  json body;
  UnitView u = changeOf(api, ex, p, &body);
  if (!u) return;
  std::uint32_t bits = 0, mask = 0;
  if (body.contains("outputs")) {
    const json& a = body["outputs"];
    if (!a.is_array() || a.empty() || a.size() > 32) {
      ex.answer(errorResponse(400, "\"outputs\" must be an array of 0/1, one per output"));
      return;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
      int v;
      if (a[i].is_boolean()) {
        v = a[i].get<bool>();
      } else if (a[i].is_number_integer() && (a[i] == 0 || a[i] == 1)) {
        v = a[i].get<int>();
      } else {
        ex.answer(errorResponse(400, "\"outputs\"[" + std::to_string(i) + "] must be 0 or 1"));
        return;
      }
      mask |= 1u << i;
      if (v) bits |= 1u << i;
    }
  } else if (body.contains("bits")) {
    int b = 0, m = 0xFFFF;
    std::string why;
    if (!intMember(body, "bits", 0, 0xFFFF, &b, &why) ||
        (body.contains("mask") && !intMember(body, "mask", 0, 0xFFFF, &m, &why))) {
      ex.answer(errorResponse(400, why));
      return;
    }
    bits = static_cast<std::uint32_t>(b);
    mask = static_cast<std::uint32_t>(m);
  } else {
    ex.answer(errorResponse(400, "give \"outputs\": [0/1, ...] or \"bits\" (and \"mask\")"));
    return;
  }
  if (u->identified) {
    std::uint32_t have = u->caps.outputMask();
    if ((mask & ~have) != 0 && (bits & ~have) != 0) {
      ex.answer(errorResponse(400, "the unit has " + std::to_string(u->caps.outputs) + " outputs"));
      return;
    }
  }
  int count = u->caps.outputs;
  runCommand(api, ex, u, Command::setOutputs(bits, mask), [count](const Result& r) {
    return resultResponse(r, json{{"outputs", bitsJson(r.outputs, count)}});
  });
}

void getParameters(Api& api, Exchange& ex, const Params& p) {
  UnitView u = unitOf(api, ex, p);
  if (!u) return;
  std::vector<Param> which;
  for (int i = 0; i < kParamCount; ++i) {
    if (u->caps.has(static_cast<Param>(i))) which.push_back(static_cast<Param>(i));
  }
  if (which.empty()) {
    if (!u->connected) {
      Result off = Result::failure(Status::Offline, u->errorText, u->errorCode);
      ex.answer(errorResponse(409, failureMessage(off), &off));
    } else {
      ex.answer(jsonResponse(200, json::object()));
    }
    return;
  }
  runCommand(api, ex, u, Command::getParams(which),
             [](const Result& r) { return resultResponse(r, paramsJson(r)); });
}

void putParameters(Api& api, Exchange& ex, const Params& p) {
  json body;
  UnitView u = changeOf(api, ex, p, &body);
  if (!u) return;
  if (body.empty()) {
    ex.answer(errorResponse(400, "no parameters given"));
    return;
  }
  std::vector<std::pair<Param, int>> values;
  for (auto it = body.begin(); it != body.end(); ++it) {
    Param param;
    if (!parseParam(it.key(), &param)) {
      ex.answer(errorResponse(400, "unknown parameter \"" + it.key() + "\""));
      return;
    }
    if (u->identified && !u->caps.has(param)) {
      ex.answer(errorResponse(400, "the unit's model has no " + it.key()));
      return;
    }
    int v = 0;
    std::string why;
    if (!intMember(body, it.key().c_str(), -2147483648LL, 2147483647LL, &v, &why,
                   param == Param::PulseMode || param == Param::AutoSwitchingActive)) {
      ex.answer(errorResponse(400, why));
      return;
    }
    values.push_back({param, v});
  }
  runCommand(api, ex, u, Command::setParams(values),
             [](const Result& r) { return resultResponse(r, paramsJson(r)); });
}

void getSerial(Api& api, Exchange& ex, const Params& p) {
  UnitView u = unitOf(api, ex, p);
  if (!u) return;
  runCommand(api, ex, u, Command::getSerial(),
             [](const Result& r) { return resultResponse(r, serialJson(r.serial)); });
}

const char* const kSerialKeys[] = {"baud_rate", "data_bits", "parity",
                                   "stop_bits", "flow_control", "port"};

// The settings of `body` over the unit's current ones; false with *why.
bool mergeSerial(const json& body, SerialParams* sp, std::string* why) {
  int* fields[] = {&sp->baudRate, &sp->dataBits, &sp->parity,
                   &sp->stopBits, &sp->flowControl, &sp->port};
  const long long lo[] = {1, 7, 0, 1, 0, 1};
  const long long hi[] = {2147483647LL, 8, 2, 2, 255, 65535};
  for (int i = 0; i < 6; ++i) {
    if (body.contains(kSerialKeys[i]) && !intMember(body, kSerialKeys[i], lo[i], hi[i], fields[i], why)) {
      return false;
    }
  }
  return true;
}

void putSerial(Api& api, Exchange& ex, const Params& p) {
  json body;
  UnitView u = changeOf(api, ex, p, &body);
  if (!u) return;
  for (auto it = body.begin(); it != body.end(); ++it) {
    bool known = false;
    for (const char* k : kSerialKeys) known = known || it.key() == k;
    if (!known) {
      ex.answer(errorResponse(400, "unknown serial setting \"" + it.key() + "\""));
      return;
    }
  }
  SerialParams ranges;  // the ranges do not depend on the unit's values
  std::string why;
  if (!mergeSerial(body, &ranges, &why)) {
    ex.answer(errorResponse(400, why));
    return;
  }
  // Settings not given keep their value: read them first, then write.
  Later later = ex.defer(api.commandWait(),
                         errorResponse(504, "the unit did not answer in time; the command may "
                                            "still run"));
  Commands* commands = &api.commands;
  std::uint32_t id = u->id;
  Origin origin = Api::origin(ex);
  commands->submit(id, Command::getSerial(), origin,
                   [commands, id, origin, later, body](const Result& now) {
    if (!now.ok()) {
      later(resultResponse(now, json()));
      return;
    }
    SerialParams sp = now.serial;
    std::string unused;
    mergeSerial(body, &sp, &unused);
    commands->submit(id, Command::setSerial(sp), origin, [later, sp](const Result& written) {
      if (written.status == Status::Failed && written.code == 4) {
        // The library's answer to a baud rate it does not know.
        Result r = written;
        r.status = Status::Refused;
        later(errorResponse(400, "the library does not know the baud rate " +
                                     std::to_string(sp.baudRate), &r));
        return;
      }
      later(resultResponse(written, serialJson(written.serial)));
    });
  });
}

void putIp(Api& api, Exchange& ex, const Params& p) {
  json body;
  UnitView u = changeOf(api, ex, p, &body);
  if (!u) return;
  auto it = body.find("ip");
  std::uint32_t a = 0;
  if (it == body.end() || !it->is_string() || !parseIpv4(it->get<std::string>(), &a)) {
    ex.answer(errorResponse(400, "\"ip\" must be an IPv4 address as \"A.B.C.D\""));
    return;
  }
  if (!api.config.allowBroadcast) {
    ex.answer(errorResponse(409, "address assignment is off here ([http] allow_broadcast = "
                                 "false): it is sent by broadcast"));
    return;
  }
  if (!u->macKnown) {
    ex.answer(errorResponse(409, "the unit's MAC address is not known yet (it has not been "
                                 "reached or found)"));
    return;
  }
  if (api.image.searching()) {
    ex.answer(errorResponse(409, "a search is running; try again when it has ended"));
    return;
  }
  std::string ip = it->get<std::string>();
  Later later = ex.defer(api.commandWait(), errorResponse(504, "the module did not answer in time"));
  json ok = {{"mac", u->macText()}, {"ip", ip}};
  api.commands.setIp(u->mac.data(), ip, Api::origin(ex),
                     [later, ok](const Result& r) { later(resultResponse(r, ok)); });
}

void postReset(Api& api, Exchange& ex, const Params& p) {
  UnitView u = unitOf(api, ex, p);
  if (!u) return;
  runCommand(api, ex, u, Command::reset(),
             [](const Result& r) { return resultResponse(r, json{{"reset", true}}); });
}

void postFirmware(Api& api, Exchange& ex, const Params& p) {
  UnitView u = unitOf(api, ex, p);
  if (!u) return;
  std::string why;
  if (!looksLikeIntelHex(ex.request().body, &why)) {
    ex.answer(errorResponse(400, "the body must be the firmware as Intel HEX text: " + why));
    return;
  }
  if (u->identified && !u->caps.firmware) {
    ex.answer(errorResponse(400, "the unit's model takes no firmware update"));
    return;
  }
  // A job that starts is answered at once (202, its progress under
  // /api/jobs); one refused before it is queued (offline, a search,
  // stopping) is answered by its completion, which comes once its audit row
  // is in (on this thread or later). A job's own end answers nothing here.
  struct Start {
    std::mutex lock;
    bool returned = false;
    std::optional<Result> refused;
  };
  auto start = std::make_shared<Start>();
  Later later = ex.defer(api.commandWait(),
                         errorResponse(504, "the unit did not answer in time; the command may "
                                            "still run"));
  std::uint64_t job = api.commands.submit(
      u->id, Command::firmware(ex.request().body), Api::origin(ex),
      [start, later](const Result& r) {
        std::lock_guard<std::mutex> g(start->lock);
        if (start->returned) {
          // A refusal that came after its audit row; after a 202 (a job's
          // end) the request is answered and this one goes nowhere.
          later(resultResponse(r, json()));
        } else {
          start->refused = r;
        }
      });
  std::lock_guard<std::mutex> g(start->lock);
  start->returned = true;
  if (job == 0) {
    if (start->refused) later(resultResponse(*start->refused, json()));
    return;
  }
  Response res = jsonResponse(202, [&] {
    json body = {{"job", job}, {"url", "/api/jobs/" + std::to_string(job)}};
    if (auto j = api.image.job(job)) body["state"] = jobStateName(j->state);
    return body;
  }());
  res.header("Location", "/api/jobs/" + std::to_string(job));
  later(std::move(res));
}

}  // namespace

void addUnitRoutes(Router& router, Api& api) {
  auto token = [&api](const Request& r) { return api.tokenCheck(r); };
  auto route = [&](const char* method, std::string path, std::size_t maxBody, bool change,
                   void (*fn)(Api&, Exchange&, const Params&)) {
    Route r;
    r.method = method;
    r.pattern = std::move(path);
    r.maxBody = maxBody;
    if (change) r.check = token;
    r.handle = [&api, fn](Exchange& ex, const Params& p) { fn(api, ex, p); };
    router.add(std::move(r));
  };
  const std::string unit = kUnit;
  route("GET", unit, kMaxJsonBytes, false, [](Api& a, Exchange& ex, const Params& p) {
    if (UnitView u = unitOf(a, ex, p)) ex.answer(jsonText(200, a.texts.text(u)));
  });
  route("PUT", unit + "/outputs/{number}", kMaxJsonBytes, true, putOutput);
  route("PUT", unit + "/outputs", kMaxJsonBytes, true, putOutputs);
  route("GET", unit + "/parameters", kMaxJsonBytes, false, getParameters);
  route("PUT", unit + "/parameters", kMaxJsonBytes, true, putParameters);
  route("GET", unit + "/serial", kMaxJsonBytes, false, getSerial);
  route("PUT", unit + "/serial", kMaxJsonBytes, true, putSerial);
  route("PUT", unit + "/ip", kMaxJsonBytes, true, putIp);
  route("POST", unit + "/reset", kMaxJsonBytes, true, postReset);
  route("POST", unit + "/firmware", kMaxFirmwareBytes, true, postFirmware);
}

}  // namespace gw::http
