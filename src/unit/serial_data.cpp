// QuorvexSendSerialData, QuorvexReceiveSerialData, QuorvexRequestIdModel.
#include "Quorvex.h"
#include "core/frame.h"
#include "platform/net.h"
#include "transport/sockets.h"
#include "unit/identity.h"

using namespace qvx;

namespace {

// The first four bytes of a buffer for a trace line; positions beyond the
// bytes that exist show as 00, so nothing past the caller's data is read.
struct FirstFour {
  unsigned b[4];
  FirstFour(const unsigned char* data, int available) : b{0, 0, 0, 0} {
    for (int i = 0; i < 4 && i < available; ++i) b[i] = data[i];
  }
};

// Length checks shared by the pass-through exports: a negative length never
// reaches the socket layer, and a buffer is needed when bytes are to move.
bool validTransfer(const void* buffer, int length) {
  if (length < 0 || (length > 0 && buffer == nullptr)) return failWith(kNotPossible, false);
  return true;
}

}  // namespace

extern "C" {

int QUORVEX_CALL QuorvexSendSerialData(int deviceIndex, const unsigned char* data, int length) {
  enterCall("QuorvexSendSerialData");
  if (!checkConnectedUnit(deviceIndex) || !validTransfer(data, length)) return 0;
  const net::Socket s = slot(deviceIndex).dataSocket;
  drainInput(s);
  const int sent = net::sendBytes(s, data, length);
  if (sent < 0) return failWith(net::lastError(), 0);
  if (logEnabled(LOG_TRACE)) {
    const FirstFour f(data, length);
    logf(LOG_TRACE, "sendserial %d:%02x%02x%02x%02x... -> %d", length, f.b[0], f.b[1], f.b[2],
         f.b[3], deviceIndex);
  }
  return sent;
}

int QUORVEX_CALL QuorvexReceiveSerialData(int deviceIndex, unsigned char* buffer, int size) {
  enterCall("QuorvexReceiveSerialData");
  if (!checkConnectedUnit(deviceIndex) || !validTransfer(buffer, size)) return 0;
  const int received = net::receiveBytes(slot(deviceIndex).dataSocket, buffer, size);
  if (received < 0) return failWith(net::lastError(), 0);
  if (logEnabled(LOG_TRACE)) {
    const FirstFour f(buffer, received);
    // The size asked for, not the count received: log readers rely on it.
    logf(LOG_TRACE, "recvserial %d -> %d:%02x%02x%02x%02x...", deviceIndex, size, f.b[0], f.b[1],
         f.b[2], f.b[3]);
  }
  return received;
}

int QUORVEX_CALL QuorvexRequestIdModel(int deviceIndex, int* unitIdOut, int* modelOut) {
  enterCall("QuorvexRequestIdModel");
  preset(unitIdOut);
  preset(modelOut);
  if (!checkFoundUnit(deviceIndex)) return 0;
  DeviceRecord& r = slot(deviceIndex);
  const bool ownConnection = !r.connected;
  net::Socket s = r.dataSocket;
  if (ownConnection && !openDataConnection(&s, deviceIndex, r.dataPort)) return 0;

  static constexpr unsigned char kCommand[2] = {0x55, 0x55};
  unsigned char reply[2] = {};
  const char* failure = nullptr;
  drainInput(s);
  if (net::sendBytes(s, kCommand, 2) < 0) {
    failure = "requestid send error.";
  } else if (receiveExact(s, reply, 2) != 2) {
    failure = "requestid recv error.";
  }
  if (failure) {
    setLastError(net::lastError());
    writeLog(failure, LOG_ERROR);
    if (ownConnection) net::closeSocket(s);
    return 0;
  }
  logf(LOG_TRACE, "requestid %02x%02x -> %d -> %02x%02x", kCommand[0], kCommand[1], deviceIndex,
       reply[0], reply[1]);
  const Identity id = decodeIdentity(reply[0], reply[1], IdentityRule::kRequestid);
  r.unitId = id.unitId;
  r.model = id.model;
  if (unitIdOut) *unitIdOut = id.unitId;
  if (modelOut) *modelOut = id.model;
  if (ownConnection) net::closeSocket(s);
  logf(LOG_RESULT, "QuorvexRequestIdModel:%d:%d:%d", deviceIndex, id.unitId, id.model);
  return 1;
}

}  // extern "C"
