#include "brokers/ibkr/tws/codec.hpp"

#include "platform/numbers.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zetrona::brokers::tws {

namespace {

constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A whole number: one '+' may lead, then what std::from_chars reads (a '-', digits), all of the
// text. Up to 18 digits are summed here; anything longer or odder goes to std::from_chars.
inline bool parse_int(std::string_view t, long long& out) {
  if (t.empty()) {
    out = 0;
    return true;
  }
  const char* b = t.data();
  const char* e = b + t.size();
  if (*b == '+') ++b;
  const char* p = b;
  const bool negative = p < e && *p == '-';
  if (negative) ++p;
  if (p < e && e - p <= 18) {
    long long v = 0;
    const char* q = p;
    for (; q < e && is_digit(*q); ++q) v = v * 10 + (*q - '0');
    if (q == e) {
      out = negative ? -v : v;
      return true;
    }
  }
  auto [end, ec] = std::from_chars(b, e, out);
  return ec == std::errc() && end == e;
}

// Absent values: empty text, infinities, and the protocol's "unset" maximum of doubles and decimals.
bool parse_double(std::string_view t, std::optional<double>& out) {
  out.reset();
  if (t.empty()) return true;
  double v = 0;
  const char* b = t.data();
  const char* e = b + t.size();
  if (*b == '+') ++b;
  // Plain decimals ("-12.345") of at most 15 digits: their digits as an integer and the power of
  // ten are both exact doubles, so the one division is rounded once, to the very value
  // std::from_chars reads. Everything else (exponents, long digit runs, "5.", ".5") goes to it.
  bool fast = false;
  {
    const char* p = b;
    const bool negative = p < e && *p == '-';
    if (negative) ++p;
    std::uint64_t digits = 0;
    int count = 0, decimals = 0;
    const char* q = p;
    for (; q < e && is_digit(*q); ++q, ++count) digits = digits * 10 + static_cast<std::uint64_t>(*q - '0');
    if (count > 0 && q < e && *q == '.') {
      const char* frac = ++q;
      for (; q < e && is_digit(*q); ++q, ++count) digits = digits * 10 + static_cast<std::uint64_t>(*q - '0');
      decimals = static_cast<int>(q - frac);
      if (decimals == 0) count = 0;
    }
    if (count > 0 && count <= 15 && q == e) {
      v = static_cast<double>(digits) / kPow10[decimals];
      if (negative) v = -v;
      fast = true;
    }
  }
  if (!fast) {
    if (t == "Infinity" || t == "-Infinity" || t == "inf" || t == "-inf") return true;
    auto [p, ec] = std::from_chars(b, e, v);
    if (ec == std::errc::result_out_of_range) return true;
    if (ec != std::errc() || p != e) return false;
  }
  if (!std::isfinite(v) || std::fabs(v) >= 1.7e308) return true;
  if (v >= 9.2e18) return true;  // unset decimal (the largest 64-bit integer)
  out = v;
  return true;
}

// A field's text against a name or value of the tables.
bool same(std::string_view a, const char* b) {
  for (const char c : a) {
    if (*b == '\0' || *b != c) return false;
    ++b;
  }
  return *b == '\0';
}

}  // namespace

// ---- framing

std::vector<std::string> split_fields(std::string_view payload) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < payload.size()) {
    std::size_t nul = payload.find('\0', start);
    if (nul == std::string_view::npos) {
      out.emplace_back(payload.substr(start));
      break;
    }
    out.emplace_back(payload.substr(start, nul - start));
    start = nul + 1;
  }
  return out;
}

void FrameReader::feed(const char* data, std::size_t n) {
  if (_skip > 0) {
    std::size_t k = std::min(_skip, n);
    _skip -= k;
    data += k;
    n -= k;
  }
  if (_pos > 0 && _pos == _buf.size()) {
    _buf.clear();
    _pos = 0;
  } else if (_pos > 65536 && _pos * 2 > _buf.size()) {
    _buf.erase(0, _pos);
    _pos = 0;
  }
  _buf.append(data, n);
}

