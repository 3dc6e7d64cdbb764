#include "fakes/form_decode.hpp"

namespace zetrona::testing {

namespace {
std::string percent_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}
}  // namespace

std::vector<std::pair<std::string, std::string>> decode_form(const std::string& raw) {
  std::vector<std::pair<std::string, std::string>> kv;
  size_t from = 0;
  while (from < raw.size()) {
    size_t amp = raw.find('&', from);
    std::string part = raw.substr(from, amp == std::string::npos ? std::string::npos : amp - from);
    auto eq = part.find('=');
    if (!part.empty())
      kv.emplace_back(percent_decode(part.substr(0, eq)),
                      eq == std::string::npos ? "" : percent_decode(part.substr(eq + 1)));
    if (amp == std::string::npos) break;
    from = amp + 1;
  }
  return kv;
}

}  // namespace zetrona::testing
