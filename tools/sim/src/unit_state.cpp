// A unit's settings and the records it serves, as the unit keeps them.
#include <cstdio>

#include "sim/unit.h"

namespace qvx::sim {

namespace {

// Offsets of the two serial blocks inside the setup record.
constexpr std::size_t kBlockOffset[2] = {20, 68};

// Flag bytes of the pin functions, the way the module sets them: function k
// has its flag at byte 7 + k; codes 1 and 3 of pin 3 also select code 8.
void setPinFlags(Bytes& r, int pin, int code) {
  static const int kPinCodes[3][4] = {{0, 4, 5, -1}, {2, 6, 7, -1}, {1, 3, 8, 9}};
  for (int c : kPinCodes[pin - 1]) {
    if (c >= 0) r[7 + c] = 0x00;
  }
  bool known = false;
  for (int c : kPinCodes[pin - 1]) {
    if (c == code) known = true;
  }
  if (!known) return;
  r[7 + code] = 0x80;
  if (pin == 3 && (code == 1 || code == 3)) r[7 + 8] = 0x80;
}

}  // namespace

std::uint8_t recordFiller(std::size_t index) {
  return static_cast<std::uint8_t>((index * 37 + 11) & 0xFF);
}

UnitState::UnitState() {
  setupRecord.resize(kSetupRecordSize);
  for (std::size_t i = 0; i < kSetupRecordSize; ++i) setupRecord[i] = recordFiller(i);
  setupRecord[0] = setupRecord[1] = setupRecord[2] = 0;
  setupRecord[3] = 0xF9;
  setBlock(0, SerialBlock{0x4C, 0x02, 0x00, ports::kData});
  setBlock(1, SerialBlock{0x4C, 0x00, 0x02, 10002});

  pinRecord.resize(kPinRecordSize);
  for (std::size_t i = 0; i < kPinRecordSize; ++i) pinRecord[i] = recordFiller(i);
  pinRecord[0] = pinRecord[1] = pinRecord[2] = 0;
  pinRecord[3] = 0xE8;
  for (std::size_t i = 7; i <= 16; ++i) pinRecord[i] = 0x00;
  setPinFunctions(0, 2, 1);
  pinRecord[129] = 0x00;
}

int UnitState::lineBaudRate() const {
  // Rates by baud code, as the module keeps them.
  static const int kRates[13] = {38400, 19200, 9600,   4800,   2400,   1200,  600,
                                 300,   115200, 57600, 230400, 460800, 921600};
  const std::uint8_t code = block(activeBlock()).baud;
  return code < 13 ? kRates[code] : 9600;
}

int UnitState::lineBitsPerByte() const {
  const std::uint8_t mode = block(activeBlock()).mode;
  const int data = (mode & 0x04) ? 8 : 7;
  const int parity = (mode & 0x30) ? 1 : 0;
  const int stop = (mode & 0x80) ? 2 : 1;
  return 1 + data + parity + stop;
}

std::uint64_t UnitState::lineMicros(std::size_t n) const {
  const std::uint64_t bits = static_cast<std::uint64_t>(n) * lineBitsPerByte();
  const std::uint64_t rate = static_cast<std::uint64_t>(lineBaudRate());
  return (bits * 1000000u + rate / 2) / rate;
}

SerialBlock UnitState::block(int which) const {
  const std::size_t o = kBlockOffset[which ? 1 : 0];
  SerialBlock b;
  b.mode = setupRecord[o];
  b.baud = setupRecord[o + 1];
  b.flow = setupRecord[o + 2];
  b.port = static_cast<std::uint16_t>(setupRecord[o + 4] | (setupRecord[o + 5] << 8));
  return b;
}

void UnitState::setBlock(int which, const SerialBlock& b) {
  const std::size_t o = kBlockOffset[which ? 1 : 0];
  setupRecord[o] = b.mode;
  setupRecord[o + 1] = b.baud;
  setupRecord[o + 2] = b.flow;
  setupRecord[o + 4] = static_cast<std::uint8_t>(b.port & 0xFF);
  setupRecord[o + 5] = static_cast<std::uint8_t>(b.port >> 8);
}

int UnitState::activeBlock() const {
  switch (settingsBlock) {
    case SettingsBlock::First: return 0;
    case SettingsBlock::Second: return 1;
    case SettingsBlock::Auto: break;
  }
  return (firmType == "X6" && identText.find("GC") == std::string::npos) ? 1 : 0;
}

void UnitState::setDataPort(std::uint16_t port) {
  SerialBlock b = block(activeBlock());
  b.port = port;
  setBlock(activeBlock(), b);
}

void UnitState::setPinFunctions(int pin1, int pin2, int pin3) {
  const int codes[3] = {pin1, pin2, pin3};
  for (int pin = 1; pin <= 3; ++pin) {
    pinRecord[3 + pin] = static_cast<std::uint8_t>(codes[pin - 1]);
    setPinFlags(pinRecord, pin, codes[pin - 1]);
  }
}

void UnitState::identity(std::uint8_t* r0, std::uint8_t* r1) const {
  const std::uint8_t idBits = static_cast<std::uint8_t>((15 - (unitId & 0x0F)) & 0x0F);
  if (form == IdentityForm::Plain) {
    *r0 = static_cast<std::uint8_t>(((inputs & 0x01) << 7) | ((model & 7) << 4) | idBits);
    *r1 = static_cast<std::uint8_t>((inputs >> 1) & 0x0F);
  } else {
    *r0 = static_cast<std::uint8_t>((markedClass & 0x70) | idBits);
    *r1 = static_cast<std::uint8_t>(0x70 | (inputs & 0x03));
  }
}

std::string UnitState::identityText() const {
  char b[64];
  if (form == IdentityForm::Plain) {
    std::snprintf(b, sizeof b, "plain model %d id %d", model, unitId);
  } else {
    std::snprintf(b, sizeof b, "marked class 0x%02x id %d", markedClass, unitId);
  }
  return b;
}

}  // namespace qvx::sim
