// JSON answers of the model: a small scanner that tells where and why a text fails to parse, and
// the repair steps that turn the usual defects of a model's JSON (fences, prose, missing or
// trailing commas, stray quotes, a cut-off end) into a document.
#include "core/claude_client.hpp"

#include "platform/print.hpp"
#include "platform/json_parse.hpp"
#include "platform/text.hpp"

#include <set>
#include <string>
#include <utility>
#include <vector>


namespace zetrona::core {

namespace {

using Kind = JsonSyntaxError::Kind;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

class Scanner {
 public:
  explicit Scanner(std::string_view s) : _s(s) {}

  std::optional<JsonSyntaxError> run() {
    size_t i = ws(0);
    std::vector<char> open;  // '{' or '[' of the containers entered
    for (;;) {
      // A value starts at i.
      if (i >= _s.size()) return fail(Kind::expecting_value, i);
      char c = _s[i];
      if (c == '{' || c == '[') {
        open.push_back(c);
        i = ws(i + 1);
        char close = c == '{' ? '}' : ']';
        if (i < _s.size() && _s[i] == close) {
          open.pop_back();
          ++i;
        } else {
          if (c == '{') {
            if (auto e = member_key(i)) return e;
          }
          continue;  // the first value of the container
        }
      } else if (c == '"') {
        if (auto e = string(i)) return e;
      } else if (c == '-' || is_digit(c)) {
        size_t end = number(i);
        if (end == i) return fail(Kind::expecting_value, i);
        i = end;
      } else if (auto end = literal(i)) {
        i = *end;
      } else {
        return fail(Kind::expecting_value, i);
      }
      // A value ended at i: close what it completes, or move to the next item.
      for (;;) {
        i = ws(i);
        if (open.empty()) {
          if (i != _s.size()) return fail(Kind::extra_data, i);
          return std::nullopt;
        }
        char top = open.back();
        char close = top == '{' ? '}' : ']';
        if (i < _s.size() && _s[i] == ',') {
          i = ws(i + 1);
          if (top == '{') {
            if (auto e = member_key(i)) return e;
          }
          break;
        }
        if (i < _s.size() && _s[i] == close) {
          open.pop_back();
          ++i;
          continue;
        }
        return fail(Kind::expecting_comma, i);
      }
    }
  }

 private:
  static JsonSyntaxError fail(Kind k, size_t at) { return JsonSyntaxError{k, at}; }

  size_t ws(size_t i) const {
    while (i < _s.size() && is_ws(_s[i])) ++i;
    return i;
  }

  // A key, its colon and the white space before the value; `i` ends at the value.
  std::optional<JsonSyntaxError> member_key(size_t& i) {
    if (i >= _s.size() || _s[i] != '"') return fail(Kind::expecting_property_name, i);
    if (auto e = string(i)) return e;
    i = ws(i);
    if (i >= _s.size() || _s[i] != ':') return fail(Kind::expecting_colon, i);
    i = ws(i + 1);
    return std::nullopt;
  }

  // The string opening at `i`; `i` ends after its closing quote.
  std::optional<JsonSyntaxError> string(size_t& i) {
    size_t start = i;
    size_t j = i + 1;
    while (j < _s.size()) {
      unsigned char c = static_cast<unsigned char>(_s[j]);
      if (c == '"') {
        i = j + 1;
        return std::nullopt;
      }
      if (c == '\\') {
        if (j + 1 >= _s.size()) break;
        char e = _s[j + 1];
        if (e == 'u') {
          for (size_t k = j + 2; k < j + 6; ++k)
            if (k >= _s.size() || !is_hex(_s[k])) return fail(Kind::invalid_escape, j);
          j += 6;
          continue;
        }
        static constexpr std::string_view simple = "\"\\/bfnrt";
        if (simple.find(e) == std::string_view::npos) return fail(Kind::invalid_escape, j);
        j += 2;
        continue;
      }
      if (c < 0x20) return fail(Kind::invalid_control_character, j);
      ++j;
    }
    return fail(Kind::unterminated_string, start);
  }