FrameReader::Status FrameReader::next(std::string& payload, std::string& error) {
  std::string_view view;
  const Status st = next(view, error);
  if (st == Status::frame) payload.assign(view.data(), view.size());
  return st;
}

FrameReader::Status FrameReader::next(std::string_view& payload, std::string& error) {
  if (_buf.size() - _pos < 4) return Status::need_more;
  const auto* p = reinterpret_cast<const unsigned char*>(_buf.data() + _pos);
  const std::uint32_t len = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                            (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
  if (len == 0) {
    _pos += 4;
    error = "trame vide";
    return Status::dropped;
  }
  if (len > _max) {
    _pos += 4;
    const std::size_t have = _buf.size() - _pos;
    if (have >= len) {
      _pos += len;
    } else {
      _skip = len - have;
      _pos = _buf.size();
    }
    error = "trame de " + std::to_string(len) + " octets au-delà de la limite de " + std::to_string(_max);
    return Status::dropped;
  }
  if (_buf.size() - _pos - 4 < len) return Status::need_more;
  payload = std::string_view(_buf.data() + _pos + 4, len);
  _pos += 4 + len;
  return Status::frame;
}

std::string frame(std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 4);
  const auto n = static_cast<std::uint32_t>(payload.size());
  out.push_back(static_cast<char>((n >> 24) & 0xff));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
  out.append(payload);
  return out;
}

std::string frame_fields(const std::vector<std::string>& fields) {
  std::string payload;
  for (const auto& f : fields) {
    payload += f;
    payload.push_back('\0');
  }
  return frame(payload);
}

std::string handshake(int min_version, int max_version) {
  std::string out("API", 3);
  out.push_back('\0');
  out += frame("v" + std::to_string(min_version) + ".." + std::to_string(max_version));
  return out;
}

// ---- decoding

Message::Message(const Message& o) : id(o.id), layout(o.layout), fields(o.fields), slots(o.slots) { own_copy_of(o); }

Message::Message(Message&& o) noexcept : id(o.id), layout(o.layout), slots(std::move(o.slots)) {
  if (o._owns) {
    const char* old = o._text.data();
    _text = std::move(o._text);
    fields = std::move(o.fields);
    _frame = _text.data();
    _frame_size = o._frame_size;
    _owns = true;
    rebase(old);
  } else {
    fields = std::move(o.fields);
    own_copy_of(o);
  }
  o._frame = nullptr;
  o._frame_size = 0;
  o._owns = false;
}

Message& Message::operator=(const Message& o) {
  if (this != &o) {
    id = o.id;
    layout = o.layout;
    fields = o.fields;
    slots = o.slots;
    own_copy_of(o);
  }
  return *this;
}

Message& Message::operator=(Message&& o) noexcept {
  if (this != &o) {
    id = o.id;
    layout = o.layout;
    slots = std::move(o.slots);
    fields = std::move(o.fields);
    if (o._owns) {
      const char* old = o._text.data();
      _text = std::move(o._text);
      _frame = _text.data();
      _frame_size = o._frame_size;
      _owns = true;
      rebase(old);
    } else {
      own_copy_of(o);
    }
    o._frame = nullptr;
    o._frame_size = 0;
    o._owns = false;
  }
  return *this;
}

// Takes its own copy of the frame `o` reads (its `fields` already copied from `o`'s) and points
// the fields at the same places of it.
void Message::own_copy_of(const Message& o) {
  _text.assign(o._frame ? o._frame : "", o._frame_size);
  _frame = _text.data();
  _frame_size = o._frame_size;
  _owns = true;
  rebase(o._frame);
}

// Points the fields, which looked into the frame at `old_text`, at the same places of `_text` (a
// short text moves with its object; a long one keeps its bytes where they are).
void Message::rebase(const char* old_text) {
  const char* now = _text.data();
  if (now == old_text || old_text == nullptr) return;
  for (auto& f : fields) f = std::string_view(now + (f.data() - old_text), f.size());
}

