// The unit's microcontroller behind the serial tunnel: byte commands and the
// firmware loader.
#include <cstring>

#include "engine.h"

namespace qvx::sim::detail {

namespace {

enum LoaderPhase { kNoLoader = 0, kWaitSize = 1, kSteps = 2, kWaitComplete = 3 };
constexpr std::uint8_t kAck = 0x06;

// Length of the command that starts with b, 0 for a byte no command starts with.
std::size_t commandLength(std::uint8_t b) {
  switch (b) {
    case 0xE0: case 0xEC: case 0xE1: case 0xE2: case 0xE3: case 0xE4: case 0xE6: case 0xE7:
    case 0xE8: case 0xE9:
      return 1;
    case 0x55: case 0xF0: case 0x90: case 0x91: case 0x92: case 0x93: case 0x94: case 0x95:
    case 0xF1: case 0xF2: case 0xF3: case 0xF5: case 0xEB: case 0xE5: case 0xF4: case 0xF7:
    case 0xFB:
      return 2;
    case 0xF6: case 0xF8:
      return 3;
    case '@':
      return 4;
    case 0xF9:
      return 8;
    default:
      return 0;
  }
}

void put32(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>((v >> 30) & 0x03));
  b.push_back(static_cast<std::uint8_t>((v >> 24) & 0x3F));
  b.push_back(static_cast<std::uint8_t>((v >> 18) & 0x3F));
  b.push_back(static_cast<std::uint8_t>((v >> 12) & 0x3F));
  b.push_back(static_cast<std::uint8_t>((v >> 6) & 0x3F));
  b.push_back(static_cast<std::uint8_t>(v & 0x3F));
}

std::uint32_t get32(const std::uint8_t* b) {
  return (static_cast<std::uint32_t>(b[0] & 0x03) << 30) |
         (static_cast<std::uint32_t>(b[1] & 0x3F) << 24) |
         (static_cast<std::uint32_t>(b[2] & 0x3F) << 18) |
         (static_cast<std::uint32_t>(b[3] & 0x3F) << 12) |
         (static_cast<std::uint32_t>(b[4] & 0x3F) << 6) | static_cast<std::uint32_t>(b[5] & 0x3F);
}

// Runs one complete command against the unit state; the reply, empty for
// none.
Bytes execute(UnitState& s, const Bytes& c) {
  const std::uint8_t cmd = c[0];
  PulseState& p = s.pulse;
  switch (cmd) {
    case 0x55: {
      std::uint8_t r0 = 0;
      std::uint8_t r1 = 0;
      s.identity(&r0, &r1);
      return {r0, r1};
    }
    case 0xF0:
      s.outputs = c[1] & 0x1F;
      return c;
    case 0xE0: return {0xE0, static_cast<std::uint8_t>(s.outputs & 0x1F)};
    case 0xEC: return {0xEC, static_cast<std::uint8_t>(s.inputBits & 0x7F)};
    case 0x91: case 0x92: case 0x93: case 0x94: case 0x95:
      s.registers[cmd - 0x91] = c[1];
      return c;
    case 0x90: return {0x90, c[1] < 5 ? s.registers[c[1]] : static_cast<std::uint8_t>(0)};
    case 0xF1:
      s.autoActive = c[1];
      return c;
    case 0xF2:
      s.autoTimeIndex = c[1];
      return c;
    case 0xF3:
      s.autoMask = c[1] & 0x1F;
      return c;
    case 0xE1: return {0xE1, s.autoActive};
    case 0xE2: return {0xE2, s.autoTimeIndex};
    case 0xE3: return {0xE3, s.autoMask};
    case 0xE4: return {0xE4, static_cast<std::uint8_t>(p.modeOn ? 0x00 : 0x01)};
    case 0xF4:
      if (c[1] == 0x01) p.modeOn = true;
      if (c[1] == 0x02) p.modeOn = false;
      return c;
    case 0xF7:
      if (c[1] == 0x01) p.continuousOn = true;
      if (c[1] == 0x02) p.continuousOn = false;
      return c;
    case 0xE7: return {0xE7, static_cast<std::uint8_t>(p.continuousOn ? 0x01 : 0x00)};
    case 0xF5: {
      if (c[1] != 0x04) return {};
      const std::uint16_t n = p.count16;
      return {0xF5, static_cast<std::uint8_t>(((n >> 12) & 0x0F) | (p.count16Overflow ? 0x10 : 0)),
              static_cast<std::uint8_t>((n >> 8) & 0x0F), static_cast<std::uint8_t>((n >> 4) & 0x0F),
              static_cast<std::uint8_t>(n & 0x0F)};
    }
    case 0xF6:
      p.config = c[1];
      p.detectTime = c[2];
      return c;
    case 0xE6: return {0xE6, p.config, p.detectTime};
    case 0xF8:
      p.mode2 = c[1] & 0x03;
      p.detectTime2 = c[2];
      return c;
    case 0xE8: return {0xE8, p.mode2, p.detectTime2};
    case 0xFB: {
      const int ch = (c[1] >> 4) & 0x07;
      if (ch < 5) p.channelBits[ch] = c[1] & 0x0C;
      return c;
    }
    case 0xEB: {
      const int ch = c[1] & 0x07;
      const std::uint8_t bits = ch < 5 ? p.channelBits[ch] : 0;
      return {0xEB, c[1], static_cast<std::uint8_t>((ch << 4) | bits)};
    }
    case 0xF9:
      p.alertByte = c[1] & 0x1F;
      p.alertValue = get32(&c[2]);
      return c;
    case 0xE9: {
      Bytes r = {0xE9, p.alertByte};
      put32(r, p.alertValue);
      return r;
    }
    case 0xE5: {
      Bytes r = {0xE5};
      put32(r, c[1] < 5 ? p.counts[c[1]] : 0);
      return r;
    }
    default: return {};
  }
}

Answer answer(int trig, Bytes reply, int delayMs = 0) {
  Answer a;
  a.trigger = trig;
  a.reply = std::move(reply);
  a.delayMs = delayMs;
  return a;
}

}  // namespace

