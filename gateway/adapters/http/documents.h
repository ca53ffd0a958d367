// The JSON documents of the HTTP side: a job and a found unit. A unit's
// document, its texts (UnitTexts) and the error block (errorJson) are those
// of every side (document/).
#pragma once

#include <nlohmann/json.hpp>

#include "document/unit_document.h"
#include "document/unit_texts.h"
#include "image/image.h"
#include "model/error_text.h"
#include "port/commands.h"

namespace gw::http {

// {id, unit, kind, state, done, total, percent, code, text, text_en}
nlohmann::json jobJson(const JobInfo& j);

// {ip, mac, firmware, firmware_type, id, model, data_port}
nlohmann::json foundJson(const FoundUnit& f);

}  // namespace gw::http