const Message::Slot* Message::find(std::string_view name) const {
  // The length first: most names of a message differ from the one asked in it; the accessors'
  // names are mostly the very texts of the tables.
  for (const auto& s : slots) {
    if (s.name_size != name.size()) continue;
    if (s.name == name.data()) return &s;
    std::size_t k = 0;
    while (k < name.size() && s.name[k] == name[k]) ++k;
    if (k == name.size()) return &s;
  }
  return nullptr;
}

long long Message::i(std::string_view name) const {
  const Slot* s = find(name);
  return s ? s->ival : 0;
}

int Message::i32(std::string_view name) const {
  const Slot* s = find(name);
  if (!s || (s->kind != Kind::integer && s->kind != Kind::int32)) return 0;
  if (s->ival < std::numeric_limits<int>::min() || s->ival > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(s->ival);
}

std::optional<double> Message::d(std::string_view name) const {
  const Slot* s = find(name);
  if (!s) return std::nullopt;
  if (s->kind == Kind::integer || s->kind == Kind::int32) return static_cast<double>(s->ival);
  return s->dval;
}

std::string_view Message::s(std::string_view name) const {
  const Slot* s = find(name);
  if (!s || s->count < 1) return {};
  return fields[s->first];
}

std::vector<std::string> Message::list(std::string_view name) const {
  const Slot* s = find(name);
  if (!s || s->kind != Kind::list) return {};
  return {fields.begin() + s->first + 1, fields.begin() + s->first + s->count};
}

bool Message::has(std::string_view name) const { return find(name) != nullptr; }

// Decodes the frame payload of `size` bytes at `text` into `m`, whose fields view it; `padded`: 15
// readable bytes follow the payload, so the NUL search reads whole 16-byte blocks to its end.
bool decode_frame(const char* const text, const std::size_t size, const bool padded, int server_version, Message& m,
                  std::string& error) {
  const char* const end = text + size;
  // Every NUL cuts a field; the id is the first one, and a last field with no NUL after it counts
  // when it is not empty.
  std::string_view id_text;
  bool in_id = true;
  const char* from = text;
  auto cut = [&](const char* at) {
    if (in_id) {
      id_text = std::string_view(text, static_cast<std::size_t>(at - text));
      in_id = false;
    } else {
      m.fields.emplace_back(from, static_cast<std::size_t>(at - from));
    }
    from = at + 1;
  };
  const char* p = text;
#if defined(__SSE2__)
  // Sixteen bytes at a time; with room past the payload the last block too, cut at its end.
  const __m128i zero = _mm_setzero_si128();
  const char* const blocks_end = padded ? end : end - std::min<std::size_t>(size, 15);
  for (; p < blocks_end; p += 16) {
    auto nuls = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), zero)));
    if (end - p < 16) nuls &= (1u << (end - p)) - 1;
    for (; nuls != 0; nuls &= nuls - 1) cut(p + __builtin_ctz(nuls));
  }
  if (p > end) p = end;
#else
  (void)padded;
