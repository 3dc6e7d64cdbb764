// Long-only spot trading: the entry (a market buy whose stop-loss the exchange makes on fill), the
// limit buy, the P&L from the balance and the ledger's cost, partial and full closes by market
// sale, the stop move, the fixed leverage and the fills report. An order whose answer did not come
// is never sent again. Cancels go by txid to this pair's orders only: the exchange's cancel-all
// would take every other trade's stop with it.
#include "brokers/kraken/kraken_manager.hpp"

#include "brokers/order_checks.hpp"
#include "brokers/symbol_checks.hpp"
#include "platform/numbers.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace zetrona::brokers {

using platform::format_fixed;
using platform::format_number;
using platform::print_line;
namespace kr = kraken;

namespace {

Json failed(const std::string& message) {
  Json j = Json::object();
  j["ok"] = false;
  j["message"] = platform::make_valid_utf8(message);
  return j;
}

bool is_short(const std::string& direction) {
  return platform::to_lower_ascii(platform::trim(direction)) == "short";
}

Json short_refusal(const std::string& operation) {
  const std::string msg =
      "Kraken SPOT est LONG ONLY — short impossible sans marge (indisponible au Canada). Appel refusé : " +
      operation + ".";
  print_line("🚫 " + msg);
  Json j = Json::object();
  j["ok"] = false;
  j["flat"] = false;
  j["error"] = true;
  j["remaining"] = nullptr;
  j["message"] = msg;
  return j;
}

// The caller's symbol, checked in the form the pair table is searched with.
std::optional<std::string> symbol_refused(const std::string& ticker) {
  return symbol_refusal(ticker, kr::normalize_ticker(ticker));
}

std::string first_txid(const Json& answer) {
  if (!answer.contains("result") || !answer["result"].is_object()) return "";
  const Json& r = answer["result"];
  if (!r.contains("txid")) return "";
  const Json& t = r["txid"];
  if (t.is_array() && !t.empty() && t[0].is_string()) return t[0].get<std::string>();
  if (t.is_string()) return t.get<std::string>();
  return "";
}

std::optional<double> number_of(const Json& obj, const char* key) { return platform::get_number(obj, key); }

// The holding of a pair in a balance map: the REST base asset, else the version 2 base. nullopt
// when an amount is present but unreadable.
std::optional<double> held_of(const PairSpec& spec, const Json& balances) {
  auto held = kr::asset_balance(balances, spec.base_rest);
  if (!held) return std::nullopt;
  if (*held > 0 || spec.base == spec.base_rest) return held;
  return kr::asset_balance(balances, spec.base);
}

bool is_flat(const Json& pnl) { return pnl.is_object() && pnl.value("flat", false) == true; }
bool is_unknown(const Json& pnl) { return !pnl.is_object() || !pnl.contains("flat"); }

Json side_total(const std::vector<Json>& rows, const char* side) {
  double qty = 0, value = 0;
  bool any = false;
  for (const auto& r : rows) {
    if (r["side"] != side) continue;
    any = true;
    qty += r["qty"].get<double>();
    value += r["qty"].get<double>() * r["price"].get<double>();
  }
  if (!any) return nullptr;
  Json j = Json::object();
  j["avg_price"] = qty > 0 ? platform::round_to(value / qty, 8) : 0.0;
  j["qty"] = qty;
  j["value"] = platform::round_to(value, 4);
  return j;
}

}  // namespace

void KrakenManager::wait_step(int attempt) {
  _clock.sleep_for(platform::seconds(_opt.fill_wait_step * attempt));
}

std::pair<double, std::string> KrakenManager::_validate_order(const PairSpec& spec, double qty, double price) {
  const double q = kr::round_qty(spec, qty);
  if (q <= 0)
    return {0.0, "qty " + format_number(qty) + " arrondie à 0 (lot_decimals=" + std::to_string(spec.lot_decimals) + ")"};
  if (spec.ordermin > 0 && q < spec.ordermin)
    return {0.0, "qty " + kr::fmt_qty(spec, q) + " < minimum Kraken " + kr::fmt_qty(spec, spec.ordermin) + " " + spec.base};
  const double cost = q * price;
  if (spec.costmin > 0 && cost > 0 && cost < spec.costmin)
    return {0.0, "notionnel $" + format_fixed(cost, 2) + " < minimum $" + format_number(spec.costmin)};
  // An unreadable balance skips the cash checks: a network blip must not block a sound order.
  if (auto cash = _cash_usd()) {
    if (*cash <= 0)
      return {0.0,
              "solde USD (ZUSD) à zéro — compte financé dans une autre devise ? Convertir en USD avant de trader "
              "des paires /USD"};
    if (*cash < cost)
      return {0.0, "notionnel $" + format_fixed(cost, 2) + " > cash disponible $" + format_fixed(*cash, 2) +
                       " — réduis le capital du profil, ou vérifie que la qty crypto est bien fractionnaire"};
  }
  return {q, ""};
}