  // End of the longest number at `i` (i itself when none).
  size_t number(size_t i) const {
    size_t j = i;
    if (j < _s.size() && _s[j] == '-') ++j;
    if (j >= _s.size() || !is_digit(_s[j])) return i;
    if (_s[j] == '0') {
      ++j;
    } else {
      while (j < _s.size() && is_digit(_s[j])) ++j;
    }
    if (j + 1 < _s.size() && _s[j] == '.' && is_digit(_s[j + 1])) {
      j += 2;
      while (j < _s.size() && is_digit(_s[j])) ++j;
    }
    if (j < _s.size() && (_s[j] == 'e' || _s[j] == 'E')) {
      size_t k = j + 1;
      if (k < _s.size() && (_s[k] == '+' || _s[k] == '-')) ++k;
      if (k < _s.size() && is_digit(_s[k])) {
        while (k < _s.size() && is_digit(_s[k])) ++k;
        j = k;
      }
    }
    return j;
  }

  std::optional<size_t> literal(size_t i) const {
    for (std::string_view w : {"true", "false", "null"})
      if (_s.substr(i, w.size()) == w) return i + w.size();
    return std::nullopt;
  }

  std::string_view _s;
};

// Character (code point) index of a byte offset, and back.
size_t char_index(std::string_view s, size_t byte) {
  size_t n = 0;
  for (size_t i = 0; i < byte && i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++n;
  return n;
}

size_t byte_of_char(std::string_view s, size_t ch) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (n == ch) return i;
      ++n;
    }
  }
  return s.size();
}

std::string char_slice(std::string_view s, size_t from, size_t to) {
  size_t a = byte_of_char(s, from), b = byte_of_char(s, to);
  return std::string(s.substr(a, b > a ? b - a : 0));
}

struct ParseTry {
  std::optional<Json> value;
  std::string msg;
  size_t pos = 0;  // characters
  std::optional<Kind> kind;
};

ParseTry try_parse(const std::string& text) {
  ParseTry t;
  if (auto err = scan_json(text)) {
    t.msg = err->message();
    t.pos = char_index(text, err->offset);
    t.kind = err->kind;
    return t;
  }
  // Well formed but refused by the decoder: a lone surrogate escape, or nesting deeper than any
  // record (copying such a value would recurse once per level).
  std::string why;
  t.value = platform::parse_json(text, &why);
  if (!t.value) {
    t.msg = JsonSyntaxError{Kind::invalid_escape, 0}.message();
    t.kind = Kind::invalid_escape;
  }
  return t;
}

// (a) a comma followed only by white space and a closing bracket goes.
std::string remove_trailing_commas(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ',') {
      size_t j = i + 1;
      while (j < s.size() && (is_ws(s[j]) || s[j] == '\f' || s[j] == '\v')) ++j;
      if (j < s.size() && (s[j] == '}' || s[j] == ']')) continue;
    }
    out += s[i];
  }
  return out;
}

// (b) a value end followed by white space holding a line feed and then a quote gets a comma.
std::string add_line_commas(const std::string& s) {
  std::string out;
  out.reserve(s.size() + 16);
  size_t i = 0;
  while (i < s.size()) {
    size_t tok = 0;
    if (s[i] == '"' || is_digit(s[i]) || s[i] == ']' || s[i] == '}') {
      tok = 1;
    } else {
      for (std::string_view w : {"true", "false", "null"})
        if (std::string_view(s).substr(i, w.size()) == w) tok = w.size();
    }
    if (tok == 0) {
      out += s[i++];
      continue;
    }
    size_t j = i + tok;
    size_t last_lf = std::string::npos;
    while (j < s.size() && (is_ws(s[j]) || s[j] == '\f' || s[j] == '\v')) {
      if (s[j] == '\n') last_lf = j;
      ++j;
    }
    if (last_lf != std::string::npos && j < s.size() && s[j] == '"') {
      out.append(s, i, tok);
      out += ",\n";
      out.append(s, last_lf + 1, j + 1 - (last_lf + 1));  // indent and the quote
      i = j + 1;
    } else {
      out += s[i++];
    }
  }
  return out;
}

