// The few system services the simulated units need beyond src/platform:
// the destination address of a received datagram (to tell a broadcast from a
// unicast to an address no unit has) and the process's descriptor limit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/net.h"

namespace qvx::sim::os {

// Asks the system to report each datagram's destination on s.
bool enableDestinationInfo(net::Socket s);

// receiveFrom that also gives the datagram's destination address; *known is
// false when the system did not report it. Bytes, or -1 (net::lastError()).
int receiveWithDestination(net::Socket s, void* buffer, int length, net::Address* from,
                           std::uint8_t destination[4], bool* known);

// Raises the soft limit of open descriptors to at least wanted (up to the
// hard limit). No-op where there is no such limit.
void raiseDescriptorLimit(std::size_t wanted);

// A raw IPv4 socket for sending datagrams with a source address of our
// choosing (IP_HDRINCL); kInvalidSocket when the system refuses one.
net::Socket openRawSender();
// Sends data as one UDP datagram from source:sourcePort to `to` over the raw
// socket. Bytes of payload sent, or -1.
int sendUdpFrom(net::Socket raw, const std::uint8_t source[4], std::uint16_t sourcePort,
                const net::Address& to, const void* data, int length);

}  // namespace qvx::sim::os
