#include "session.h"

#include <cstring>

#include "Quorvex.h"
#include "cli.h"
#include "text.h"

namespace qcli {

namespace {

bool gShowOriginal = false;
bool gJapaneseFirst = false;

}  // namespace

void setMessageStyle(bool showOriginal, bool japaneseFirst) {
  gShowOriginal = showOriginal || japaneseFirst;
  gJapaneseFirst = japaneseFirst;
}

std::string errorText(int code, const std::string& original) {
  std::string line = "error " + std::to_string(code);
  // Socket errors speak the system's language; codes without a text of the
  // library's (0 among them) get none here either.
  if (code >= 10000 || original.empty()) {
    if (!original.empty()) line += ": " + original;
    return line;
  }
  const ListedMessage* listed = listedMessage(code);
  const char* english = listed ? listed->english : nullptr;
  if (!english) return line + ": " + original;
  if (!gShowOriginal) return line + ": " + english;
  if (gJapaneseFirst) return line + ": " + original + " (" + english + ")";
  return line + ": " + english + " (" + original + ")";
}

std::string lastErrorText() {
  const int code = QuorvexGetLastError();
  char message[1024];
  std::memset(message, 0, sizeof message);
  QuorvexGetLastErrorMessage(message);
  message[sizeof message - 1] = 0;
  return errorText(code, messageToUtf8(message, code));
}

Session::~Session() {
  if (started_) QuorvexEnd();
}

void Session::start() {
  if (!QuorvexInit()) throw Failure{"QuorvexInit: the socket layer did not start"};
  started_ = true;
  if (globals_.logMask >= 0) QuorvexSetLogLevel(globals_.logMask);
}

void Session::fail(const char* exportName) const {
  throw Failure{std::string(exportName) + ": " + lastErrorText()};
}

void Session::check(int ok, const char* exportName) const {
  if (ok <= 0) fail(exportName);
}

int Session::search(bool allowEmpty) {
  const int n = QuorvexSearch(globals_.waitMs);
  if (n < 0 || (n == 0 && !allowEmpty)) fail("QuorvexSearch");
  return n;
}

// Units that search did not identify (their data port is not the one search
// identifies on) are asked for their identity, so that --id and --model
// match them too. A unit that does not answer simply stays unmatched.
void Session::identifyUnknown(int count) {
  for (int i = 0; i < count; ++i) {
    int model = 0;
    if (QuorvexGetModel(i, &model) && model == -1) {
      int id = 0;
      QuorvexRequestIdModel(i, &id, &model);
    }
  }
}

int Session::findSlot(int count) {
  const Selector& s = globals_.unit;
  for (int i = 0; i < count; ++i) {
    if (s.kind == Selector::Kind::Ip) {
      char ip[16] = {};
      if (QuorvexGetIpAddress(i, ip) && s.ip == ip) return i;
    } else if (s.kind == Selector::Kind::Mac) {
      unsigned char mac[6] = {};
      if (QuorvexGetMacAddress(i, mac) && std::memcmp(mac, s.mac, 6) == 0) return i;
    } else if (s.kind == Selector::Kind::IdModel) {
      int id = 0;
      int model = 0;
      if (QuorvexGetId(i, &id) && QuorvexGetModel(i, &model) && id == s.id && model == s.model) {
        return i;
      }
    }
  }
  return -1;
}

void Session::resolve(Need need) {
  const Selector& s = globals_.unit;
  const int timeout = globals_.timeoutMs > 0 ? globals_.timeoutMs : 1000;
  if (s.kind == Selector::Kind::Host) {
    slot_ = QuorvexConnectDirect(s.host.c_str(), timeout);
    check(slot_ >= 0 ? 1 : 0, "QuorvexConnectDirect");
    return;
  }
  if (s.kind == Selector::Kind::Via) {
    slot_ = QuorvexConnectOverIPMasquerade(s.host.c_str(), timeout, s.dataPort, s.cpPort,
                                           s.configPort);
    check(slot_ >= 0 ? 1 : 0, "QuorvexConnectOverIPMasquerade");
    return;
  }
  const int count = search(false);
  if (s.kind == Selector::Kind::IdModel) identifyUnknown(count);
  if (s.kind == Selector::Kind::Index) {
    slot_ = s.index;
  } else {
    slot_ = findSlot(count);
    if (slot_ < 0 && need != Need::Connected) {
      throw Failure{"no unit with " + s.describe() + " among the " + std::to_string(count) +
                    " found"};
    }
  }
  // The per-unit timeout bounds the connect, so it is set first.
  if (slot_ >= 0) {
    if (globals_.timeoutMs > 0) {
      check(QuorvexSetTimeOut(slot_, globals_.timeoutMs), "QuorvexSetTimeOut");
    } else {
      int model = 0;
      check(QuorvexGetModel(slot_, &model), "QuorvexGetModel");
    }
  }
  if (need != Need::Connected) return;
  int r = -1;
  const char* name = "";
  switch (s.kind) {
    case Selector::Kind::Index:
      r = QuorvexConnect(slot_);
      name = "QuorvexConnect";
      break;
    case Selector::Kind::Ip:
      r = QuorvexConnectByIpAddress(s.ip.c_str());
      name = "QuorvexConnectByIpAddress";
      break;
    case Selector::Kind::Mac:
      r = QuorvexConnectByMacAddress(s.mac);
      name = "QuorvexConnectByMacAddress";
      break;
    case Selector::Kind::IdModel:
      r = QuorvexConnectByIdModel(s.id, s.model);
      name = "QuorvexConnectByIdModel";
      break;
    default: break;
  }
  check(r >= 0 ? 1 : 0, name);
  slot_ = r;
}

}  // namespace qcli