namespace {

// Why an order record of QueryOrders cannot be what the order executed; empty when it can.
std::string impossible_fill(const Json& o) {
  const auto asked = number_of(o, "vol");
  const auto executed = number_of(o, "vol_exec");
  const std::string status = platform::str_or(o, "status", "");
  if (!asked || *asked <= 0) return "volume demandé illisible";
  if (!executed || *executed < 0) return "volume exécuté illisible";
  if (*executed > *asked) return "volume exécuté " + format_number(*executed) + " > demandé " + format_number(*asked);
  if (o.contains("fee") && !o["fee"].is_null()) {
    const auto fee = number_of(o, "fee");
    if (!fee || *fee < 0) return "frais illisibles";
  }
  if (*executed == 0) return status == "closed" ? "ordre clos sans volume exécuté" : "";
  const auto price = number_of(o, "price");
  if (!price || *price <= 0) return "prix moyen illisible";
  return "";
}

}  // namespace

KrakenManager::Fill KrakenManager::_read_fill(const std::string& txid, int retries) {
  if (txid.empty()) return {};
  Fill last;
  for (int i = 1; i <= retries; ++i) {
    last = {};
    try {
      Json answer = _rest.rest_private("/private/QueryOrders", {{"txid", txid}});
      const Json& result = answer.contains("result") ? answer["result"] : Json::object();
      if (result.is_object() && result.contains(txid) && result[txid].is_object()) {
        const Json& o = result[txid];
        if (std::string why = impossible_fill(o); !why.empty()) {
          // Read again: a later answer may be sound; the last one decides.
          print_line("⚠️ Kraken QueryOrders " + txid + " : exécution illisible (" + why + ")");
          last.unreadable = true;
          last.why = std::move(why);
        } else {
          const double vol = *number_of(o, "vol_exec");
          if (vol > 0) return {vol, *number_of(o, "price"), false, ""};
          const std::string status = platform::str_or(o, "status", "");
          if (status == "canceled" || status == "expired") return {};
        }
      }
    } catch (const std::exception& e) {
      print_line("⚠️ Kraken QueryOrders " + txid + " : " + e.what());
    }
    wait_step(i);
  }
  return last;
}

std::string KrakenManager::_find_stop_txid(const PairSpec& spec, int retries) {
  for (int i = 1; i <= retries; ++i) {
    try {
      Json answer = _rest.rest_private("/private/OpenOrders");
      const Json& result = answer.contains("result") ? answer["result"] : Json::object();
      if (result.is_object() && result.contains("open") && result["open"].is_object()) {
        for (const auto& [txid, o] : result["open"].items()) {
          const Json& d = o.is_object() && o.contains("descr") ? o["descr"] : Json::object();
          if (!d.is_object()) continue;
          if (kr::pair_matches(spec, platform::str_or(d, "pair", "")) && platform::str_or(d, "type", "") == "sell" &&
              platform::contains(platform::str_or(d, "ordertype", ""), "stop"))
            return txid;
        }
      }
    } catch (const std::exception& e) {
      print_line(std::string("⚠️ Kraken OpenOrders : ") + e.what());
    }
    if (i < retries) wait_step(i);
  }
  return "";
}

void KrakenManager::_cancel_all_orders(const PairSpec& spec) {
  std::vector<std::string> txids;
  try {
    Json answer = _rest.rest_private("/private/OpenOrders");
    const Json& result = answer.contains("result") ? answer["result"] : Json::object();
    if (result.is_object() && result.contains("open") && result["open"].is_object())
      for (const auto& [txid, o] : result["open"].items()) {
        const Json& d = o.is_object() && o.contains("descr") ? o["descr"] : Json::object();
        if (d.is_object() && kr::pair_matches(spec, platform::str_or(d, "pair", ""))) txids.push_back(txid);
      }
  } catch (const std::exception& e) {
    print_line("⚠️ Kraken _cancel_all_orders " + spec.wsname + " : " + e.what());
    return;
  }
  for (const auto& txid : txids) {
    try {
      _rest.rest_private("/private/CancelOrder", {{"txid", txid}});
      print_line("🧹 Kraken ordre annulé " + spec.wsname + " : " + txid);
    } catch (const std::exception& e) {
      print_line("⚠️ Kraken CancelOrder " + txid + " : " + e.what());
    }
  }
}

KrakenManager::Sale KrakenManager::_market_sell(const PairSpec& spec, double qty) {
  const double q = kr::round_qty(spec, qty);
  if (q <= 0) return {false, "", "qty " + format_number(qty) + " arrondie à 0"};
  try {
    Json answer = _rest.rest_private(
        "/private/AddOrder",
        {{"pair", spec.altname}, {"type", "sell"}, {"ordertype", "market"}, {"volume", kr::fmt_qty(spec, q)}}, true);
    if (kr::refused(answer)) return {false, "", kr::joined_errors(answer)};
    return {true, first_txid(answer), ""};
  } catch (const kr::RestError& e) {
    return {false, "", e.what(), !e.not_sent()};
  } catch (const std::exception& e) {
    return {false, "", e.what()};
  }
}

