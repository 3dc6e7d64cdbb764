// What the venue feeds' in-place readers share (simdjson On-Demand): the thread's parser and padded
// copy of the text, the reading of numbers as the document reader holds them, and the walk that
// reads every value a reader skips, so a message is refused in place exactly where the document
// reader refuses it. A reader gives up (throws GiveUp or lets simdjson throw) on anything it does
// not read in place; its caller then answers nullopt and the message goes to the document reader.
// Included only by the readers' .cpp files.
#pragma once

#include <simdjson.h>

#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

namespace zetrona::brokers::in_place {

namespace od = simdjson::ondemand;

struct GiveUp {};

// Deeper values than this go to the document reader (it refuses nesting far beyond any message).
inline constexpr int MAX_DEPTH = 24;
// Longer number tokens than this go to the document reader.
inline constexpr size_t MAX_NUMBER_TOKEN = 24;

// The document of `text` on this thread's parser; valid until the thread's next `open`.
inline od::document open(std::string_view text) {
  thread_local od::parser parser;
  thread_local std::string buffer;
  // A byte-order mark is skipped by the document reader only.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF) throw GiveUp{};
  buffer.resize(text.size() + simdjson::SIMDJSON_PADDING);
  std::memcpy(buffer.data(), text.data(), text.size());
  std::memset(buffer.data() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  return parser.iterate(simdjson::padded_string_view(buffer.data(), text.size(), buffer.size()));
}

inline std::string_view trimmed_token(std::string_view t) {
  while (!t.empty() && (t.back() == ' ' || t.back() == '\n' || t.back() == '\r' || t.back() == '\t')) t.remove_suffix(1);
  return t;
}

// The number as the document holds it: an integer token ("-0" included) is an integer there, so
// "-0" reads +0. Beyond a double the document refuses the whole message: give up.
inline double number(od::value v, std::string_view* token = nullptr) {
  const std::string_view tok = trimmed_token(v.raw_json_token());
  // A token past the digits any venue writes is read by the document reader, whose reading of
  // long digit runs this one does not match to the last bit.
  if (tok.size() > MAX_NUMBER_TOKEN) throw GiveUp{};
  double d = v.get_double();
  if (!std::isfinite(d)) throw GiveUp{};
  if (d == 0 && tok.find_first_of(".eE") == std::string_view::npos) d = 0.0;
  if (token) *token = tok;
  return d;
}

// Reads `v` whole (every key, string, number and literal), keeping nothing.
inline void consume(od::value v, int depth = 0) {
  if (depth > MAX_DEPTH) throw GiveUp{};
  switch (od::json_type(v.type())) {
    case od::json_type::array:
      for (auto e : v.get_array()) consume(e.value(), depth + 1);
      break;
    case od::json_type::object:
      for (auto f : v.get_object()) {
        (void)std::string_view(f.unescaped_key());
        consume(f.value(), depth + 1);
      }
      break;
    case od::json_type::number: (void)number(v); break;
    case od::json_type::string: (void)std::string_view(v.get_string()); break;
    case od::json_type::boolean: (void)bool(v.get_bool()); break;
    case od::json_type::null:
      if (!bool(v.is_null())) throw GiveUp{};
      break;
  }
}

// Nothing but blanks after the root value (read whole before this is asked).
inline bool at_end(od::document& doc) { return doc.current_location().error() != simdjson::SUCCESS; }

// A key seen twice in one object: which value the document keeps is not worth copying here.
inline void once(bool& seen) {
  if (seen) throw GiveUp{};
  seen = true;
}

}  // namespace zetrona::brokers::in_place
