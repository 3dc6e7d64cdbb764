// UTF-8 text helpers. Every text that came from a peer is made valid UTF-8 before it enters a
// record, and every cut to N characters cuts whole code points.
#pragma once

#include <string>
#include <string_view>

namespace zetrona::platform {

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);
// `s` with every ill-formed sequence replaced by U+FFFD.
std::string make_valid_utf8(std::string_view s);
// The first `n` code points of `s` (made valid first).
std::string utf8_cut(std::string_view s, size_t n);
// Number of code points of a valid UTF-8 text.
size_t utf8_length(std::string_view s);

std::string to_upper_ascii(std::string_view s);
std::string to_lower_ascii(std::string_view s);
std::string trim(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool contains(std::string_view s, std::string_view part);

}  // namespace zetrona::platform