std::vector<Json> KrakenManager::_trades_history(const PairSpec& spec, std::optional<double> since) {
  kr::Form body{{"trades", "false"}};
  if (since) body.emplace_back("start", std::to_string(static_cast<long long>(std::floor(*since)) - 10));
  Json answer = _rest.rest_private("/private/TradesHistory", body);
  if (kr::refused(answer)) throw std::runtime_error(kr::joined_errors(answer));
  return kr::history_rows(answer, spec);
}

double KrakenManager::_rebuild_avg_cost(const PairSpec& spec, double qty_held) {
  try {
    auto rows = _trades_history(spec, std::nullopt);
    double left = qty_held, taken = 0, value = 0;
    for (auto it = rows.rbegin(); it != rows.rend() && left > 1e-12; ++it) {
      if ((*it)["side"] != "BUY") continue;
      const double take = std::min(left, (*it)["qty"].get<double>());
      taken += take;
      value += take * (*it)["price"].get<double>();
      left -= take;
    }
    return taken > 0 ? value / taken : 0.0;
  } catch (const std::exception& e) {
    print_line("⚠️ Kraken _rebuild_avg_cost " + spec.wsname + " : " + e.what());
    return 0.0;
  }
}

Json KrakenManager::get_pnl(const std::string& ticker) {
  auto spec = _spec(ticker);
  if (!spec) return PnlReport::unknown(ticker, "Erreur Kraken (get_pnl) : paire " + shown_symbol(ticker) + "/USD inconnue");
  return pnl_of(*spec, ticker);
}

// The held quantity comes from the balance, never from the ledger; the ledger gives the cost, and
// when its quantity no longer matches the balance the cost is rebuilt from the trade history.
Json KrakenManager::pnl_of(const PairSpec& spec, const std::string& ticker) {
  try {
    auto balances = _balances();
    if (!balances) return PnlReport::unknown(ticker, "Erreur Kraken (get_pnl) : soldes illisibles");
    const auto held = held_of(spec, *balances);
    // A present but unreadable amount is no holding of 0: the ledger stays as it is.
    if (!held) return PnlReport::unknown(ticker, "Erreur Kraken (get_pnl) : solde " + spec.base + " illisible");
    const double qty = kr::round_qty(spec, *held);
    if (qty <= 0 || (spec.ordermin > 0 && qty < spec.ordermin)) {
      // Dust below the minimum cannot be sold: it is no position.
      if (!_ledger.get(spec.wsname).empty()) _ledger.clear(spec.wsname);
      return PnlReport::flat(ticker);
    }
    const kr::LedgerEntry entry = _ledger.get(spec.wsname);
    double cost = entry.avg_cost;
    const double gap = std::fabs(kr::round_qty(spec, entry.qty) - qty);
    const bool mismatch = spec.ordermin > 0 ? gap > spec.ordermin : gap > 0;
    if (cost <= 0 || mismatch) {
      const double rebuilt = _rebuild_avg_cost(spec, qty);
      if (rebuilt > 0) {
        cost = rebuilt;
        _ledger.set(spec.wsname, kr::LedgerFields{qty, cost, std::nullopt});
      }
    }
    double last = cost;
    Json q = get_quote(spec.wsname);
    if (auto l = number_of(q, "last"); l && *l > 0) last = *l;
    Json j = Json::object();
    j["ok"] = true;
    j["flat"] = false;
    j["error"] = false;
    j["ticker"] = ticker;
    j["direction"] = "long";
    j["qty"] = qty;
    j["avg_cost"] = cost;
    j["last"] = last;
    const double pnl = cost > 0 ? (last - cost) * qty : 0.0;
    const double pct = cost > 0 ? (last - cost) / cost * 100.0 : 0.0;
    // Amounts past the double range (a balance of 1e300 at 1e300) do not read: never infinite.
    if (!std::isfinite(pnl) || !std::isfinite(pct))
      return PnlReport::unknown(ticker, "Erreur Kraken (get_pnl) : P&L illisible");
    j["pnl"] = platform::round_to(pnl, 4);
    j["pnl_pct"] = platform::round_to(pct, 4);
    j["message"] = "Position LONG " + spec.wsname + " " + format_number(qty) + " @ " + format_number(cost);
    return j;
  } catch (const std::exception& e) {
    return PnlReport::unknown(ticker, std::string("Erreur Kraken (get_pnl) : ") + e.what());
  }
}

// What the account holds of the pair, from a balance read already made (nullopt: it failed), after
// an order whose answer is in doubt. The ledger is left as it is.
Json KrakenManager::position_record(const PairSpec& spec, const std::string& ticker,
                                    const std::optional<Json>& balances) {
  if (!balances) return PnlReport::unknown(ticker, "Erreur Kraken (get_pnl) : soldes illisibles");
  const auto held = held_of(spec, *balances);
  if (!held) return PnlReport::unknown(ticker, "Erreur Kraken (get_pnl) : solde " + spec.base + " illisible");
  const double qty = kr::round_qty(spec, *held);
  if (qty <= 0 || (spec.ordermin > 0 && qty < spec.ordermin)) return PnlReport::flat(ticker);
  const double cost = _ledger.get(spec.wsname).avg_cost;
  return PnlReport::open_without_price(ticker, qty, cost > 0 ? std::optional<double>(cost) : std::nullopt);
}

