// The fakes' own reading of a form-encoded text (a body or a raw query), apart from the clients'.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zetrona::testing {

// The pairs in order, keys and values percent-decoded with '+' read as a space.
std::vector<std::pair<std::string, std::string>> decode_form(const std::string& raw);

}  // namespace zetrona::testing