#endif
  for (; p < end; ++p)
    if (*p == '\0') cut(p);
  if (in_id)
    id_text = std::string_view(text, static_cast<std::size_t>(end - text));
  else if (from < end)
    m.fields.emplace_back(from, static_cast<std::size_t>(end - from));
  long long id = 0;
  if (id_text.empty() || !parse_int(id_text, id)) {
    error = "identifiant de message illisible « " + std::string(id_text.substr(0, 20)) + " »";
    return false;
  }
  // The id is read wide and range-checked: one beyond an int is no message this client knows
  // (4294967297 is not a tickPrice), ignored like any other unknown id.
  if (id < 0 || id > std::numeric_limits<int>::max()) return true;
  m.id = static_cast<int>(id);
  m.layout = layout_of(m.id);
  if (!m.layout) return true;
  const std::vector<FieldSpec>& specs = m.layout->fields;
  // Slot of each field later fields depend on (-1: not in this message); only those entries are
  // written, each before any field that reads it.
  constexpr std::size_t kMaxConditions = 256;
  int slot_at[kMaxConditions];
  int pos = 0;
  const int n = static_cast<int>(m.fields.size());
  // The fields this version carries, listed when the table was built (any other version walks
  // the whole layout).
  const bool listed = server_version >= MIN_SERVER_VERSION && server_version <= MAX_SERVER_VERSION &&
                      m.layout->at_version.size() == static_cast<std::size_t>(MAX_SERVER_VERSION - MIN_SERVER_VERSION + 1);
  const std::uint16_t* at = listed ? m.layout->at_version[server_version - MIN_SERVER_VERSION].data() : nullptr;
  const std::size_t walk = listed ? m.layout->at_version[server_version - MIN_SERVER_VERSION].size() : specs.size();
  std::memset(slot_at, 0xff, sizeof(int) * std::min(specs.size(), kMaxConditions));  // -1: not in this message
  for (std::size_t i = 0; i < walk; ++i) {
    const std::size_t k = listed ? at[i] : i;
    const FieldSpec& f = specs[k];
    const bool mark = f.is_condition && k < kMaxConditions;
    if (!listed && (server_version < f.min_version || server_version >= f.max_version)) continue;
    if (f.when_field) {
      const Message::Slot* cond = nullptr;
      if (f.when_index >= 0 && static_cast<std::size_t>(f.when_index) < kMaxConditions) {
        const int at = slot_at[f.when_index];
        cond = at < 0 ? nullptr : &m.slots[static_cast<std::size_t>(at)];
      } else {
        cond = m.find(f.when_field);
      }
      if (!cond) continue;
      if (f.when_value) {
        if (!same(m.fields[static_cast<std::size_t>(cond->first)], f.when_value)) continue;
      } else if (cond->kind == Kind::number || cond->kind == Kind::decimal) {
        if (!cond->dval || *cond->dval <= 0) continue;
      } else if (m.fields[cond->first].empty()) {
        continue;
      }
    }
    if (pos >= n) {
      error = std::string(m.layout->name) + " : champ « " + f.name + " » manquant (" + std::to_string(n) + " champs)";
      return false;
    }
    // Written in place: a slot built aside and copied in stalls on its own partial stores.
    Message::Slot& slot = m.slots.emplace_back();
    slot.name = f.name;
    slot.kind = f.kind;
    slot.name_size = f.name_size;
    slot.first = pos;
    slot.count = 1;
    const std::string_view t = m.fields[static_cast<std::size_t>(pos)];
    switch (f.kind) {
      case Kind::integer:
      case Kind::int32:
        if (!parse_int(t, slot.ival)) {
          error = std::string(m.layout->name) + " : « " + f.name + " » n'est pas un entier";
          m.slots.pop_back();
          return false;
        }
        if (f.kind == Kind::int32 &&
            (slot.ival < std::numeric_limits<int>::min() || slot.ival > std::numeric_limits<int>::max())) {
          error = std::string(m.layout->name) + " : « " + f.name + " » hors des bornes d'un entier (" +
                  std::string(t.substr(0, 24)) + ")";
          m.slots.pop_back();
          return false;
        }
        break;
      case Kind::number:
      case Kind::decimal:
        if (!parse_double(t, slot.dval)) {
          error = std::string(m.layout->name) + " : « " + f.name + " » n'est pas un nombre";
          m.slots.pop_back();
          return false;
        }
        break;
      case Kind::list: {
        long long count = 0;
        if (!parse_int(t, count) || count < 0 || count > (n - pos - 1) / std::max(1, f.group)) {
          error = std::string(m.layout->name) + " : liste « " + f.name + " » de longueur invalide";
          m.slots.pop_back();
          return false;
        }
        slot.ival = count;
        slot.count = 1 + static_cast<int>(count) * f.group;
        break;
      }
      case Kind::text:
        break;
    }
    pos += slot.count;
    if (mark) slot_at[k] = static_cast<int>(m.slots.size()) - 1;
  }
  return true;
}