Json KrakenManager::get_open_position(const std::string& ticker) {
  Json p = get_pnl(ticker);
  if (is_unknown(p)) return p;  // a network blip is never taken for a closed position
  if (is_flat(p)) return nullptr;
  return p;
}

Json KrakenManager::place_bracket_order(const std::string& ticker, double qty, double entry, double stop,
                                        double target) {
  return place_bracket_order(ticker, qty, entry, stop, target, "long");
}

Json KrakenManager::place_bracket_order(const std::string& ticker, double qty, double entry, double stop,
                                        double target, const std::string& direction) {
  if (is_short(direction)) return short_refusal("place_bracket_order");
  if (auto r = symbol_refused(ticker)) return failed(*r);
  if (auto r = quantity_refusal(ticker, qty)) return failed(*r);
  if (auto r = price_refusal(ticker, {{"prix d'entrée", entry}, {"stop", stop}, {"objectif", target}})) return failed(*r);
  auto spec = _spec(ticker);
  if (!spec) return failed("Paire " + shown_symbol(ticker) + "/USD inexistante chez Kraken");
  const std::string& sym = spec->wsname;
  try {
    auto [q, reason] = _validate_order(*spec, qty, entry);
    if (!reason.empty()) {
      print_line("❌ Kraken entry " + sym + " refusée : " + reason);
      return failed("Ordre refusé : " + reason);
    }
    // What is held before the buy: an answer that never comes is judged by the balance afterwards.
    std::optional<double> held_before;
    if (auto b = _balances()) held_before = held_of(*spec, *b);
    const double stop_r = kr::round_price(*spec, stop);
    const double target_r = kr::round_price(*spec, target);
    // An entry whose execution cannot be told (no answer, or an execution record that is no
    // execution): a grown balance is the fill; otherwise the caller is told the position read.
    auto in_doubt = [&](const std::string& txid, const std::string& seen, const std::string& told) {
      auto b = _balances();
      const auto after = b ? held_of(*spec, *b) : std::nullopt;
      if (held_before && after && *after > *held_before) {
        print_line("⚠️ Kraken entry " + sym + " " + seen + " — solde en hausse, suivi comme exécution");
        return entry_after_fill(*spec, ticker, txid, {*after - *held_before, 0.0, false, ""}, entry, stop_r, target_r, true);
      }
      print_line("❌ Kraken place_bracket_order " + sym + " : " + seen + " — ordre non renvoyé");
      Json j = failed("Entrée " + sym + " " + told + " — ordre non renvoyé, aucune hausse du solde lue");
      if (!txid.empty()) j["order_id"] = txid;
      j["timeout"] = true;
      j["position"] = position_record(*spec, ticker, b);
      return j;
    };
    Json answer;
    try {
      answer = _rest.rest_private("/private/AddOrder",
                                  {{"pair", spec->altname},
                                   {"type", "buy"},
                                   {"ordertype", "market"},
                                   {"volume", kr::fmt_qty(*spec, q)},
                                   {"close[ordertype]", "stop-loss"},
                                   {"close[price]", kr::fmt_price(*spec, stop_r)}},
                                  true);
    } catch (const kr::RestError& e) {
      if (e.not_sent()) {
        print_line("❌ Kraken place_bracket_order " + sym + " : " + e.what());
        return failed(e.what());
      }
      // No clear answer: the order may be live. It is never sent again; a grown balance means it
      // filled.
      return in_doubt("", std::string("sans réponse (") + e.what() + ")",
                      std::string("sans réponse claire (") + e.what() + ")");
    }
    if (kr::refused(answer)) {
      const std::string errors = kr::joined_errors(answer);
      print_line("❌ Kraken entry " + sym + " : " + errors);
      return failed(errors);
    }
    const std::string txid = first_txid(answer);
    print_line("✅ Kraken entry LONG " + sym + " qty:" + kr::fmt_qty(*spec, q) + " txid:" + txid);
    Fill fill = _read_fill(txid);
    if (fill.unreadable) return in_doubt(txid, "exécution illisible (" + fill.why + ")", "exécution illisible (" + fill.why + ")");
    if (fill.qty <= 0) {
      _cancel_all_orders(*spec);
      // Volume executed between the last read and the cancel is a position all the same.
      fill = _read_fill(txid, 1);
      if (fill.unreadable)
        return in_doubt(txid, "exécution illisible (" + fill.why + ")", "exécution illisible (" + fill.why + ")");
      if (fill.qty <= 0) {
        Json j = failed("Ordre " + txid + " sans exécution — aucune position ouverte");
        j["order_id"] = txid;
        return j;
      }
      print_line("⚠️ Kraken entry " + sym + " exécutée pendant l'annulation : " + format_number(fill.qty));
    }
    return entry_after_fill(*spec, ticker, txid, fill, entry, stop_r, target_r, false);
  } catch (const std::exception& e) {
    print_line("❌ Kraken place_bracket_order " + sym + " : " + e.what());
    return failed(e.what());
  }
}

