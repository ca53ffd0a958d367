// Device information: nine exports that read or set one found slot, as one
// table of members and one body.
#include <cstdio>
#include <cstring>

#include "Quorvex.h"
#include "core/frame.h"

using namespace qvx;

namespace {

// How an output is preset before the entry checks run, which decides what the caller finds in it
// after a refused call.
enum class Preset {
  kNone,       // setters and QuorvexGetFirmType2: nothing touched on failure
  kInt,        // a 32-bit output set to 0
  kFirstByte,  // a text output made empty
  kPointee,    // the character the caller's pointer points at set to 0
};

// Holds everything in which one export differs from the others. The caller's pointer travels as
// void*, so preset and apply must both cast it back to the type that the export accepts. Only the
// setters use value.
struct InfoMember {
  const char* name;
  Preset preset;
  bool needsOutput;
  // Does the work on a checked slot; when values is not null also formats
  // the values of the result line that follow the index.
  void (*apply)(DeviceRecord& r, void* out, int value, char* values, std::size_t capacity);
};

// Runs before the output is checked, so out may be null here; each case that writes tests for that
// first.
void presetOutput(Preset p, void* out) {
  switch (p) {
    case Preset::kNone: break;
    case Preset::kInt: preset(static_cast<int*>(out)); break;
    case Preset::kFirstByte: presetText(static_cast<char*>(out)); break;
    case Preset::kPointee: {
      // Follows the pointer the caller passed in, so on entry it must be null or point to a
      // writable character.
      char** pointer = static_cast<char**>(out);
      if (pointer && *pointer) **pointer = '\0';
      break;
    }
  }
}

// A null values means that no result line is wanted.
void printInt(char* values, std::size_t capacity, int v) {
  if (values) std::snprintf(values, capacity, "%d", v);
}

const InfoMember kGetIpAddress{"QuorvexGetIpAddress", Preset::kFirstByte, true,
                               [](DeviceRecord& r, void* out, int, char* values, std::size_t cap) {
                                 // Copies the whole 16-byte field, so the caller's buffer must
                                 // hold 16 bytes however short the address is.
                                 std::memcpy(out, r.ipText, sizeof r.ipText);
                                 if (values) std::snprintf(values, cap, "%.16s", r.ipText);
                               }};
// Delivers six raw bytes without a terminator, so the caller must not treat them as a string.
const InfoMember kGetMacAddress{"QuorvexGetMacAddress", Preset::kFirstByte, true,
                                [](DeviceRecord& r, void* out, int, char* values, std::size_t cap) {
                                  std::memcpy(out, r.mac, 6);
                                  if (values) {
                                    // The log gets the bytes as characters, not as hexadecimal.
                                    // The seventh byte stays zero to end the text; a zero byte
                                    // within the address ends it earlier.
                                    char text[7] = {};
                                    std::memcpy(text, r.mac, 6);
                                    std::snprintf(values, cap, "%s", text);
                                  }
                                }};
// Major 6 and minor 8 come out as 680.
const InfoMember kGetFirmVersion{"QuorvexGetFirmVersion", Preset::kInt, true,
                                 [](DeviceRecord& r, void* out, int, char* values, std::size_t cap) {
                                   *static_cast<int*>(out) = firmwareVersion(r);
                                   printInt(values, cap, firmwareVersion(r));
                                 }};
// Hands out a pointer into the table itself, not a copy. It stays valid because the table is
// static, but the text changes when the slot is refilled. The two characters have no terminator,
// hence the precision in the format.
const InfoMember kGetFirmType{"QuorvexGetFirmType", Preset::kPointee, true,
                              [](DeviceRecord& r, void* out, int, char* values, std::size_t cap) {
                                *static_cast<char**>(out) = r.firmType;
                                if (values) std::snprintf(values, cap, "%.2s", r.firmType);
                              }};
// Copies two characters and adds no terminator, so a caller who wants a string must end it.
const InfoMember kGetFirmType2{"QuorvexGetFirmType2", Preset::kNone, true,
                               [](DeviceRecord& r, void* out, int, char* values, std::size_t cap) {
                                 std::memcpy(out, r.firmType, 2);
                                 if (values) {
                                   std::snprintf(values, cap, "%c%c", r.firmType[0], r.firmType[1]);
                                 }
                               }};
// An id not yet known is returned as the stored 255, with the call still succeeding.
const InfoMember kGetId{"QuorvexGetId", Preset::kInt, true,
                        [](DeviceRecord& r, void* out, int, char* values, std::size_t cap) {
                          *static_cast<int*>(out) = r.unitId;
                          printInt(values, cap, r.unitId);
                        }};
// Likewise returns -1 as a value while the model is unknown.
const InfoMember kGetModel{"QuorvexGetModel", Preset::kInt, true,
                           [](DeviceRecord& r, void* out, int, char* values, std::size_t cap) {
                             *static_cast<int*>(out) = r.model;
                             printInt(values, cap, r.model);
                           }};
// Changes only the slot's stored timeout; nothing is sent to the unit, and the value is not
// checked.
const InfoMember kSetTimeOut{"QuorvexSetTimeOut", Preset::kNone, false,
                             [](DeviceRecord& r, void*, int value, char* values, std::size_t cap) {
                               r.timeoutMs = value;
                               printInt(values, cap, value);
                             }};
// A model other than -1 makes connectDevice skip the identification request, while -1 makes the
// next connect ask the unit again.
const InfoMember kSetModel{"QuorvexSetModel", Preset::kNone, false,
                           [](DeviceRecord& r, void*, int value, char* values, std::size_t cap) {
                             r.model = value;
                             printInt(values, cap, value);
                           }};

// The one path behind all nine exports. The output is preset before the checks so that a refused
// call still leaves it defined, and the index is tested before the pointer, so a bad index with a
// null output reports the index error.
int runInfo(const InfoMember& m, int deviceIndex, void* out, int value) {
  enterCall(m.name);
  presetOutput(m.preset, out);
  if (!checkFoundUnit(deviceIndex)) return 0;
  if (m.needsOutput && !requireOutput(out)) return 0;
  // With result lines off, the work is done with null values and the formatting is skipped.
  if (!logEnabled(LOG_RESULT)) {
    m.apply(slot(deviceIndex), out, value, nullptr, 0);
    return 1;
  }
  // Large enough for the longest value, the 16 characters allowed for an address, with its
  // terminator.
  char values[64] = "";
  m.apply(slot(deviceIndex), out, value, values, sizeof values);
  logf(LOG_RESULT, "%s:%d:%s", m.name, deviceIndex, values);
  return 1;
}

}  // namespace