bool decode_into(std::string_view payload, int server_version, Message& m, std::string& error) {
  m.id = 0;
  m.layout = nullptr;
  m.fields.clear();
  m.slots.clear();
  if (payload.empty()) {
    error = "trame sans champ";
    return false;
  }
  // The message's own copy, with 15 bytes of room past the payload for the NUL search.
  m._text.resize(payload.size() + 15);
  std::memcpy(m._text.data(), payload.data(), payload.size());
  m._frame = m._text.data();
  m._frame_size = payload.size();
  m._owns = true;
  return decode_frame(m._text.data(), payload.size(), true, server_version, m, error);
}

bool decode_view(std::string_view payload, int server_version, Message& m, std::string& error) {
  m.id = 0;
  m.layout = nullptr;
  m.fields.clear();
  m.slots.clear();
  m._frame = payload.data();
  m._frame_size = payload.size();
  m._owns = false;
  if (payload.empty()) {
    error = "trame sans champ";
    return false;
  }
  return decode_frame(payload.data(), payload.size(), false, server_version, m, error);
}

Decoded decode(std::string_view payload, int server_version) {
  Decoded out;
  out.ok = decode_into(payload, server_version, out.message, out.error);
  return out;
}

// ---- encoding

Params& Params::set(const char* name, std::string value) {
  for (auto& [k, v] : _values)
    if (std::strcmp(k, name) == 0) {
      v = std::move(value);
      return *this;
    }
  _values.emplace_back(name, std::move(value));
  return *this;
}
Params& Params::set(const char* name, long long value) { return set(name, std::to_string(value)); }
Params& Params::set(const char* name, double value) { return set(name, platform::format_number(value)); }
Params& Params::set(const char* name, bool value) { return set(name, std::string(value ? "1" : "0")); }

const std::string* Params::get(std::string_view name) const {
  for (const auto& [k, v] : _values)
    if (name == k) return &v;
  return nullptr;
}

std::vector<std::string> request_fields(Out id, int server_version, const Params& params) {
  std::vector<std::string> out;
  const RequestLayout* layout = request_layout(id);
  out.push_back(std::to_string(static_cast<int>(id)));
  if (!layout) return out;
  for (const OutField& f : layout->fields) {
    if (server_version < f.min_version || server_version >= f.max_version) continue;
    if (f.fixed) {
      out.emplace_back(f.name);
    } else {
      const std::string* v = params.get(f.name);
      out.push_back(v ? *v : std::string());
    }
  }
  return out;
}

std::optional<std::string> encode_request(Out id, int server_version, const Params& params) {
  const auto fields = request_fields(id, server_version, params);
  for (const auto& f : fields)
    if (f.find('\0') != std::string::npos) return std::nullopt;
  return frame_fields(fields);
}

Contract Contract::stock(std::string symbol, std::string exchange, std::string currency) {
  Contract c;
  c.symbol = std::move(symbol);
  c.secType = "STK";
  c.exchange = std::move(exchange);
  c.currency = std::move(currency);
  return c;
}

void Contract::put(Params& p) const {
  p.set("conId", conId)
      .set("symbol", symbol)
      .set("secType", secType)
      .set("lastTradeDateOrContractMonth", lastTradeDateOrContractMonth)
      .set("strike", strike)
      .set("right", right)
      .set("multiplier", multiplier)
      .set("exchange", exchange)
      .set("primaryExchange", primaryExchange)
      .set("currency", currency)
      .set("localSymbol", localSymbol)
      .set("tradingClass", tradingClass);
}

}  // namespace zetrona::brokers::tws