Json KrakenManager::entry_after_fill(const PairSpec& spec, const std::string& ticker, const std::string& txid,
                                     Fill fill, double entry, double stop, double target, bool timed_out) {
  const std::string& sym = spec.wsname;
  const double price = fill.price > 0 ? fill.price : entry;
  _ledger.add_fill(sym, fill.qty, price);
  const std::string sl = _find_stop_txid(spec);
  if (sl.empty()) {
    print_line("🚨 Kraken stop introuvable " + sym + " — fermeture d'urgence de l'entrée");
    Sale sale = _market_sell(spec, fill.qty);
    _cancel_all_orders(spec);
    Json j = Json::object();
    j["ok"] = false;
    j["bracket_complete"] = false;
    j["order_id"] = txid;
    if (sale.ok) {
      _ledger.clear(sym);
      j["message"] = "stop conditionnel absent, position fermée";
    } else {
      // The coin is still held and nothing protects it: the ledger keeps its cost and the caller
      // is told.
      print_line("🚨 Kraken vente d'urgence " + sym + " échouée : " + sale.error);
      j["error"] = true;
      j["message"] = "stop conditionnel absent, vente d'urgence échouée (" + sale.error + ") — position ouverte sans stop";
    }
    if (timed_out) j["timeout"] = true;
    return j;
  }
  _ledger.set(sym, kr::LedgerFields{std::nullopt, std::nullopt, sl});
  Json j = Json::object();
  j["ok"] = true;
  j["bracket_complete"] = true;
  j["order_id"] = txid;
  j["sl_id"] = sl;
  j["tp_id"] = "";
  j["ticker"] = ticker;
  j["direction"] = "long";
  j["qty"] = fill.qty;
  j["entry"] = price;
  j["stop"] = stop;
  j["target"] = target;
  j["message"] = "Entrée LONG " + sym + " " + format_number(fill.qty) + " @ " + format_number(price) +
                 " — stop catastrophe " + format_number(stop) + " posé (id:" + sl + "). TP " + format_number(target) +
                 " NON posé au broker : géré par JORVANE sur le tape (le spot ne tolère qu'un seul ordre de sortie au "
                 "repos).";
  if (timed_out) j["timeout"] = true;
  return j;
}

Json KrakenManager::place_limit_order(const std::string& ticker, double qty, double price, bool outside_rth) {
  return place_limit_order(ticker, qty, price, outside_rth, "long");
}

Json KrakenManager::place_limit_order(const std::string& ticker, double qty, double price, bool,
                                      const std::string& direction) {
  if (is_short(direction)) return short_refusal("place_limit_order");
  if (auto r = symbol_refused(ticker)) return failed(*r);
  if (auto r = quantity_refusal(ticker, qty)) return failed(*r);
  if (auto r = price_refusal(ticker, {{"prix limite", price}})) return failed(*r);
  auto spec = _spec(ticker);
  if (!spec) return failed("Paire " + shown_symbol(ticker) + "/USD inexistante chez Kraken");
  try {
    auto [q, reason] = _validate_order(*spec, qty, price);
    if (!reason.empty()) return failed("Ordre refusé : " + reason);
    const std::string volume = kr::fmt_qty(*spec, q), price_text = kr::fmt_price(*spec, price);
    Json answer;
    try {
      answer = _rest.rest_private(
          "/private/AddOrder",
          {{"pair", spec->altname}, {"type", "buy"}, {"ordertype", "limit"}, {"price", price_text}, {"volume", volume}},
          true);
    } catch (const kr::RestError& e) {
      if (e.not_sent()) return failed(e.what());
      return limit_unclear(*spec, ticker, volume, price_text, e.what());
    }
    if (kr::refused(answer)) return failed(kr::joined_errors(answer));
    const std::string txid = first_txid(answer);
    Json j = Json::object();
    j["ok"] = true;
    j["order_id"] = txid;
    j["message"] = "Limit LONG " + spec->wsname + " " + volume + " @ " + format_number(price) + " — txid:" + txid;
    return j;
  } catch (const std::exception& e) {
    return failed(e.what());
  }
}

