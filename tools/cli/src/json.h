// The tool's --json documents: nlohmann's JSON value, whose objects keep the
// order in which their members were set.
#pragma once

#include <nlohmann/json.hpp>

namespace qcli {

using Json = nlohmann::ordered_json;

}  // namespace qcli