constexpr size_t npos = std::string::npos;

// The first fence of three backquotes from `start` on that lies outside a JSON string: a fence
// inside a text value ("voir ```ici```") is part of the value, not the end of the block.
size_t closing_fence(const std::string& text, size_t start) {
  bool in_string = false, escaped = false;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '`' && text.compare(i, 3, "```") == 0) {
      return i;
    }
  }
  return npos;
}

// From the first "{" to the last "}" when one comes before the other, else the text.
std::string outer_braces(const std::string& text) {
  const size_t open = text.find('{'), close = text.rfind('}');
  if (open != npos && close != npos && open < close) return text.substr(open, close - open + 1);
  return text;
}

// The block opened by the fence at `at` (its length `len`), up to its closing fence or the end.
std::string fenced_block(const std::string& text, size_t at, size_t len) {
  const size_t start = at + len;
  const size_t end = closing_fence(text, start);
  return text.substr(start, end == npos ? npos : end - start);
}

// Is `pos` inside a JSON string, reading the text from its first "{" (the prose before the object
// is not JSON and is not read)?
bool inside_string(const std::string& text, size_t pos) {
  const size_t open = text.find('{');
  if (open == npos || open > pos) return false;
  bool in_string = false, escaped = false;
  for (size_t i = open; i < pos; ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    }
  }
  return in_string;
}

// The first occurrence of `fence` outside a JSON string (a few are looked at).
size_t opening(const std::string& text, const char* fence) {
  const size_t len = std::char_traits<char>::length(fence);
  size_t at = text.find(fence);
  for (int n = 0; at != npos && n < 16; at = text.find(fence, at + len), ++n)
    if (!inside_string(text, at)) return at;
  return npos;
}

// Where the fenced block of the answer opens: the first "```json", else the first "```", each
// outside a JSON string.
std::optional<std::pair<size_t, size_t>> first_fence(const std::string& text) {
  if (auto f = opening(text, "```json"); f != npos) return std::make_pair(f, size_t{7});
  if (auto g = opening(text, "```"); g != npos) return std::make_pair(g, size_t{3});
  return std::nullopt;
}

// The text the repairs work on: the fenced block (or the whole text), from its first "{" to its
// last "}", trimmed.
std::string cut_answer(const std::string& text) {
  const auto fence = first_fence(text);
  return platform::trim(outer_braces(fence ? fenced_block(text, fence->first, fence->second) : text));
}

// Every text read as it stands, in order, before any repair: the whole answer, its outermost
// braces, the block of the first bare fence when a "```json" comes later (inside a text value of
// that block), then the cut text.
std::vector<std::string> strict_candidates(const std::string& text) {
  std::vector<std::string> out;
  out.push_back(platform::trim(text));
  out.push_back(outer_braces(out.front()));
  const size_t bare = opening(text, "```");
  if (bare != npos && bare != opening(text, "```json"))
    out.push_back(platform::trim(outer_braces(fenced_block(text, bare, 3))));
  out.push_back(cut_answer(text));
  return out;
}

// The keys the answer's text holds: every quoted name followed by a colon, strings followed from
// the start of the text.
std::set<std::string> text_keys(std::string_view s) {
  std::set<std::string> keys;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '"') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool escaped = false, closed = false, plain = true;
    for (; j < s.size(); ++j) {
      if (escaped) {
        escaped = false;
      } else if (s[j] == '\\') {
        escaped = true;
        plain = false;
      } else if (s[j] == '"') {
        closed = true;
        break;
      }
    }
    if (!closed) break;
    size_t k = j + 1;
    while (k < s.size() && is_ws(s[k])) ++k;
    if (k < s.size() && s[k] == ':') {
      const std::string_view token = s.substr(i, j + 1 - i);
      if (plain) {
        keys.emplace(token.substr(1, token.size() - 2));
      } else if (auto name = platform::parse_json(token); name && name->is_string()) {
        keys.insert(name->get<std::string>());
      }
    }
    i = j + 1;
  }
  return keys;
}