// A limit buy without a clear answer is never sent again: the open orders say whether it rests
// (the newest buy of the pair at that price and volume), the balance what is held.
Json KrakenManager::limit_unclear(const PairSpec& spec, const std::string& ticker, const std::string& volume,
                                  const std::string& price, const std::string& why) {
  const std::string& sym = spec.wsname;
  print_line("⚠️ Kraken limit " + sym + " sans réponse claire (" + why + ") — ordre non renvoyé");
  std::string txid;
  try {
    Json open = _rest.rest_private("/private/OpenOrders");
    const Json& result = open.contains("result") ? open["result"] : Json::object();
    if (result.is_object() && result.contains("open") && result["open"].is_object())
      for (const auto& [id, o] : result["open"].items()) {
        const Json& d = o.is_object() && o.contains("descr") ? o["descr"] : Json::object();
        if (!d.is_object() || !kr::pair_matches(spec, platform::str_or(d, "pair", ""))) continue;
        if (platform::str_or(d, "type", "") != "buy" || platform::str_or(d, "ordertype", "") != "limit") continue;
        auto p = platform::get_number(d, "price");
        auto v = platform::get_number(o, "vol");
        if (p && v && kr::fmt_price(spec, *p) == price && kr::fmt_qty(spec, *v) == volume) txid = id;
      }
  } catch (const std::exception& e) {
    print_line(std::string("⚠️ Kraken OpenOrders : ") + e.what());
  }
  Json j = Json::object();
  j["ok"] = !txid.empty();
  if (!txid.empty()) j["order_id"] = txid;
  j["message"] = txid.empty() ? "Limit LONG " + sym + " " + volume + " @ " + price + " sans réponse claire (" + why +
                                    ") — ordre non renvoyé, introuvable parmi les ordres ouverts"
                              : "Limit LONG " + sym + " " + volume + " @ " + price + " — txid:" + txid +
                                    " (réponse perdue : " + why + ", ordre retrouvé ouvert)";
  j["timeout"] = true;
  j["position"] = position_record(spec, ticker, _balances());
  return j;
}

Json KrakenManager::partial_close(const std::string& ticker, double qty, const std::string& direction) {
  if (is_short(direction)) return short_refusal("partial_close");
  if (auto r = symbol_refused(ticker)) return failed(*r);
  if (auto r = quantity_refusal(ticker, qty)) return failed(*r);
  auto spec = _spec(ticker);
  if (!spec) return failed("Paire " + shown_symbol(ticker) + "/USD inconnue");
  const std::string& sym = spec->wsname;
  // The resting stop freezes the balance it covers: it goes first or the sale is refused.
  _cancel_all_orders(*spec);
  Sale sale = _market_sell(*spec, qty);
  if (sale.unclear) {
    // The sale may have gone: it is never sent again, and what is left is read once.
    print_line("⚠️ Kraken partial_close " + sym + " sans réponse claire (" + sale.error + ") — vente non renvoyée");
    const Json after = pnl_of(*spec, ticker);
    Json j = failed("Partial close " + sym + " sans réponse claire (" + sale.error + ") — vente non renvoyée");
    j["sold_qty"] = 0;
    j["stop_cancelled"] = true;
    j["timeout"] = true;
    if (is_flat(after)) {
      _ledger.clear(sym);
      j["remaining"] = 0;
    } else if (!is_unknown(after)) {
      const double left = after.value("qty", 0.0);
      _ledger.set(sym, kr::LedgerFields{left, std::nullopt, std::string()});
      j["remaining"] = left;
    } else {
      j["remaining"] = nullptr;
    }
    j["position"] = after;
    return j;
  }
  if (!sale.ok) {
    Json j = failed("Erreur partial close : " + sale.error);
    j["stop_cancelled"] = true;
    return j;
  }
  print_line("🔸 Kraken partial_close LONG " + sym + " qty:" + kr::fmt_qty(*spec, qty) + " txid:" + sale.txid);
  const Fill fill = _read_fill(sale.txid);
  const Json after = pnl_of(*spec, ticker);
  double remaining = 0;
  if (is_flat(after)) {
    _ledger.clear(sym);
  } else if (!is_unknown(after)) {
    remaining = after.value("qty", 0.0);
    if (remaining > 0) _ledger.set(sym, kr::LedgerFields{remaining, std::nullopt, std::string()});
  }
  const double sold = fill.qty > 0 ? fill.qty : kr::round_qty(*spec, qty);
  Json j = Json::object();
  j["ok"] = true;
  j["sold_qty"] = sold;
  j["order_id"] = sale.txid;
  j["stop_cancelled"] = true;
  j["remaining"] = remaining;
  j["avg_fill_price"] = fill.qty > 0 ? fill.price : 0.0;
  j["message"] = "Partial close LONG " + format_number(sold) + " " + sym +
                 (remaining > 0 ? " — " + format_number(remaining) + " restant, stop annulé (à reposer)"
                                : std::string(" — position fermée"));
  return j;
}