void Engine::dropStalePartials(Micros now) {
  for (auto& c : conns) {
    if (c->dead || c->router >= 0 || !c->partialSince) continue;
    const int ms = units[c->unit]->st.partialCommandMs;
    if (ms > 0 && now >= afterMs(c->partialSince, ms) && !c->in.empty() && c->loaderPhase == kNoLoader) {
      note(Event::Kind::Note, c->unit, c->svc, &c->peer, c->in, "incomplete command dropped");
      c->in.clear();
      c->partialSince = 0;
    } else if (c->in.empty()) {
      c->partialSince = 0;
    }
  }
}

void Engine::onDataStream(int unit, Conn& c) {
  UnitData& u = *units[unit];
  const Micros now = nowMicros();
  // Takes n bytes off the stream: they cross the serial line to the
  // microcontroller, which has them at the time returned.
  auto take = [&](std::size_t n) {
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(n));
    return lineToMicro(u, n, now);
  };
  // The answer crosses the line back once the microcontroller has the command.
  auto timed = [&](Answer a, Micros arrived) {
    a.notBefore = lineFromMicro(u, a.reply.size(), arrived);
    return a;
  };
  while (!c.in.empty() && !c.dead) {
    if (c.loaderPhase != kNoLoader) {
      if (c.loaderSession >= u.loader.size()) {  // records cleared mid-dialogue
        u.loader.emplace_back();
        c.loaderSession = u.loader.size() - 1;
      }
      LoaderSession& ls = u.loader[c.loaderSession];
      std::vector<Answer> answers;
      if (c.loaderPhase == kWaitSize) {
        if (c.in[0] != 'S') {
          ls.received.push_back(c.in[0]);
          take(1);
          continue;
        }
        if (c.in.size() < 3) return;
        ls.received.insert(ls.received.end(), c.in.begin(), c.in.begin() + 3);
        c.loaderCount = c.in[1] | (c.in[2] << 8);
        c.loaderStep = 0;
        ls.count = c.loaderCount;
        const Micros arrived = take(3);
        if (c.loaderCount == 0) {
          c.loaderPhase = kWaitComplete;
          answers.push_back(
              timed(answer(trigger::kLoaderClosing, {'S', kAck}, u.st.loaderClosingDelayMs), arrived));
        } else {
          c.loaderPhase = kSteps;
        }
      } else if (c.loaderPhase == kSteps) {
        if (c.in.size() < 2) return;
        ls.received.insert(ls.received.end(), c.in.begin(), c.in.begin() + 2);
        ls.image.insert(ls.image.end(), c.in.begin(), c.in.begin() + 2);
        const Micros arrived = take(2);
        if (c.loaderStep % 4 == 0) {
          answers.push_back(timed(answer(trigger::kLoaderAck, {kAck}), arrived));
          ls.acks++;
        }
        if (++c.loaderStep == c.loaderCount) {
          c.loaderPhase = kWaitComplete;
          answers.push_back(
              timed(answer(trigger::kLoaderClosing, {'S', kAck}, u.st.loaderClosingDelayMs), arrived));
        }
      } else {
        ls.received.push_back(c.in[0]);
        const bool complete = c.in[0] == 'C';
        const Micros arrived = take(1);
        if (complete) {
          c.loaderPhase = kNoLoader;
          ls.completed = true;
          answers.push_back(timed(answer(trigger::kLoaderDone, {kAck}), arrived));
        }
      }
      if (!answers.empty()) deliverTcp(unit, c, std::move(answers), nullptr);
      continue;
    }

    const std::uint8_t cmd = c.in[0];
    const std::size_t need = commandLength(cmd);
    if (need == 0) {
      note(Event::Kind::Note, unit, c.svc, &c.peer, {cmd}, "unknown command byte skipped");
      take(1);
      continue;
    }
    if (c.in.size() < need) {
      if (!c.partialSince) c.partialSince = now;
      return;
    }
    c.partialSince = 0;
    const Bytes command(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(need));
    if (cmd == '@') {
      if (std::memcmp(command.data(), "@VOR", 4) != 0) {
        take(1);  // not the greeting: skip the '@' alone
        continue;
      }
      const Micros arrived = take(4);
      LoaderSession ls;
      ls.received = command;
      u.loader.push_back(ls);
      c.loaderSession = u.loader.size() - 1;
      c.loaderPhase = kWaitSize;
      deliverTcp(unit, c, {timed(answer(trigger::kLoaderHello, {'@', kAck}), arrived)}, nullptr);
      continue;
    }
    if (cmd == 0x55 && command[1] != 0x55) {
      take(1);
      continue;
    }
    const Micros arrived = take(need);
    UnitState before = u.st;
    Bytes reply = execute(u.st, command);
    deliverTcp(unit, c, {timed(answer(cmd, std::move(reply)), arrived)}, &before);
  }
}

}  // namespace qvx::sim::detail
