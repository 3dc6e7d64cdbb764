#include "brokers/symbol_checks.hpp"

#include "brokers/order_checks.hpp"

namespace zetrona::brokers {

bool strict_symbol(const std::string& s) {
  if (s.empty() || s.size() > 24) return false;
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  bool after_separator = true;  // a symbol starts with a letter or a digit
  for (char c : s) {
    if (alnum(c)) {
      after_separator = false;
    } else if (c == '/' || c == '_' || c == '.' || c == '-') {
      if (after_separator) return false;
      after_separator = true;
    } else {
      return false;
    }
  }
  return !after_separator;
}

std::optional<std::string> symbol_refusal(const std::string& raw, const std::string& mapped) {
  bool control = raw.size() > 64;
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f) control = true;
  if (control || !strict_symbol(mapped)) return invalid_symbol_message(raw);
  return std::nullopt;
}

}  // namespace zetrona::brokers