Json KrakenManager::close_position(const std::string& ticker, const std::string& direction, bool) {
  if (is_short(direction)) return short_refusal("close_position");
  auto refuse = [&](const std::string& message) {
    Json j = Json::object();
    j["ok"] = false;
    j["flat"] = false;
    j["error"] = true;
    j["remaining"] = nullptr;
    j["message"] = message;
    return j;
  };
  if (auto r = symbol_refused(ticker)) return refuse(*r);
  auto spec = _spec(ticker);
  if (!spec) return refuse("Erreur Kraken (close_position) : paire " + shown_symbol(ticker) + " inconnue");
  const std::string& sym = spec->wsname;
  const Json before = pnl_of(*spec, ticker);
  if (is_unknown(before)) return refuse("Erreur Kraken (close_position) : état position inconnu, close annulé");
  const double qty = before.value("qty", 0.0);
  if (is_flat(before) || qty <= 0) {
    _cancel_all_orders(*spec);
    if (!_ledger.get(sym).empty()) _ledger.clear(sym);
    Json j = Json::object();
    j["ok"] = true;
    j["flat"] = true;
    j["remaining"] = 0;
    j["message"] = "Position " + ticker + " déjà fermée";
    return j;
  }
  _cancel_all_orders(*spec);
  Sale sale = _market_sell(*spec, qty);
  if (!sale.ok && !sale.unclear) {
    Json j = Json::object();
    j["ok"] = false;
    j["flat"] = false;
    j["remaining"] = qty;
    j["message"] = "Erreur fermeture " + sym + " : " + sale.error;
    return j;
  }
  // A sale without a clear answer is never sent again: what is left is read, as after any sale.
  if (sale.unclear)
    print_line("⚠️ Kraken close_position " + sym + " sans réponse claire (" + sale.error + ") — vente non renvoyée");
  const Json after = pnl_of(*spec, ticker);
  if (is_unknown(after)) {
    // The sale went out but nothing says what is left: never flat, the ledger keeps what it knew.
    Json j = Json::object();
    j["ok"] = false;
    j["flat"] = false;
    j["error"] = true;
    j["remaining"] = nullptr;
    j["order_id"] = sale.txid;
    j["message"] = "Vente " + sym + " envoyée (txid:" + sale.txid + ") mais position illisible — à vérifier chez Kraken";
    return j;
  }
  double remaining = 0;
  bool flat = is_flat(after);
  if (!flat) {
    remaining = after.value("qty", 0.0);
    flat = remaining <= 0;
  }
  if (flat) {
    _cancel_all_orders(*spec);
    _ledger.clear(sym);
  } else if (!is_unknown(after)) {
    _ledger.set(sym, kr::LedgerFields{remaining, std::nullopt, std::string()});
  }
  Json j = Json::object();
  j["ok"] = flat;
  j["flat"] = flat;
  j["remaining"] = remaining;
  j["order_id"] = sale.txid;
  j["message"] = "Position LONG " + sym + " fermée (market) txid:" + sale.txid +
                 (flat ? std::string() : " — " + format_number(remaining) + " restant");
  if (sale.unclear) {
    j["message"] = (flat ? "Position LONG " + sym + " fermée (market, réponse perdue : " + sale.error + ")"
                         : "Fermeture " + sym + " sans réponse claire (" + sale.error + ") — vente non renvoyée, " +
                               (is_unknown(after) ? std::string("reste illisible")
                                                  : format_number(remaining) + " restant"));
    j["timeout"] = true;
    j["position"] = after;
  }
  return j;
}

Json KrakenManager::set_stop_order(const std::string& ticker, double qty, double stop_price) {
  return set_stop_order(ticker, qty, stop_price, "long");
}

Json KrakenManager::set_stop_order(const std::string& ticker, double qty, double stop_price,
                                   const std::string& direction) {
  if (is_short(direction)) return short_refusal("set_stop_order");
  if (auto r = symbol_refused(ticker)) return failed(*r);
  if (auto r = quantity_refusal(ticker, qty)) return failed(*r);
  if (auto r = price_refusal(ticker, {{"stop", stop_price}})) return failed(*r);
  auto spec = _spec(ticker);
  if (!spec) return failed("Paire " + shown_symbol(ticker) + "/USD inconnue");
  const std::string& sym = spec->wsname;
  const double q = kr::round_qty(*spec, qty);
  if (q <= 0 || (spec->ordermin > 0 && q < spec->ordermin))
    return failed("qty " + kr::fmt_qty(*spec, q) + " sous le minimum Kraken (" + format_number(spec->ordermin) + " " +
                  spec->base + ") — stop non posé");
  const double price = kr::round_price(*spec, stop_price);
  if (price <= 0)
    return failed("stop " + format_number(stop_price) + " arrondi à 0 (pair_decimals=" +
                  std::to_string(spec->pair_decimals) + ") — stop non posé");
  try {
    Json quote = get_quote(sym);
    if (auto bid = number_of(quote, "bid"); bid && *bid > 0 && price >= *bid)
      print_line("⚠️ Kraken stop " + sym + " @ " + kr::fmt_price(*spec, price) + " ≥ bid " + format_number(*bid) +
                 " — déclenchement immédiat attendu (vente au marché de fait)");
    const std::string old = _find_stop_txid(*spec, 1);
    if (!old.empty()) {
      try {
        _rest.rest_private("/private/CancelOrder", {{"txid", old}});
      } catch (const std::exception& e) {
        print_line("⚠️ Kraken set_stop_order cancel " + sym + " : " + e.what());
      }
    }
    Json answer;
    std::string txid, unclear;
    try {
      answer = _rest.rest_private("/private/AddOrder",
                                  {{"pair", spec->altname},
                                   {"type", "sell"},
                                   {"ordertype", "stop-loss"},
                                   {"price", kr::fmt_price(*spec, price)},
                                   {"volume", kr::fmt_qty(*spec, q)}},
                                  true);
      if (kr::refused(answer)) return failed(kr::joined_errors(answer));
      txid = first_txid(answer);
    } catch (const kr::RestError& e) {
      if (e.not_sent()) throw;
      // The stop may rest all the same: it is never sent twice; the open orders say whether it does.
      unclear = e.what();
      print_line("⚠️ Kraken set_stop_order " + sym + " sans réponse claire (" + unclear + ") — stop non renvoyé");
      txid = _find_stop_txid(*spec, 1);
      if (txid.empty()) {
        Json j = failed("Stop " + sym + " @ " + kr::fmt_price(*spec, price) + " sans réponse claire (" + unclear +
                        ") — non renvoyé, introuvable parmi les ordres ouverts : position sans stop confirmé");
        j["timeout"] = true;
        j["position"] = position_record(*spec, ticker, _balances());
        return j;
      }
    }
    _ledger.set(sym, kr::LedgerFields{std::nullopt, std::nullopt, txid});
    print_line("🛑 Kraken stop " + sym + " @ " + kr::fmt_price(*spec, price) + " txid:" + txid);
    Json j = Json::object();
    j["ok"] = true;
    j["order_id"] = txid;
    j["message"] = "Stop reposé " + sym + " @ " + kr::fmt_price(*spec, price);
    if (!unclear.empty()) {
      j["message"] = j["message"].get<std::string>() + " (réponse perdue : " + unclear + ", stop retrouvé ouvert)";
      j["timeout"] = true;
      j["position"] = position_record(*spec, ticker, _balances());
    }
    return j;
  } catch (const std::exception& e) {
    return failed(std::string("Erreur Kraken (set_stop_order) : ") + e.what());
  }
}

