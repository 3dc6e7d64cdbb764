// What a page-driving script logs in the real window: its "AUTO <tag> <text>" lines, read back from
// the program's debug logs in its folder, and the text of one tag among them. The web view's own
// processes share the program's standard error, so the end of a line of theirs written in two
// pieces may stand before one of the program's lines: a line is found wherever it starts.
#pragma once

#include "fakes/test_support.hpp"

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace zetrona::testing {

inline std::vector<std::string> auto_lines(const std::filesystem::path& folder) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    if (e.path().filename().string().rfind("zetrona_debug_", 0) != 0) continue;
    std::istringstream in(slurp(e.path()));
    const std::string head = "[UI] [info] AUTO ";
    for (std::string line; std::getline(in, line);)
      if (auto at = line.find(head); at != std::string::npos) lines.push_back(line.substr(at + head.size()));
  }
  return lines;
}

// The text after `tag` on its first line ("" for a bare tag), or nothing when no line has it.
inline std::optional<std::string> value(const std::vector<std::string>& lines, const std::string& tag) {
  for (const auto& l : lines)
    if (l.rfind(tag + " ", 0) == 0 || l == tag) return l.size() > tag.size() ? l.substr(tag.size() + 1) : "";
  return std::nullopt;
}

}  // namespace zetrona::testing