void value_keys(const Json& v, std::set<std::string>& out) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      out.insert(it.key());
      value_keys(it.value(), out);
    }
  } else if (v.is_array()) {
    for (const Json& e : v) value_keys(e, out);
  }
}

// The keys of `text_keys` that a repaired value does not hold (its nesting is bounded by the parse).
std::vector<std::string> dropped_keys(const std::set<std::string>& keys, const Json& v) {
  std::set<std::string> held;
  value_keys(v, held);
  std::vector<std::string> out;
  for (const auto& k : keys)
    if (!held.count(k)) out.push_back(k);
  return out;
}

}  // namespace

std::string JsonSyntaxError::message() const {
  switch (kind) {
    case Kind::expecting_value: return "valeur attendue";
    case Kind::expecting_property_name: return "nom de propriété entre guillemets attendu";
    case Kind::expecting_comma: return "délimiteur ',' attendu";
    case Kind::expecting_colon: return "délimiteur ':' attendu";
    case Kind::unterminated_string: return "chaîne non terminée";
    case Kind::invalid_control_character: return "caractère de contrôle invalide";
    case Kind::invalid_escape: return "échappement invalide";
    case Kind::extra_data: return "données en trop";
  }
  return "JSON illisible";
}

std::optional<JsonSyntaxError> scan_json(std::string_view text) { return Scanner(text).run(); }

JsonDecodeError::JsonDecodeError(std::string msg, size_t pos)
    : std::runtime_error(msg + " (caractère " + std::to_string(pos) + ")"), _msg(std::move(msg)), _pos(pos) {}

std::string _repair_unescaped_quotes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!in_string) {
      out += c;
      if (c == '"') in_string = true;
      continue;
    }
    if (c == '\\') {
      out += c;
      if (i + 1 < text.size()) out += text[++i];
      continue;
    }
    if (c == '"') {
      size_t j = i + 1;
      bool crossed_line = false;
      while (j < text.size() && is_ws(text[j])) {
        if (text[j] == '\n' || text[j] == '\r') crossed_line = true;
        ++j;
      }
      bool closes = j >= text.size() || text[j] == ':' || text[j] == ',' || text[j] == '}' || text[j] == ']' ||
                    (text[j] == '"' && crossed_line);
      if (closes) {
        out += '"';
        in_string = false;
      } else {
        out += '\'';
      }
      continue;
    }
    out += c;
  }
  return out;
}

namespace {

// Steps 2 to 5 on `cut` (whose plain parse failed as `first`); each parsed text goes through
// `accept`, which may still refuse it.
template <class Accept>
std::optional<Json> repair(const std::string& cut, const ParseTry& first, Accept& accept) {
  // 2. A missing comma near the place where a delimiter was expected.
  if (first.kind && (*first.kind == Kind::expecting_comma || *first.kind == Kind::expecting_colon)) {
    size_t chars = char_index(cut, cut.size());
    for (int off : {-2, -1, 0, 1, 2, 3}) {
      long long p = static_cast<long long>(first.pos) + off;
      if (p < 0 || p > static_cast<long long>(chars)) continue;
      std::string t = cut;
      t.insert(byte_of_char(cut, static_cast<size_t>(p)), ",");
      if (auto v = accept(try_parse(t))) return v;
    }
  }

  // 3. Commas by pattern.
  const std::string commas = add_line_commas(remove_trailing_commas(cut));
  if (auto v = accept(try_parse(commas))) return v;

  // 4. Stray quotes, then the commas again.
  if (auto v = accept(try_parse(add_line_commas(remove_trailing_commas(_repair_unescaped_quotes(cut))))))
    return v;

  // 5. A cut-off end: close the string, then the brackets, then the braces.
  std::string t = commas;
  long long quotes = 0, sq = 0, cu = 0;
  for (char c : t) {
    if (c == '"') ++quotes;
    if (c == '[') ++sq;
    if (c == ']') --sq;
    if (c == '{') ++cu;
    if (c == '}') --cu;
  }
  if (quotes % 2 == 1) t += '"';
  if (sq > 0) t.append(static_cast<size_t>(sq), ']');
  if (cu > 0) t.append(static_cast<size_t>(cu), '}');
  return accept(try_parse(t));
}

}  // namespace

