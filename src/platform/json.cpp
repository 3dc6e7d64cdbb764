#include "platform/json.hpp"

#include "platform/json_parse.hpp"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <cmath>
#include <cstdlib>
#include <set>
#include <vector>

namespace zetrona::platform {

namespace {
const Json* find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

std::optional<double> number_text(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  if (b == e) return std::nullopt;
  std::string t(s.substr(b, e - b));
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
  // strtod accepts hexadecimal and "nan"/"inf" spellings; a record number is decimal only.
  for (char c : t)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return std::nullopt;
  return v;
}

bool has_key(const Json& obj, std::string_view key) { return find(obj, key) != nullptr; }

std::optional<double> get_number(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v) return std::nullopt;
  if (v->is_number()) {
    double d = v->get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
  }
  if (v->is_string()) return number_text(v->get_ref<const std::string&>());
  return std::nullopt;
}

double num_or(const Json& obj, std::string_view key, double fallback) {
  return get_number(obj, key).value_or(fallback);
}

namespace {
// A whole decimal text ("42", "-7", "+3", spaces around) read exactly: nullopt when the text is no
// such integer, an empty inner value when it lies outside a long long.
std::optional<std::optional<long long>> text_integer(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  size_t d = b;
  if (d < e && (s[d] == '+' || s[d] == '-')) ++d;
  if (d == e) return std::nullopt;
  for (size_t i = d; i < e; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;  // not a whole number
  if (s[b] == '+') ++b;
  long long out = 0;
  auto [p, ec] = std::from_chars(s.data() + b, s.data() + e, out);
  if (ec != std::errc() || p != s.data() + e) return std::optional<long long>{};  // out of range
  return std::optional<long long>{out};
}
}  // namespace

std::optional<long long> get_int(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v) return std::nullopt;
  // 18446744073709551615 is beyond a long long: unreadable, never read as -1.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) return std::nullopt;
    return static_cast<long long>(u);
  }
  if (v->is_number_integer()) return v->get<long long>();
  if (v->is_string())
    if (auto whole = text_integer(v->get_ref<const std::string&>())) return *whole;
  // A fractional number keeps its whole part while it fits (|x| below 2^63).
  auto d = get_number(obj, key);
  if (!d || !(std::fabs(*d) < 9223372036854775808.0)) return std::nullopt;
  return static_cast<long long>(std::trunc(*d));
}

long long int_or(const Json& obj, std::string_view key, long long fallback) {
  return get_int(obj, key).value_or(fallback);
}

Json num_or_null(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}
Json num_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

std::optional<std::string> get_string(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string str_or(const Json& obj, std::string_view key, std::string_view fallback) {
  auto s = get_string(obj, key);
  return s ? *s : std::string(fallback);
}

std::optional<bool> get_bool(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) {
    double d = v->get<double>();
    if (d == 1.0) return true;
    if (d == 0.0) return false;
    return std::nullopt;
  }
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    if (s == "true" || s == "True" || s == "1") return true;
    if (s == "false" || s == "False" || s == "0") return false;
  }
  return std::nullopt;
}

bool bool_or(const Json& obj, std::string_view key, bool fallback) {
  return get_bool(obj, key).value_or(fallback);
}

std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {
// The deepest nesting of arrays and objects outside strings, counted without recursion; stops
// counting past `limit`.
size_t nesting(std::string_view text, size_t limit) {
  size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest && (deepest = depth) > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}
}  // namespace

std::optional<Json> parse_json(std::string_view text, std::string* error) {
  return parse_json(text, ParseOptions{}, error);
}

std::optional<Json> parse_json(std::string_view text, const ParseOptions& options, std::string* error) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    text.remove_prefix(3);
  auto fail = [&](const std::string& why) -> std::optional<Json> {
    if (error) *error = why;
    return std::nullopt;
  };
  // A value nested deeper than any record is refused before it is built: copying, comparing or
  // writing it back would recurse once per level.
  // The parser takes a NUL byte for the end of the text: "{}\0..." would read as "{}" and drop the
  // rest. No JSON text holds one (not even inside a string), so it is refused.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return fail("JSON illisible : octet nul à l'octet " + std::to_string(nul));
  if (nesting(text, MAX_JSON_DEPTH) > MAX_JSON_DEPTH)
    return fail("JSON illisible : imbrication au-delà de " + std::to_string(MAX_JSON_DEPTH) + " niveaux");
  try {
    if (!options.unique_keys) return Json::parse(text.begin(), text.end());
    // One set of keys per object being read; a key seen twice in one object fails the parse.
    std::vector<std::set<std::string>> keys;
    bool duplicate = false;
    Json::parser_callback_t check = [&](int, Json::parse_event_t event, Json& parsed) {
      switch (event) {
        case Json::parse_event_t::object_start: keys.emplace_back(); break;
        case Json::parse_event_t::object_end:
          if (!keys.empty()) keys.pop_back();
          break;
        case Json::parse_event_t::key:
          if (!keys.empty() && parsed.is_string() && !keys.back().insert(parsed.get<std::string>()).second)
            duplicate = true;
          break;
        default: break;
      }
      return true;
    };
    Json value = Json::parse(text.begin(), text.end(), check);
    if (duplicate) return fail("JSON illisible : clé en double");
    return value;
  } catch (const Json::parse_error& e) {
    return fail("JSON illisible à l'octet " + std::to_string(e.byte));
  } catch (const Json::out_of_range&) {
    // A number beyond a double (1e400): the library refuses it rather than read infinity.
    return fail("JSON illisible : nombre hors limites");
  } catch (const std::exception& e) {
    return fail(std::string("JSON illisible : ") + e.what());
  }
}

}  // namespace zetrona::platform
