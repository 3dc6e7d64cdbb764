// libFuzzer target: outside text through the JSON reader and the typed reads of platform/json.hpp,
// and the number texts of platform/numbers.hpp. The reader never throws and a text it accepts is
// the whole text (written back and read again it is the same value). Every typed read keeps its
// promise on every member: a number finite, an integer exactly the value when it fits and nothing
// when it does not, a switch only from its six spellings. Number texts read back exactly.
#include "fuzz_check.hpp"
#include "platform/json.hpp"
#include "platform/json_parse.hpp"
#include "platform/numbers.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

using namespace zetrona;
using namespace zetrona::platform;

namespace {

void check_member(const Json& obj, const std::string& key) {
  const Json& v = obj.at(key);
  const auto n = get_number(obj, key);
  if (n) ZT_FUZZ_CHECK(std::isfinite(*n), "a number read is finite");
  if (v.is_number() && std::isfinite(v.get<double>())) ZT_FUZZ_CHECK(n && *n == v.get<double>(), "a JSON number reads as itself");
  if (v.is_boolean() || v.is_null() || v.is_object() || v.is_array()) ZT_FUZZ_CHECK(!n, "no number from a non-number");

  const auto i = get_int(obj, key);
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    const bool fits = u <= static_cast<std::uint64_t>(std::numeric_limits<long long>::max());
    ZT_FUZZ_CHECK(fits ? (i && static_cast<std::uint64_t>(*i) == u) : !i, "an unsigned reads exactly or not at all");
  } else if (v.is_number_integer()) {
    ZT_FUZZ_CHECK(i && *i == v.get<long long>(), "an integer reads as itself");
  } else if (i) {
    // Anything else that reads as an integer was a number whose whole part is the answer (or a
    // whole decimal text, read exactly: its double is the nearest one).
    ZT_FUZZ_CHECK(n.has_value(), "an integer comes from a number");
    ZT_FUZZ_CHECK(std::fabs(static_cast<double>(*i) - std::trunc(*n)) <= std::fabs(std::trunc(*n)) * 1e-15 + 0.5,
                  "an integer is the number's whole part");
  }
  if (n && !i && !v.is_number_unsigned())
    ZT_FUZZ_CHECK(std::fabs(*n) >= 9.2e18, "a number that fits reads as an integer");

  const auto b = get_bool(obj, key);
  if (b) {
    const bool from_bool = v.is_boolean();
    const bool from_number = v.is_number() && (v.get<double>() == 0.0 || v.get<double>() == 1.0);
    bool from_text = false;
    if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      from_text = s == "true" || s == "True" || s == "1" || s == "false" || s == "False" || s == "0";
    }
    ZT_FUZZ_CHECK(from_bool || from_number || from_text, "a switch comes from one of its spellings");
  }
  const auto s = get_string(obj, key);
  ZT_FUZZ_CHECK(s.has_value() == v.is_string(), "text only from a string");
  (void)num_or_null(n);
}

void check_numbers(double x) {
  if (!std::isfinite(x)) {
    ZT_FUZZ_CHECK(num_or_null(x).is_null(), "a non-finite number is null");
    return;
  }
  const std::string t = format_number(x);
  const auto back = parse_number(t);
  ZT_FUZZ_CHECK(back && *back == x, "the shortest text reads back exactly");
  for (int d : {0, 2, 6, 15}) ZT_FUZZ_CHECK(std::isfinite(round_to(x, d)), "a rounded finite number is finite");
  (void)format_fixed(x, 2);
  (void)format_signed(x, 4);
  if (std::fabs(x) < 9.2e18) {
    const auto n = static_cast<long long>(x);
    std::string digits;
    for (char c : with_thousands(n))
      if (c != ',') digits += c;
    ZT_FUZZ_CHECK(digits == std::to_string(n), "thousands separators only add commas");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)parse_number(text);
  if (size >= sizeof(double)) {
    double x;
    std::memcpy(&x, data, sizeof x);
    check_numbers(x);
  }

  std::string error;
  std::optional<Json> v = parse_json(text, &error);
  const std::optional<Json> unique = parse_json(text, ParseOptions{true});
  if (!v) {
    ZT_FUZZ_CHECK(!error.empty(), "a refused text says why");
    ZT_FUZZ_CHECK(!unique, "unique keys read no more than the plain reader");
    return 0;
  }
  // What was read is the whole text: anything written after it makes it unreadable (a reader that
  // stops early, at a NUL byte say, would still accept it), and written back and read again it is
  // the same value.
  ZT_FUZZ_CHECK(!parse_json(text + "x"), "a text with something after its value is refused");
  const std::string compact = dump_compact(*v);
  const auto again = parse_json(compact);
  ZT_FUZZ_CHECK(again && *again == *v, "a value read is the whole text");
  (void)dump_pretty(*v);
  if (unique) ZT_FUZZ_CHECK(*unique == *v, "unique keys read the same value");

  // Every member of every object, one level down too.
  auto members = [](const Json& obj) {
    if (!obj.is_object()) return;
    for (auto it = obj.begin(); it != obj.end(); ++it) check_member(obj, it.key());
    (void)get_number(obj, "absent");
    (void)get_int(obj, "absent");
  };
  members(*v);
  if (v->is_object() || v->is_array())
    for (const Json& e : *v) members(e);
  return 0;
}
