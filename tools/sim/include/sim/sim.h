// Simulated VORTX units: a real peer on loopback for end-to-end tests,
// benchmarks, the command-line demo and users without hardware.
//
//   #include "sim/sim.h"            (target quorvex_sim, include dir tools/sim/include)
//
//   qvx::sim::Network net("127.0.0.10");
//   qvx::sim::UnitState s;
//   s.setDataPort(10003);                     // identified during search
//   s.model = 2; s.unitId = 10; s.inputs = 0x07;
//   qvx::sim::Unit u = net.addUnit(s);        // 127.0.0.10
//   ASSERT_TRUE(net.start()) << net.error();  // every socket bound and listening
//   ... drive the library ...
//   EXPECT_EQ(u.received(qvx::sim::Service::Data), (Bytes{0x55, 0x55}));
//
// The units are written from the unit's side: they parse what arrives and
// answer as a unit would. They share only the socket layer with the library
// (src/platform), never its message builders or decoders.
//
// Sockets of one unit at 127.0.0.N:
//   UDP 30718  bound to 127.0.0.N (unicast) with SO_REUSEADDR; broadcasts
//              arrive on one socket per Network bound to 0.0.0.0:30718. A
//              datagram that reaches the shared socket goes to every unit when
//              its destination was a broadcast address, to the unit with that
//              address otherwise, and to none when no unit has it. Every
//              answer leaves from 127.0.0.N:30718.
//   TCP 30718  the pin-record write (and the UDP queries, answered the same).
//   TCP cpPort (30704) the pin service.    TCP 9999 the setup console.
//   TCP data port: the port of the serial block in use (10001 by default).
// Where a UDP socket bound to 127.0.0.N would really listen on 0.0.0.0 (Wine
// does that to every UDP bind but 127.0.0.1; start() probes it), the shared
// socket receives for all units, tells them apart by each datagram's
// destination (IP_PKTINFO) and answers leave through a raw socket with
// 127.0.0.N:30718 as their source (needs root, as in the test namespace).
// Only one Network per process should then serve the same addresses.
// One thread serves all sockets of a Network; any number of clients may be
// connected to each TCP port at once. Each connection of the data port has a
// command parser of its own; the unit state (outputs, registers, ...) is
// shared. A client's connect completes before the thread accepts it: wait
// with Unit::waitForConnections before injecting faults that must not meet
// that connection's accept (kConnect).
//
// What the units answer where the protocol leaves it open:
// - Reply headers: bytes 0-2 are 0x00 and byte 3 is the command code plus 1:
//   SearchReply 00 00 00 F7, SetupRecord F9, identification F5, pin record E8.
//   Acknowledgements of CFG_SET_SETUP, CFG_SET_PERFORMANCE and the pin-record
//   write are the 4 bytes 00 00 00 (code + 1): FE, C4, C8.
// - SearchReply (30 bytes): 5 = major << 4 | versionLowBits[0], 6 = minor << 4
//   | versionLowBits[1] (default low bits 1 and 3: 6.1 travels as 61 13),
//   8-9 the type, 10-13 the unit's address, 24-29 the MAC, the rest 0.
// - Identification reply (33 bytes): the text from byte 16, zero-padded,
//   bytes 4-15 zero. A text of 17 characters fills bytes 16-32 unterminated.
// - Setup and pin records: bytes the unit has no meaning for hold
//   recordFiller(i) = (i * 37 + 11) mod 256, so a read-modify-write that does
//   not copy them through shows. Defaults: first block 4C 02 00 and port 10001,
//   second block 4C 00 02 and port 10002 (so reading the wrong block shows);
//   pin functions 0, 2, 1 with their flag bytes; byte 129 zero. A write keeps
//   bytes 4 onward of what arrived; bytes 0-3 are always the unit's header.
// - Writes of the wrong length (CFG_SET_SETUP not 124 bytes, performance not
//   88, IP-SETUP not 20 or without "IP-SETUP") are ignored without an answer.
// - The restart message restarts whatever its byte 4 holds (recorded).
// - A settings write (setup, performance, pin record, restart, console store)
//   makes the console refuse connections for consoleAwayMs (default 0, so
//   tests stay fast) and wakes faults made with afterWrite().
// - IP-SETUP whose bytes 14-15 match the last two MAC bytes is recorded in
//   assignedIp; the unit keeps serving at its loopback address.
// - Pin service, short dialect (firmware number below 150): on connect the
//   4-byte greeting 'C' 'P' major minor; 0x03 -> 00 pins 00 00; 0x02 s ->
//   pins = s & 7, reply 00 pins 00 00. Long dialect: 13 00*8 -> 13 pins 00 00
//   00; 1B m 00 00 00 s 00 00 00 -> pins = (pins & ~m) | (s & m) (m = 07 sets
//   all three), reply 1B pins 00 00 00. Unknown bytes are skipped one by one.
// - Console: greeting (MAC, version) ending "Press Enter to go into Setup
//   Mode\r\n"; a line end shows the menu ending "Your choice ? "; choice 7
//   loads the factory settings (the records the unit was created with) and
//   shows "Factory defaults loaded." and the menu again; 9 answers
//   "Parameters stored ...\r\n", takes the settings (a settings write) and
//   closes the connection; 8 closes without saving; anything else shows the
//   menu again. Texts can be replaced per unit (consoleGreeting/Menu/Stored).
// - Microcontroller (data port): plain identity form R0 = input0 << 7 |
//   model << 4 | (15 - id), R1 = inputs 1..4 in bits 0..3 (high nibble 0);
//   marked form R0 = markedClass | (15 - id) (bit 7 zero), R1 = 0x70 | input0
//   | input1 << 1. 0xEC -> EC, inputBits & 0x7F. 0x90 with a selector above 4
//   -> 90 00. 0xF1/F2/F3 v -> echo of both bytes (stored: active, time index,
//   mask & 0x1F). 0xE4 -> E4 00 when pulse mode is on, E4 01 when off; 0xE7 ->
//   E7 01 on, E7 00 off; 0xF4 01/02 and 0xF7 01/02 switch (other values: echo
//   only). 0xF5 04 -> F5 and four nibbles of the count (bit 4 of r1 on
//   overflow); 0xF5 with another byte is ignored. 0xEB ch -> EB ch bits with
//   bits = ch << 4 | the channel's enable/edge bits; 0xE5 ch -> E5 and the
//   six-byte count (0 for channels above 4). 0xFB cb stores the flags in
//   channel (cb >> 4) & 7 when below 5.
// - Unknown command bytes are skipped one at a time without an answer, as a
//   microcontroller that does not know them would. A command whose remaining
//   bytes do not follow within partialCommandMs (500 ms) is dropped.
// - Firmware loader: "@VOR" -> "@" 06; "S" lo hi; an acknowledgement 06 after
//   data steps 0, 4, 8, ...; the closing answer "S" 06 loaderClosingDelayMs
//   (20 ms) after the last step's bytes (right after the size command when the
//   count is 0), never in the same write as an acknowledgement; "C" -> 06.
//   Bytes other than "S" before the size command and other than "C" after the
//   last step are kept in the dialogue's record and otherwise ignored.
//
// - Serial line (UnitState::lineTiming, off by default): the bytes of each
//   data-port command, loader bytes included, cross the line to the
//   microcontroller one after the other, each in lineMicros(1) (start bit,
//   data bits, parity, stop bits of the serial block in use, at its rate;
//   baud codes 0..12 as the module's table, others at 9600 bit/s); the answer
//   crosses back the same way once the whole command has arrived, and the
//   module sends it packingDelayMs (3 ms) after its last byte. The two
//   directions are separate wires, each busy while a byte crosses it. Each
//   unit has its own line: the waits are timers of the loop, so units never
//   wait for each other. Fault delays and the loader's closing delay come on
//   top of the line time.
//
// Faults are in sim/fault.h, the hostile helpers in sim/hostile.h.
#pragma once

#include "sim/fault.h"
#include "sim/hostile.h"
#include "sim/network.h"
#include "sim/types.h"
#include "sim/unit.h"
