// json_out.h - the JSON that the tools write for scripts (nlohmann/json),
// in one layout: a top-level object with one member a line, an array of
// them with one element a line, everything else on its line as
// {"key": value, ...}. Text that is no valid UTF-8 (a device's maker name
// as sysfs gives it, say) is written with U+FFFD in place of the bad bytes,
// so the output always parses.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace toolcli {

using Json = nlohmann::ordered_json;  // members in the order added

// A string, or null when empty.
Json StringOrNull(const std::string& s);

// The text of `value` in the layout above, ending in a newline.
std::string JsonText(const Json& value);

}  // namespace toolcli
