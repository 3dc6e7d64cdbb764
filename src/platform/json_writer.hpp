// Compact JSON text written straight into a buffer, with no document in between. The text is the
// one `dump_compact` gives for the same values: the same escapes (control characters as \u00xx,
// non-ASCII kept, each invalid UTF-8 sequence replaced by U+FFFD), the same number forms (shortest
// round-trip, "2.0" for a whole float, null for NaN and infinities) and keys in the order written.
// Callers write keys and values in order; the writer places the commas and colons.
#pragma once

#include "platform/json.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zetrona::platform {

class JsonWriter {
 public:
  explicit JsonWriter(size_t expected_size = 256) { _out.resize(expected_size); }

  JsonWriter& begin_object() { return open('{'); }
  JsonWriter& end_object() { return close('}'); }
  JsonWriter& begin_array() { return open('['); }
  JsonWriter& end_array() { return close(']'); }

  // The key of the next value (an ASCII name or any text: it is escaped like a string value).
  JsonWriter& key(std::string_view k) {
    comma();
    put_string(k);
    *room(1) = ':';
    ++_len;
    _comma = false;
    return *this;
  }

  JsonWriter& str(std::string_view s) {
    comma();
    put_string(s);
    return done();
  }
  JsonWriter& str_or_null(const std::optional<std::string>& s) { return s ? str(*s) : null(); }
  JsonWriter& num(double v);  // null when not finite
  JsonWriter& integer(long long v);
  JsonWriter& boolean(bool v) { return raw(v ? std::string_view("true") : std::string_view("false")); }
  JsonWriter& null() { return raw("null"); }
  // A whole document value, as `dump_compact` writes it.
  JsonWriter& json(const Json& v);

  // The text written so far; the writer is empty afterwards.
  std::string take();

 private:
  char* room(size_t n) {
    if (_out.size() - _len < n) grow(n);
    return _out.data() + _len;
  }
  void grow(size_t n);
  void comma() {
    if (_comma) {
      *room(1) = ',';
      ++_len;
    }
  }
  JsonWriter& done() {
    _comma = true;
    return *this;
  }
  JsonWriter& open(char c) {
    comma();
    *room(1) = c;
    ++_len;
    _comma = false;
    return *this;
  }
  JsonWriter& close(char c) {
    *room(1) = c;
    ++_len;
    return done();
  }
  JsonWriter& raw(std::string_view text);
  void put_string(std::string_view s);
  void put_number(double v);

  std::string _out;  // sized ahead of the text: the first `_len` bytes are written
  size_t _len = 0;
  bool _comma = false;
};

// `dump_compact(value)` through the writer.
std::string json_text(const Json& value);

}  // namespace zetrona::platform