Json KrakenManager::set_leverage(const std::string&, int, const std::string&) {
  Json j = Json::object();
  j["ok"] = false;
  j["leverage"] = 1;
  j["margin_mode"] = "cash";
  j["message"] = "Kraken SPOT — levier 1× imposé (marge indisponible au Canada)";
  return j;
}

Json KrakenManager::get_fills(const std::string& ticker, const Json& since) {
  auto failure = [](const std::string& message) {
    Json j = Json::object();
    j["ok"] = false;
    j["queried"] = true;
    j["buys"] = nullptr;
    j["sells"] = nullptr;
    j["commission"] = 0.0;
    j["realized_pnl"] = nullptr;
    j["fills"] = Json::array();
    j["broker"] = "Kraken";
    j["message"] = message;
    return j;
  };
  auto spec = _spec(ticker);
  if (!spec) return failure("Paire " + shown_symbol(ticker) + " inconnue");
  const FillsSince from = parse_fills_since(since);
  if (!from.ok) return failure("Erreur Kraken (get_fills) : since illisible (" + platform::utf8_cut(since.dump(), 60) + ")");
  std::vector<Json> rows;
  try {
    rows = _trades_history(*spec, from.epoch);
  } catch (const std::exception& e) {
    return failure(std::string("Erreur Kraken (get_fills) : ") + e.what());
  }
  Json buys = side_total(rows, "BUY"), sells = side_total(rows, "SELL");
  double commission = 0;
  Json fills = Json::array();
  for (const auto& r : rows) {
    commission += r["commission"].get<double>();
    fills.push_back(r);
  }
  // Sums past the double range (two fills of 1e308) do not read: the report says so, never infinite.
  auto finite_side = [](const Json& s) {
    return s.is_null() || (std::isfinite(s["qty"].get<double>()) && std::isfinite(s["value"].get<double>()) &&
                           std::isfinite(s["avg_price"].get<double>()));
  };
  if (!finite_side(buys) || !finite_side(sells) || !std::isfinite(commission))
    return failure("Erreur Kraken (get_fills) : montants illisibles");
  if (!rows.empty() && (buys.is_null() || sells.is_null())) {
    auto leg = [](const Json& s) { return s.is_null() ? std::string("∅") : format_number(s["qty"].get<double>()); };
    const std::string from_text =
        since.is_null() ? "session" : (since.is_string() ? since.get<std::string>() : format_number(*from.epoch));
    print_line("⚠️ Kraken get_fills " + spec->wsname + " — jambe manquante (buys=" + leg(buys) + " · sells=" +
               leg(sells) + ") sur " + std::to_string(rows.size()) + " fill(s) depuis " + from_text);
  }
  Json j = Json::object();
  j["ok"] = true;
  j["queried"] = true;
  j["buys"] = buys;
  j["sells"] = sells;
  j["commission"] = platform::round_to(commission, 6);
  j["realized_pnl"] = nullptr;
  j["fills"] = std::move(fills);
  j["broker"] = "Kraken";
  j["message"] = std::to_string(rows.size()) + " fill(s) " + spec->wsname;
  return j;
}

}  // namespace zetrona::brokers
