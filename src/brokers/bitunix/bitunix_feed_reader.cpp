#include "brokers/bitunix/bitunix_feed_reader.hpp"

#include "brokers/bitunix/bitunix_wire.hpp"
#include "brokers/feed_in_place.hpp"
#include "platform/json.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"

#include <cmath>

namespace zetrona::brokers::bitunix {

namespace {

using in_place::GiveUp;
using in_place::od::value;
namespace od = in_place::od;

// A depth level's entry (`number_of` of the wire: a number, or a text read whole).
std::optional<double> level_number(value v) {
  switch (od::json_type(v.type())) {
    case od::json_type::number: return in_place::number(v);
    case od::json_type::string: return platform::parse_number(std::string(std::string_view(v.get_string())));
    default: in_place::consume(v, 4); return std::nullopt;
  }
}

// A trade field (`get_number`: a number, or a decimal text with blanks around it).
std::optional<double> field_number(value v) {
  switch (od::json_type(v.type())) {
    case od::json_type::number: return in_place::number(v);
    case od::json_type::string: return platform::number_text(std::string_view(v.get_string()));
    default: in_place::consume(v, 4); return std::nullopt;
  }
}

// A list of [price, quantity, ...] pairs; other shapes give up.
void levels(value side, std::vector<std::pair<double, double>>& out) {
  for (auto e : side.get_array()) {
    value l = e.value();
    if (od::json_type(l.type()) != od::json_type::array) {
      in_place::consume(l, 3);
      continue;
    }
    std::optional<double> p, q;
    size_t n = 0;
    for (auto x : l.get_array()) {
      value v = x.value();
      if (n == 0)
        p = level_number(v);
      else if (n == 1)
        q = level_number(v);
      else
        in_place::consume(v, 4);
      ++n;
    }
    if (n < 2 || !p || !q || *p <= 0 || *q < 0) continue;
    out.emplace_back(*p, *q);
  }
}

void depth(value data, PublicMessage& out) {
  bool has_b = false, has_a = false;
  for (auto f : data.get_object()) {
    const std::string_view k = f.unescaped_key();
    value v = f.value();
    if (k == "b") {
      in_place::once(has_b);
      levels(v, out.bids);
    } else if (k == "a") {
      in_place::once(has_a);
      levels(v, out.asks);
    } else {
      in_place::consume(v, 2);
    }
  }
}

// `_normalize_side` reads "sell" from true, 1 and the texts "true", "1", "sell" (any case, trimmed).
bool sells(value m) {
  switch (od::json_type(m.type())) {
    case od::json_type::boolean: return bool(m.get_bool());
    case od::json_type::string: {
      const std::string t = platform::to_lower_ascii(platform::trim(std::string_view(m.get_string())));
      return t == "true" || t == "1" || t == "sell";
    }
    case od::json_type::number:
      if (od::number_type(m.get_number_type()) == od::number_type::signed_integer) return int64_t(m.get_int64()) == 1;
      if (od::number_type(m.get_number_type()) == od::number_type::unsigned_integer) throw GiveUp{};
      (void)in_place::number(m);
      return false;
    default: in_place::consume(m, 3); return false;
  }
}

void trades(value data, double arrival, PublicMessage& out) {
  for (auto e : data.get_array()) {
    value item = e.value();
    if (od::json_type(item.type()) != od::json_type::object) {
      in_place::consume(item, 2);
      continue;
    }
    bool has_p = false, has_q = false, has_m = false, has_t = false;
    std::optional<double> price, qty, t;
    bool sell = false;
    for (auto f : item.get_object()) {
      const std::string_view k = f.unescaped_key();
      value v = f.value();
      if (k == "p") {
        in_place::once(has_p);
        price = field_number(v);
      } else if (k == "q") {
        in_place::once(has_q);
        qty = field_number(v);
      } else if (k == "m") {
        in_place::once(has_m);
        sell = sells(v);
      } else if (k == "t") {
        in_place::once(has_t);
        t = field_number(v);
      } else {
        in_place::consume(v, 3);
      }
    }
    if (!price || !qty || !(*price > 0) || !(*qty > 0)) continue;
    TapeTrade tr;
    tr.price = *price;
    tr.qty = *qty;
    tr.side = sell ? Side::sell : Side::buy;
    tr.ts = !t ? arrival : (*t > 1e11 ? *t / 1000.0 : *t);
    if (std::fabs(tr.ts - arrival) > MAX_PRINT_SKEW_S) tr.ts = arrival;
    out.trades.push_back(tr);
  }
}

}  // namespace

std::optional<PublicMessage> read_public_in_place(std::string_view text, double arrival) {
  try {
    od::document doc = in_place::open(text);
    PublicMessage out;
    bool has_ch = false, has_sym = false, has_data = false;
    for (auto f : doc.get_object()) {
      const std::string_view k = f.unescaped_key();
      value v = f.value();
      if (k == "ch") {
        in_place::once(has_ch);
        const std::string_view ch = v.get_string();
        if (ch == "depth_books")
          out.kind = PublicMessage::Kind::depth;
        else if (ch == "trade")
          out.kind = PublicMessage::Kind::trade;
        else
          return std::nullopt;
      } else if (k == "symbol") {
        in_place::once(has_sym);
        out.symbol.assign(std::string_view(v.get_string()));
      } else if (k == "data") {
        in_place::once(has_data);
        if (!has_ch) return std::nullopt;  // the venue names the channel first
        if (out.kind == PublicMessage::Kind::depth)
          depth(v, out);
        else
          trades(v, arrival, out);
      } else if (k == "op") {
        return std::nullopt;
      } else {
        in_place::consume(v, 1);
      }
    }
    if (!has_ch || !has_data || !in_place::at_end(doc)) return std::nullopt;
    return out;
  } catch (const GiveUp&) {
    return std::nullopt;
  } catch (const simdjson::simdjson_error&) {
    return std::nullopt;
  }
}

}  // namespace zetrona::brokers::bitunix
