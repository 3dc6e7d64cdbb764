#include "brokers/ibkr/tws/codec.hpp"

#include "platform/numbers.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace zetrona::brokers::tws {

namespace {

const std::string& empty_text() {
  static const auto* s = new std::string();
  return *s;
}

bool parse_int(const std::string& t, long long& out) {
  if (t.empty()) {
    out = 0;
    return true;
  }
  const char* b = t.data();
  const char* e = b + t.size();
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, out);
  return ec == std::errc() && p == e;
}

// Absent values: empty text, infinities, and the protocol's "unset" maximum of doubles and decimals.
bool parse_double(const std::string& t, std::optional<double>& out) {
  out.reset();
  if (t.empty()) return true;
  if (t == "Infinity" || t == "-Infinity" || t == "inf" || t == "-inf") return true;
  double v = 0;
  const char* b = t.data();
  const char* e = b + t.size();
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec == std::errc::result_out_of_range) return true;
  if (ec != std::errc() || p != e) return false;
  if (!std::isfinite(v) || std::fabs(v) >= 1.7e308) return true;
  if (v >= 9.2e18) return true;  // unset decimal (the largest 64-bit integer)
  out = v;
  return true;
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
  payload.assign(_buf, _pos + 4, len);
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

const Message::Slot* Message::find(std::string_view name) const {
  for (const auto& s : slots)
    if (name == s.name) return &s;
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

const std::string& Message::s(std::string_view name) const {
  const Slot* s = find(name);
  if (!s || s->count < 1) return empty_text();
  return fields[s->first];
}

std::vector<std::string> Message::list(std::string_view name) const {
  const Slot* s = find(name);
  if (!s || s->kind != Kind::list) return {};
  return {fields.begin() + s->first + 1, fields.begin() + s->first + s->count};
}

bool Message::has(std::string_view name) const { return find(name) != nullptr; }

Decoded decode(std::string_view payload, int server_version) {
  Decoded out;
  std::vector<std::string> all = split_fields(payload);
  if (all.empty()) {
    out.error = "trame sans champ";
    return out;
  }
  long long id = 0;
  if (!parse_int(all[0], id) || all[0].empty()) {
    out.error = "identifiant de message illisible « " + all[0].substr(0, 20) + " »";
    return out;
  }
  Message& m = out.message;
  m.fields.assign(std::make_move_iterator(all.begin() + 1), std::make_move_iterator(all.end()));
  // The id is read wide and range-checked: one beyond an int is no message this client knows
  // (4294967297 is not a tickPrice), ignored like any other unknown id.
  if (id < 0 || id > std::numeric_limits<int>::max()) {
    out.ok = true;
    return out;
  }
  m.id = static_cast<int>(id);
  m.layout = layout_of(m.id);
  if (!m.layout) {
    out.ok = true;
    return out;
  }
  m.slots.reserve(m.layout->fields.size());
  int pos = 0;
  const int n = static_cast<int>(m.fields.size());
  for (const FieldSpec& f : m.layout->fields) {
    if (server_version < f.min_version || server_version >= f.max_version) continue;
    if (f.when_field) {
      const Message::Slot* cond = m.find(f.when_field);
      if (!cond) continue;
      if (f.when_value) {
        if (m.fields[cond->first] != f.when_value) continue;
      } else if (cond->kind == Kind::number || cond->kind == Kind::decimal) {
        if (!cond->dval || *cond->dval <= 0) continue;
      } else if (m.fields[cond->first].empty()) {
        continue;
      }
    }
    if (pos >= n) {
      out.error = std::string(m.layout->name) + " : champ « " + f.name + " » manquant (" + std::to_string(n) +
                  " champs)";
      return out;
    }
    Message::Slot slot{f.name, f.kind, pos, 1, 0, std::nullopt};
    const std::string& t = m.fields[pos];
    switch (f.kind) {
      case Kind::integer:
      case Kind::int32:
        if (!parse_int(t, slot.ival)) {
          out.error = std::string(m.layout->name) + " : « " + f.name + " » n'est pas un entier";
          return out;
        }
        if (f.kind == Kind::int32 &&
            (slot.ival < std::numeric_limits<int>::min() || slot.ival > std::numeric_limits<int>::max())) {
          out.error = std::string(m.layout->name) + " : « " + f.name + " » hors des bornes d'un entier (" +
                      t.substr(0, 24) + ")";
          return out;
        }
        break;
      case Kind::number:
      case Kind::decimal:
        if (!parse_double(t, slot.dval)) {
          out.error = std::string(m.layout->name) + " : « " + f.name + " » n'est pas un nombre";
          return out;
        }
        break;
      case Kind::list: {
        long long count = 0;
        if (!parse_int(t, count) || count < 0 || count > (n - pos - 1) / std::max(1, f.group)) {
          out.error = std::string(m.layout->name) + " : liste « " + f.name + " » de longueur invalide";
          return out;
        }
        slot.ival = count;
        slot.count = 1 + static_cast<int>(count) * f.group;
        break;
      }
      case Kind::text:
        break;
    }
    pos += slot.count;
    m.slots.push_back(slot);
  }
  out.ok = true;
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
