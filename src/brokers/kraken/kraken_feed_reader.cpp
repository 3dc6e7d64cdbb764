#include "brokers/kraken/kraken_feed_reader.hpp"

#include "brokers/feed_in_place.hpp"
#include "brokers/kraken/kraken_wire.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"

#include <zlib.h>

#include <array>
#include <cmath>
#include <limits>

namespace zetrona::brokers::kraken {

namespace {

// `number_of` of the wire: a finite number, or a numeric text once trimmed.
std::optional<double> text_number(std::string_view s) { return platform::parse_number(platform::trim(s)); }

std::optional<double> number_of(const Json& v) {
  if (v.is_number()) {
    double d = v.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  if (v.is_string()) return text_number(v.get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<std::uint32_t> checksum_of(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<unsigned long long>();
    if (u <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(u);
  } else if (v.is_number_integer()) {
    const auto i = v.get<long long>();
    if (i >= 0 && i <= 0xFFFFFFFFll) return static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

std::vector<FeedLevel> levels_of(const Json& side) {
  std::vector<FeedLevel> out;
  if (!side.is_array()) return out;
  for (const auto& l : side) {
    const Json *pv = nullptr, *qv = nullptr;
    if (l.is_object()) {
      if (l.contains("price")) pv = &l["price"];
      if (l.contains("qty")) qv = &l["qty"];
    } else if (l.is_array() && l.size() >= 2) {
      pv = &l[0];
      qv = &l[1];
    }
    if (!pv || !qv) continue;
    auto p = number_of(*pv), q = number_of(*qv);
    if (p && q && *p > 0 && *q >= 0) out.push_back({*p, *q, level_text(*pv), level_text(*qv)});
  }
  return out;
}

// ---- in place

using in_place::GiveUp;
using in_place::od::value;
namespace od = in_place::od;

// `number_of` of one value; `text` its text for the checksum.
std::optional<double> number_in_place(value v, std::string& text) {
  switch (od::json_type(v.type())) {
    case od::json_type::number: {
      std::string_view tok;
      const double d = in_place::number(v, &tok);
      text.assign(tok);
      return d;
    }
    case od::json_type::string: {
      const std::string_view s = v.get_string();
      text.assign(s);
      return text_number(s);
    }
    default: in_place::consume(v); return std::nullopt;
  }
}

// A side in the venue's shape: a list of {price, qty} objects. Other shapes give up.
void levels_in_place(value side, std::vector<FeedLevel>& out) {
  out.reserve(16);
  for (auto e : side.get_array()) {
    od::object l = e.get_object();
    bool has_p = false, has_q = false;
    std::optional<double> p, q;
    FeedLevel lvl;
    for (auto f : l) {
      const std::string_view k = f.unescaped_key();
      if (k == "price") {
        in_place::once(has_p);
        p = number_in_place(f.value(), lvl.price_text);
      } else if (k == "qty") {
        in_place::once(has_q);
        q = number_in_place(f.value(), lvl.qty_text);
      } else {
        in_place::consume(f.value(), 3);
      }
    }
    if (p && q && *p > 0 && *q >= 0) {
      lvl.price = *p;
      lvl.qty = *q;
      out.push_back(std::move(lvl));
    }
  }
}

// The next item of `out.books`, reusing a slot (and its lists' room) past `used`.
BookItem& next_book(FeedMessage& out, size_t used) {
  if (used == out.books.size()) out.books.emplace_back();
  BookItem& b = out.books[used];
  b.symbol.clear();
  b.bids.clear();
  b.asks.clear();
  b.checksum.reset();
  return b;
}

void book_item_in_place(od::object item, FeedMessage& out, size_t& used) {
  BookItem& b = next_book(out, used);
  bool has_sym = false, has_bids = false, has_asks = false, has_sum = false;
  for (auto f : item) {
    const std::string_view k = f.unescaped_key();
    value v = f.value();
    if (k == "symbol") {
      in_place::once(has_sym);
      b.symbol.assign(std::string_view(v.get_string()));
    } else if (k == "bids") {
      in_place::once(has_bids);
      levels_in_place(v, b.bids);
    } else if (k == "asks") {
      in_place::once(has_asks);
      levels_in_place(v, b.asks);
    } else if (k == "checksum") {
      in_place::once(has_sum);
      if (od::json_type(v.type()) == od::json_type::number &&
          od::number_type(v.get_number_type()) == od::number_type::signed_integer) {
        const long long c = v.get_int64();
        if (c >= 0 && c <= 0xFFFFFFFFll) b.checksum = static_cast<std::uint32_t>(c);
      } else {
        in_place::consume(v, 2);
      }
    } else {
      in_place::consume(v, 2);
    }
  }
  if (!b.symbol.empty()) ++used;
}

// `parse_trade` of the wire, field for field.
void trade_item_in_place(od::object item, double now, FeedMessage& out) {
  bool has_sym = false, has_side = false, has_p = false, has_q = false, has_id = false, has_ts = false;
  std::string symbol, scratch;
  bool sell = false;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  double price = nan, qty = nan;
  std::optional<long long> id;
  double ts = now;
  for (auto f : item) {
    const std::string_view k = f.unescaped_key();
    value v = f.value();
    if (k == "symbol") {
      in_place::once(has_sym);
      symbol.assign(std::string_view(v.get_string()));
    } else if (k == "side") {
      in_place::once(has_side);
      if (od::json_type(v.type()) == od::json_type::string)
        sell = platform::to_lower_ascii(std::string_view(v.get_string())) == "sell";
      else
        in_place::consume(v, 2);
    } else if (k == "price") {
      in_place::once(has_p);
      price = number_in_place(v, scratch).value_or(nan);
    } else if (k == "qty") {
      in_place::once(has_q);
      qty = number_in_place(v, scratch).value_or(nan);
    } else if (k == "trade_id") {
      in_place::once(has_id);
      if (od::json_type(v.type()) != od::json_type::number ||
          od::number_type(v.get_number_type()) != od::number_type::signed_integer)
        throw GiveUp{};
      id = static_cast<long long>(int64_t(v.get_int64()));
    } else if (k == "timestamp") {
      in_place::once(has_ts);
      switch (od::json_type(v.type())) {
        case od::json_type::number: ts = in_place::number(v); break;
        case od::json_type::string: {
          const std::string_view s = v.get_string();
          if (!platform::trim(s).empty()) ts = parse_rfc3339(s).value_or(now);
          break;
        }
        default: in_place::consume(v, 2);
      }
    } else {
      in_place::consume(v, 2);
    }
  }
  if (symbol.empty() || !(price > 0) || !(qty > 0)) return;
  TapeTrade t;
  t.price = price;
  t.qty = qty;
  t.side = sell ? Side::sell : Side::buy;
  t.ts = std::fabs(ts - now) > MAX_PRINT_SKEW ? now : ts;
  t.seq = id;
  out.trades.emplace_back(std::move(symbol), t);
}

}  // namespace

std::string level_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

std::optional<FeedMessage> read_feed(const Json& msg, double arrival) {
  if (!msg.is_object() || msg.contains("method") || !msg.contains("data")) return std::nullopt;
  const std::string channel = platform::str_or(msg, "channel", "");
  if (channel != "book" && channel != "trade") return std::nullopt;
  const Json& data = msg["data"];
  if (!data.is_object() && !data.is_array()) return std::nullopt;
  const Json one = data.is_object() ? Json::array({data}) : Json();
  const Json& items = data.is_object() ? one : data;
  FeedMessage out;
  if (channel == "book") {
    out.kind = FeedMessage::Kind::book;
    out.snapshot = platform::str_or(msg, "type", "") == "snapshot";
    for (const auto& item : items) {
      BookItem b;
      b.symbol = item.is_object() ? platform::str_or(item, "symbol", "") : "";
      if (b.symbol.empty()) continue;
      if (item.contains("bids")) b.bids = levels_of(item["bids"]);
      if (item.contains("asks")) b.asks = levels_of(item["asks"]);
      if (item.contains("checksum")) b.checksum = checksum_of(item["checksum"]);
      out.books.push_back(std::move(b));
    }
  } else {
    out.kind = FeedMessage::Kind::trade;
    for (const auto& item : items) {
      const std::string sym = item.is_object() ? platform::str_or(item, "symbol", "") : "";
      if (sym.empty()) continue;
      if (auto t = parse_trade(item, arrival)) out.trades.emplace_back(sym, *t);
    }
  }
  return out;
}

std::optional<FeedMessage> read_feed_in_place(std::string_view text, double arrival) {
  FeedMessage out;
  if (!read_feed_in_place(text, arrival, out)) return std::nullopt;
  return out;
}

bool read_feed_in_place(std::string_view text, double arrival, FeedMessage& out) {
  out.kind = FeedMessage::Kind::book;
  out.snapshot = false;
  out.trades.clear();
  size_t used = 0;
  try {
    od::document doc = in_place::open(text);
    od::object root = doc.get_object();
    bool has_channel = false, has_type = false, has_data = false;
    std::string_view channel;
    for (auto f : root) {
      const std::string_view k = f.unescaped_key();
      value v = f.value();
      if (k == "channel") {
        in_place::once(has_channel);
        channel = v.get_string();
        if (channel == "book")
          out.kind = FeedMessage::Kind::book;
        else if (channel == "trade")
          out.kind = FeedMessage::Kind::trade;
        else
          return false;
      } else if (k == "type") {
        in_place::once(has_type);
        out.snapshot = std::string_view(v.get_string()) == "snapshot";
      } else if (k == "data") {
        in_place::once(has_data);
        if (!has_channel) return false;  // the venue names the channel first
        auto read_item = [&](value item) {
          if (od::json_type(item.type()) != od::json_type::object) {
            in_place::consume(item, 2);
            return;
          }
          if (out.kind == FeedMessage::Kind::book)
            book_item_in_place(item.get_object(), out, used);
          else
            trade_item_in_place(item.get_object(), arrival, out);
        };
        if (od::json_type(v.type()) == od::json_type::object) {
          read_item(v);
        } else {
          for (auto e : v.get_array()) read_item(e.value());
        }
      } else if (k == "method") {
        return false;
      } else {
        in_place::consume(v, 1);
      }
    }
    if (!has_channel || !has_data || !in_place::at_end(doc)) return false;
    out.books.resize(used);
    return true;
  } catch (const GiveUp&) {
    return false;
  } catch (const simdjson::simdjson_error&) {
    return false;
  }
}

std::uint32_t crc32(std::uint32_t crc, std::string_view bytes) {
  return static_cast<std::uint32_t>(::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

void append_checksum_digits(std::string& out, std::string_view text) {
  // Leading zeros and dots dropped, then every other character but a dot, written in one grown string.
  const size_t at = out.size();
  out.resize(at + text.size());
  char* w = out.data() + at;
  size_t i = 0;
  while (i < text.size() && (text[i] == '.' || text[i] == '0')) ++i;
  for (; i < text.size(); ++i)
    if (text[i] != '.') *w++ = text[i];
  out.resize(static_cast<size_t>(w - out.data()));
}

std::string checksum_digits(std::string_view text) {
  std::string out;
  append_checksum_digits(out, text);
  return out;
}

}  // namespace zetrona::brokers::kraken
