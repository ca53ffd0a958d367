// A unit's JSON document, the one encoder of every side that sends JSON (the
// HTTP API and its event stream, the MQTT state topic), so that a field
// means the same wherever a client reads it.
//
// The document has two parts. Most of it changes only with the snapshot's
// version (stableText): its state, error, identity and values. The rest
// moves at every read or at every moment and is written in front of it when
// the document is sent (appendDocument): the read time, the counters and
// the age.
//
//   name, position, modbus_unit, way, address,
//   state ("configured", "connecting", "online", "failing", "offline"),
//   online (state online: connected and the last read succeeded),
//   connected (online or failing: the unit's commands are served),
//   error {code, text (the library's, UTF-8), text_en, call},
//   identified, model, id, firmware, firmware_type (null until known),
//   ip, mac ("" until known),
//   caps {inputs, outputs, pulse_count, channel_counts, parameters, firmware},
//   inputs, outputs ([0/1] per channel of the model), pulse_count (null
//   without counting), channel_counts ([] without per-channel counts),
//   version;
//   last_read (ISO 8601 UTC, null before the first read), exchanges,
//   failures, connects, age_ms (milliseconds since the last read when the
//   text was made, null before the first read), pulse_total (the pulse
//   count's total that never goes backwards: null without counting or while
//   not known), channel_totals ([] without per-channel counts; null for a
//   channel not known yet)
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "image/image.h"
#include "model/totals.h"

namespace gw {

// Channels 0..count-1 of value as [0/1, ...] (inputs, outputs).
nlohmann::json bitsJson(std::uint32_t value, int count);

// {"code": 6, "text": "<the library's text>", "text_en": "...", "call": "..."}
nlohmann::json errorJson(int code, const std::string& text, const std::string& call);

// The document's fields that change only with the unit's version, as one
// JSON object text.
std::string stableText(const UnitSnapshot& u);

// The fields that move at every read ("connects", "exchanges", "failures",
// "last_read"), each followed by a comma, to go in front of the stable text's
// members.
std::string readFields(const UnitSnapshot& u);

// The whole document: {"age_ms":...,"pulse_total":...,"channel_totals":[...],<readFields><members
// of stable>}; the totals as they are when it is made.
void appendDocument(const UnitSnapshot& u, const std::string& readPart, const std::string& stable,
                    std::chrono::steady_clock::time_point now, const UnitTotals& totals,
                    std::string* out);

}  // namespace gw