std::string json_answer_text(const std::string& raw) {
  const auto candidates = strict_candidates(platform::make_valid_utf8(raw));
  for (const std::string& candidate : candidates)
    if (try_parse(candidate).value) return candidate;
  return candidates.back();
}

Json _extract_json(const std::string& raw) {
  const std::string text = platform::make_valid_utf8(raw);

  // 1. The texts that parse as they stand: the whole answer, its outermost braces, a fenced block.
  for (const std::string& candidate : strict_candidates(text))
    if (auto r = try_parse(candidate); r.value) return std::move(*r.value);

  // The repairs work on the cut text. A repair that loses a key the answer holds is no answer: a
  // text cut short at the wrong place would otherwise come back "repaired" without its fields.
  const std::string cut = cut_answer(text);
  const ParseTry first = try_parse(cut);
  const std::set<std::string> keys = text_keys(text);
  std::vector<std::string> lost;
  auto accept = [&](ParseTry r) -> std::optional<Json> {
    if (!r.value) return std::nullopt;
    auto dropped = dropped_keys(keys, *r.value);
    if (dropped.empty()) return std::move(r.value);
    if (lost.empty()) lost = std::move(dropped);
    return std::nullopt;
  };
  // A block cut short after its last "}" (a truncated answer) is also repaired from its first "{"
  // to its end, so that a value after a nested object is not cut off with the brace.
  std::vector<std::string> bases{cut};
  {
    const auto fence = first_fence(text);
    const std::string block = fence ? fenced_block(text, fence->first, fence->second) : text;
    if (const size_t open = block.find('{'); open != npos) {
      std::string tail = platform::trim(block.substr(open));
      if (tail != cut) bases.push_back(std::move(tail));
    }
  }
  for (const std::string& base : bases) {
    const ParseTry base_try = &base == &bases.front() ? first : try_parse(base);
    if (auto v = repair(base, base_try, accept)) return std::move(*v);
  }
  if (!lost.empty()) {
    std::string names;
    for (const auto& k : lost) names += (names.empty() ? "" : ", ") + k;
    platform::print_line("⚠️ _extract_json : réparation refusée — clés perdues : " + platform::utf8_cut(names, 200));
  }

  // 6. Nothing parsed.
  size_t total = char_index(cut, cut.size());
  size_t from = first.pos > 60 ? first.pos - 60 : 0;
  platform::print_line("⚠️ _extract_json : échec repair — pos=" + std::to_string(first.pos) + " msg=" + first.msg);
  platform::print_line("   CTX ±60c : ..." + char_slice(cut, from, first.pos + 60) + "...");
  std::string dump = cut;
  if (total > 16000)
    dump = platform::utf8_cut(cut, 16000) + "...[+" + std::to_string(total - 16000) + " chars tronqués]";
  platform::print_line("⚠️ _extract_json — DUMP BRUT COMPLET ↓↓↓\n" + dump + "\n⚠️ _extract_json — FIN DUMP ↑↑↑");
  throw JsonDecodeError(first.msg, first.pos);
}

}  // namespace zetrona::core
