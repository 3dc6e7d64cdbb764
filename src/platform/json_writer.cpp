#include "platform/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace zetrona::platform {

namespace {

// The length of the well-formed UTF-8 sequence at `p` (2 to 4 bytes), or 0 when it is ill-formed;
// then `skip` is the number of bytes that one replacement character stands for. A sequence cut by
// a byte that does not continue it stands for the bytes before that byte, which is read again on
// its own; a lead byte that starts nothing stands for itself; a sequence cut by the end of the
// text stands for the rest of the text. This is the reading of the document dump's decoder.
size_t utf8_sequence(const unsigned char* p, size_t left, size_t& skip) {
  const unsigned char c = p[0];
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;  // no overlong form
    if (c == 0xED) hi = 0x9F;  // no surrogate
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;  // no overlong form
    if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    skip = 1;
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (k >= left) {
      skip = left;
      return 0;
    }
    const unsigned char b = p[k];
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) {
      skip = k;
      return 0;
    }
  }
  return need + 1;
}

// True when one of the 8 bytes of `w` is not copied as it is: a control character, a quote, a
// backslash or a non-ASCII byte (a false alarm only sends the bytes to the byte-wise path).
inline bool needs_care(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  const auto has_zero = [](std::uint64_t x) { return ((x - ones) & ~x & highs) != 0; };
  const bool below_space = ((w - ones * 0x20) & ~w & highs) != 0;
  return (w & highs) != 0 || below_space || has_zero(w ^ (ones * '"')) || has_zero(w ^ (ones * '\\'));
}

// Writes the escape of one ASCII byte that is not copied; answers the end of what it wrote.
char* put_escape(char* d, unsigned char c) {
  char short_form = 0;
  switch (c) {
    case '\b': short_form = 'b'; break;
    case '\t': short_form = 't'; break;
    case '\n': short_form = 'n'; break;
    case '\f': short_form = 'f'; break;
    case '\r': short_form = 'r'; break;
    case '"': short_form = '"'; break;
    case '\\': short_form = '\\'; break;
    default: break;
  }
  *d++ = '\\';
  if (short_form) {
    *d++ = short_form;
    return d;
  }
  static constexpr char hex[] = "0123456789abcdef";
  *d++ = 'u';
  *d++ = '0';
  *d++ = '0';
  *d++ = hex[c >> 4];
  *d++ = hex[c & 0xF];
  return d;
}

}  // namespace

void JsonWriter::grow(size_t n) { _out.resize(std::max(_out.size() * 2, _len + n + 64)); }

JsonWriter& JsonWriter::raw(std::string_view text) {
  comma();
  std::memcpy(room(text.size()), text.data(), text.size());
  _len += text.size();
  return done();
}

void JsonWriter::put_string(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  // The longest escape of one byte is six bytes (\u00xx); a replacement character stands for at
  // least one byte and takes three.
  char* const start = room(6 * n + 2);
  char* d = start;
  *d++ = '"';
  size_t from = 0;  // start of the bytes that are copied as they are
  size_t i = 0;
  const auto copy_run = [&] {
    std::memcpy(d, p + from, i - from);
    d += i - from;
  };
  while (i < n) {
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (needs_care(w)) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t skip = 0;
      if (const size_t len = utf8_sequence(p + i, n - i, skip)) {
        i += len;
        continue;
      }
      copy_run();
      std::memcpy(d, "\xEF\xBF\xBD", 3);
      d += 3;
      i += skip;
      from = i;
      continue;
    }
    copy_run();
    d = put_escape(d, c);
    from = ++i;
  }
  copy_run();
  *d++ = '"';
  _len += static_cast<size_t>(d - start);
}

void JsonWriter::put_number(double v) {
  if (!std::isfinite(v)) {
    std::memcpy(room(4), "null", 4);
    _len += 4;
    return;
  }
  // The document's own float routine, so the digits are the dump's to the last one.
  char* d = room(64);
  char* end = nlohmann::detail::to_chars(d, d + 64, v);
  _len += static_cast<size_t>(end - d);
}

JsonWriter& JsonWriter::num(double v) {
  comma();
  put_number(v);
  return done();
}

JsonWriter& JsonWriter::integer(long long v) {
  comma();
  char* d = room(24);
  _len += static_cast<size_t>(std::to_chars(d, d + 24, v).ptr - d);
  return done();
}

JsonWriter& JsonWriter::json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object:
      begin_object();
      for (auto it = value.begin(); it != value.end(); ++it) key(it.key()).json(it.value());
      return end_object();
    case Json::value_t::array:
      begin_array();
      for (const auto& v : value) json(v);
      return end_array();
    case Json::value_t::string: return str(value.get_ref<const std::string&>());
    case Json::value_t::boolean: return boolean(value.get<bool>());
    case Json::value_t::number_integer: return integer(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      comma();
      char* d = room(24);
      _len += static_cast<size_t>(std::to_chars(d, d + 24, value.get<std::uint64_t>()).ptr - d);
      return done();
    }
    case Json::value_t::number_float: return num(value.get<double>());
    case Json::value_t::null: return null();
    case Json::value_t::binary:
    case Json::value_t::discarded: break;  // never in a record
  }
  return raw(dump_compact(value));
}

std::string JsonWriter::take() {
  _out.resize(_len);
  _len = 0;
  _comma = false;
  return std::move(_out);
}

std::string json_text(const Json& value) {
  JsonWriter w;
  w.json(value);
  return w.take();
}

}  // namespace zetrona::platform
