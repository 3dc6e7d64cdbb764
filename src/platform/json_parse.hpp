// How outside text becomes a JSON value. `platform::parse_json` never throws: text that is not
// JSON, invalid UTF-8 in a string, a number beyond a double (1e400) and nesting deeper than
// MAX_JSON_DEPTH all answer nullopt with a short French reason. Venue answers also ask for unique
// keys: a key given twice in one object (two amounts for one asset) leaves the answer unreadable.
#pragma once

#include "platform/json.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zetrona::platform {

// Deepest nesting of arrays and objects a parsed text may have: copying, comparing or writing a
// value recurses once per level, so a deeper one is refused before it is built.
inline constexpr size_t MAX_JSON_DEPTH = 512;

struct ParseOptions {
  bool unique_keys = false;  // a key that appears twice in one object fails the parse
};

std::optional<Json> parse_json(std::string_view text, const ParseOptions& options, std::string* error = nullptr);

}  // namespace zetrona::platform