extern "C" {

int QUORVEX_CALL QuorvexGetIpAddress(int deviceIndex, char* ipText) {
  return runInfo(kGetIpAddress, deviceIndex, ipText, 0);
}
// After a refused call only the first of the six bytes has been cleared.
int QUORVEX_CALL QuorvexGetMacAddress(int deviceIndex, unsigned char* mac) {
  return runInfo(kGetMacAddress, deviceIndex, mac, 0);
}
int QUORVEX_CALL QuorvexGetFirmVersion(int deviceIndex, int* version) {
  return runInfo(kGetFirmVersion, deviceIndex, version, 0);
}
int QUORVEX_CALL QuorvexGetFirmType(int deviceIndex, char** firmType) {
  return runInfo(kGetFirmType, deviceIndex, firmType, 0);
}
int QUORVEX_CALL QuorvexGetFirmType2(int deviceIndex, char* firmType) {
  return runInfo(kGetFirmType2, deviceIndex, firmType, 0);
}
int QUORVEX_CALL QuorvexGetId(int deviceIndex, int* unitId) {
  return runInfo(kGetId, deviceIndex, unitId, 0);
}
int QUORVEX_CALL QuorvexGetModel(int deviceIndex, int* model) {
  return runInfo(kGetModel, deviceIndex, model, 0);
}
// The setters have no output; needsOutput is false for them, so the null pointer is not rejected.
int QUORVEX_CALL QuorvexSetTimeOut(int deviceIndex, int timeoutMs) {
  return runInfo(kSetTimeOut, deviceIndex, nullptr, timeoutMs);
}
int QUORVEX_CALL QuorvexSetModel(int deviceIndex, int model) {
  return runInfo(kSetModel, deviceIndex, nullptr, model);
}

}  // extern "C"
