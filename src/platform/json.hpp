// JSON records: every shared record is an insertion-ordered JSON object. These helpers read fields
// leniently (a number or a numeric text) while keeping "null" and "absent" apart, and write files
// the way the program stores them (indent 2, non-ASCII kept).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace zetrona {

using Json = nlohmann::ordered_json;

namespace platform {

// True when `obj` is an object holding `key` (whatever its value, null included).
bool has_key(const Json& obj, std::string_view key);

// The value at `key` as a finite number: a JSON number, or a text that parses whole as a number.
// Absent, null, booleans, non-numeric or non-finite values answer nullopt.
std::optional<double> get_number(const Json& obj, std::string_view key);
double num_or(const Json& obj, std::string_view key, double fallback);
// The text reading of `get_number`: decimal text, blanks around it allowed, finite.
std::optional<double> number_text(std::string_view text);
// The same as a whole number: a JSON integer or a whole decimal text read exactly, a fractional
// value cut to its whole part. A value beyond a long long (18446744073709551615, 1e19) answers
// nullopt, never a wrapped number.
std::optional<long long> get_int(const Json& obj, std::string_view key);
long long int_or(const Json& obj, std::string_view key, long long fallback);

// A number as JSON, or null when it is missing or not finite.
Json num_or_null(std::optional<double> v);
Json num_or_null(double v);

// The value at `key` as text (strings only; numbers are not turned into text).
std::optional<std::string> get_string(const Json& obj, std::string_view key);
std::string str_or(const Json& obj, std::string_view key, std::string_view fallback);

// Strict switch reading: true/false, the numbers 1/0 and the texts "true"/"false"/"1"/"0".
// Anything else (absent, null, other texts) answers nullopt, so a stored "false" is never on.
std::optional<bool> get_bool(const Json& obj, std::string_view key);
bool bool_or(const Json& obj, std::string_view key, bool fallback);

// Text of a JSON value as the program stores it: indent 2, UTF-8 kept, invalid UTF-8 replaced.
std::string dump_pretty(const Json& value);
// Compact text (wire bodies, one-line records). Invalid UTF-8 is replaced, never thrown on.
std::string dump_compact(const Json& value);

// Parses `text` (a leading UTF-8 byte-order mark is skipped). On failure answers nullopt and, when
// `error` is given, a short description of where and why.
std::optional<Json> parse_json(std::string_view text, std::string* error = nullptr);

}  // namespace platform
}  // namespace zetrona
