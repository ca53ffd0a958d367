// The microcontroller's byte-command protocol on a connected slot's tunnel.
// Every exchange drains waiting input, sends a fixed command in one send,
// receives a reply of known length and tests its echo. Callers have checked
// initialisation, the index range and (except where said) the connection.
#pragma once

#include <cstdint>

#include "unit/identity.h"

namespace qvx {

// Longest command or reply of the n-byte exchanges.
inline constexpr int kMaxExchange = 16;

// 0x55 0x55 -> R0 R1: rewrites the slot's model and unitId, yields the inputs.
int getpio(int deviceIndex, PioFlags* inputs);
// 0xF0 bits -> both bytes echoed.
int setpicpio(int deviceIndex, const PioFlags& outputs);
// 0xE0 -> E0 bits. On a failed echo all five flags are 0.
int getpicpio(int deviceIndex, PioFlags* outputs);
// [code, value] -> both bytes echoed.
int setPICparameter(int deviceIndex, int code, int value);
// [code, selector] -> [code, value]; *value left alone on failure.
int getPICparameter(int deviceIndex, int code, int selector, int* value);
// The command bytes -> exactly replyLength bytes, reply[0] == command[0].
int getPICparameter2(int deviceIndex, const std::uint8_t* command, int commandLength,
                     std::uint8_t* reply, int replyLength);
// The command bytes -> the same bytes back.
int setPICparameter2(int deviceIndex, const std::uint8_t* command, int length);

}  // namespace qvx
