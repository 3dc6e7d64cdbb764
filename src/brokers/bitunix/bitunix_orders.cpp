// Entries (one market order carrying its TP/SL), limit orders, the P&L, partial and full closes,
// the stop move and the leverage, on the venue's documented calls: closes and the stop move name
// the position by the `positionId` read just before, numbers go out as text in the pair's
// precision. An order whose answer is not a decoded refusal (no answer in time, a 5xx, a body that
// does not read) may be live at the exchange: it is never sent again; the position is read once
// and the answer says what it shows, with `timeout` true.
#include "brokers/bitunix/bitunix_manager.hpp"
#include "brokers/bitunix/bitunix_rules.hpp"
#include "brokers/order_checks.hpp"

#include "platform/numbers.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <cmath>

namespace zetrona::brokers {

using platform::print_line;
namespace bx = bitunix;

namespace {
std::string num_text(double x) { return qty_json(x).dump(); }

Json failed(const std::string& message) {
  Json j = Json::object();
  j["ok"] = false;
  j["message"] = platform::make_valid_utf8(message);
  return j;
}

std::string order_id_of(const Json& answer) {
  if (!answer.contains("data") || !answer["data"].is_object() || !answer["data"].contains("orderId")) return "";
  const Json& id = answer["data"]["orderId"];
  if (id.is_string()) return id.get<std::string>();
  if (id.is_null()) return "";
  return id.dump();
}

bool ok_code(const Json& answer) {
  auto c = bx::envelope_code(answer);
  return c && *c == 0;
}

bool is_priced(const Json& pnl) { return pnl.value("ok", false) && pnl.contains("qty") && pnl["qty"].is_number(); }
bool is_flat(const Json& pnl) { return pnl.value("flat", false) == true; }
std::string position_id(const Json& pnl) { return platform::str_or(pnl, "position_id", ""); }

// Whether the venue may have carried out a request whose answer could not be read: anything but a
// decoded refusal, an HTTP 4xx or a connection that was never made.
bool maybe_carried_out(const bx::RestError& e) {
  if (e.timed_out() || e.status() >= 500) return true;
  if (e.status() >= 400) return false;
  if (e.status() > 0) return true;  // an answer came, but it does not read
  const std::string w = e.what();
  return !(platform::contains(w, "connect to server") || platform::contains(w, "resolve"));
}
}  // namespace

std::string BitunixManager::scrubbed(const std::string& text) const {
  return platform::make_valid_utf8(_rest.scrub(text));
}

std::optional<std::string> BitunixManager::symbol_refusal(const std::string& ticker) const {
  if (bx::valid_symbol(bx::to_symbol(ticker))) return std::nullopt;
  return invalid_symbol_message(ticker);
}

Json BitunixManager::read_position(const std::string& ticker, const std::string& id) {
  const std::string sym = bx::to_symbol(ticker);
  if (!bx::valid_symbol(sym)) return bx::pnl_unknown(ticker, invalid_symbol_message(ticker));
  try {
    bx::Params q = {{"symbol", sym}};
    if (!id.empty()) q.emplace_back("positionId", id);
    Json answer = _rest.rest_private("GET", "/position/get_pending_positions", q, Json(), true);
    Json p = bx::pnl_from_positions(answer, sym, ticker, cached_last(sym));
    if (p.contains("message")) p["message"] = scrubbed(p["message"].get<std::string>());
    return p;
  } catch (const std::exception& e) {
    return bx::pnl_unknown(ticker, scrubbed(e.what()));
  }
}

Json BitunixManager::get_pnl(const std::string& ticker) { return read_position(ticker, ""); }

Json BitunixManager::get_open_position(const std::string& ticker) {
  Json p = get_pnl(ticker);
  if (p.value("ok", false) && p.contains("pnl") && !p["pnl"].is_null()) return p;
  return nullptr;
}

// What an order that may have gone left behind, from one reading of the position.
Json BitunixManager::position_after_timeout(const std::string& ticker) { return get_pnl(ticker); }

Json BitunixManager::place_bracket_order(const std::string& ticker, double qty, double entry, double stop,
                                         double target) {
  return place_bracket_order(ticker, qty, entry, stop, target, "long");
}

Json BitunixManager::place_bracket_order(const std::string& ticker, double qty, double entry, double stop,
                                         double target, const std::string& direction) {
  if (auto why = symbol_refusal(ticker)) return failed(*why);
  const std::string sym = bx::to_symbol(ticker);
  const bool shrt = bx::is_short(direction);
  const std::string dir = shrt ? "SHORT" : "LONG";
  if (auto why = quantity_refusal(sym, qty)) return failed(*why);
  if (auto why = price_refusal(sym, {{"prix d'entrée", entry}, {"stop", stop}, {"cible", target}})) return failed(*why);
  const bx::PairSpec spec = _pair_spec(sym);
  const double tp = bx::round_price(target, spec.price_tick);
  const double sl = bx::round_price(stop, spec.price_tick);
  if (!(std::isfinite(tp) && tp > 0) || !(std::isfinite(sl) && sl > 0)) {
    print_line("❌ Bitunix place_bracket_order " + sym + " : prix arrondi invalide (tp:" + num_text(tp) +
               " sl:" + num_text(sl) + ")");
    return failed("Prix invalide après arrondi (stop " + num_text(sl) + ", cible " + num_text(tp) +
                  ") — ordre non envoyé");
  }
  auto qty_wire = bx::qty_text(qty, spec);
  if (!qty_wire) return failed("Quantité " + num_text(qty) + " sous la précision de " + sym + " — ordre non envoyé");
  Json body = Json::object();
  body["symbol"] = sym;
  body["side"] = shrt ? "SELL" : "BUY";
  body["tradeSide"] = "OPEN";
  body["orderType"] = "MARKET";
  body["qty"] = *qty_wire;
  body["tpPrice"] = bx::price_text(tp, spec);
  body["slPrice"] = bx::price_text(sl, spec);
  body["tpStopType"] = "MARK_PRICE";
  body["slStopType"] = "MARK_PRICE";
  try {
    Json answer = _rest.rest_private("POST", "/trade/place_order", {}, body);
    if (!ok_code(answer)) {
      std::string msg = scrubbed(bx::envelope_msg(answer, "Erreur inconnue"));
      print_line("❌ Bitunix place_bracket_order " + sym + " : " + msg);
      return failed(msg);
    }
    const std::string id = order_id_of(answer);
    print_line("✅ Bitunix bracket " + std::string(shrt ? "📉 SHORT" : "📈 LONG") + " " + sym + " qty:" +
               num_text(qty) + " entry:~" + num_text(entry) + " tp:" + num_text(tp) + " sl:" + num_text(sl) +
               " id:" + id);
    Json j = Json::object();
    j["ok"] = true;
    j["order_id"] = id;
    j["ticker"] = ticker;
    j["direction"] = shrt ? "short" : "long";
    j["qty"] = qty_json(std::stod(*qty_wire));  // what went out, in the pair's precision
    j["entry"] = entry;
    j["stop"] = sl;
    j["target"] = tp;
    j["message"] = "Ordre market " + dir + " + TP/SL placé — id:" + id;
    return j;
  } catch (const bx::RestError& e) {
    const std::string why = scrubbed(e.what());
    print_line("❌ Bitunix place_bracket_order " + sym + " : " + why);
    if (!maybe_carried_out(e)) return failed(why);
    // The order may be live: never sent again; the position says what happened.
    Json pos = position_after_timeout(ticker);
    Json j = Json::object();
    if (is_priced(pos)) {
      j["ok"] = true;
      j["order_id"] = "";
      j["ticker"] = ticker;
      j["direction"] = pos.value("direction", shrt ? "short" : "long");
      j["qty"] = pos["qty"];
      j["entry"] = entry;
      j["stop"] = sl;
      j["target"] = tp;
      j["message"] = "Réponse illisible (" + why + ") sur l'ordre market " + dir + " " + sym +
                     " : position ouverte constatée (" + pos["qty"].dump() +
                     ") — ordre non renvoyé, vérifier les TP/SL chez Bitunix";
    } else {
      j["ok"] = false;
      j["message"] = is_flat(pos) ? "Réponse illisible (" + why + ") sur l'ordre " + sym +
                                        " : aucune position constatée — ordre non renvoyé"
                                  : "Réponse illisible (" + why + ") sur l'ordre " + sym +
                                        " : position illisible — ordre non renvoyé, vérifier chez Bitunix";
    }
    j["position"] = pos;
    j["timeout"] = true;
    return j;
  } catch (const std::exception& e) {
    const std::string why = scrubbed(e.what());
    print_line("❌ Bitunix place_bracket_order " + sym + " : " + why);
    return failed(why);
  }
}

Json BitunixManager::place_limit_order(const std::string& ticker, double qty, double price, bool outside_rth) {
  return place_limit_order(ticker, qty, price, outside_rth, "long");
}

Json BitunixManager::place_limit_order(const std::string& ticker, double qty, double price, bool,
                                       const std::string& direction) {
  if (auto why = symbol_refusal(ticker)) return failed(*why);
  const std::string sym = bx::to_symbol(ticker);
  const bool shrt = bx::is_short(direction);
  const std::string dir = shrt ? "SHORT" : "LONG";
  if (auto why = quantity_refusal(sym, qty)) return failed(*why);
  if (auto why = price_refusal(sym, {{"prix limite", price}})) return failed(*why);
  const bx::PairSpec spec = _pair_spec(sym);
  const double px = bx::round_price(price, spec.price_tick);
  if (!(std::isfinite(px) && px > 0))
    return failed("Prix invalide après arrondi (" + num_text(px) + ") — ordre non envoyé");
  auto qty_wire = bx::qty_text(qty, spec);
  if (!qty_wire) return failed("Quantité " + num_text(qty) + " sous la précision de " + sym + " — ordre non envoyé");
  Json body = Json::object();
  body["symbol"] = sym;
  body["side"] = shrt ? "SELL" : "BUY";
  body["tradeSide"] = "OPEN";
  body["orderType"] = "LIMIT";
  body["qty"] = *qty_wire;
  body["price"] = bx::price_text(px, spec);
  try {
    Json answer = _rest.rest_private("POST", "/trade/place_order", {}, body);
    if (!ok_code(answer)) return failed(scrubbed(bx::envelope_msg(answer, "Erreur")));
    const std::string id = order_id_of(answer);
    Json j = Json::object();
    j["ok"] = true;
    j["order_id"] = id;
    j["message"] = "Limit " + dir + " placé — " + num_text(price) + " id:" + id;
    return j;
  } catch (const bx::RestError& e) {
    const std::string why = scrubbed(e.what());
    if (!maybe_carried_out(e)) return failed(why);
    Json pos = position_after_timeout(ticker);
    Json j = failed("Réponse illisible (" + why + ") sur l'ordre limite " + sym + " : ordre non renvoyé, " +
                    (is_priced(pos) ? "position ouverte constatée (" + pos["qty"].dump() + ")"
                                    : std::string("vérifier les ordres chez Bitunix")));
    j["position"] = pos;
    j["timeout"] = true;
    return j;
  } catch (const std::exception& e) {
    return failed(scrubbed(e.what()));
  }
}

Json BitunixManager::partial_close(const std::string& ticker, double qty, const std::string& direction) {
  if (auto why = symbol_refusal(ticker)) return failed(*why);
  const std::string sym = bx::to_symbol(ticker);
  if (auto why = quantity_refusal(sym, qty)) return failed(*why);
  // The close names the position: read it first; nothing goes out without it.
  Json pos = get_pnl(ticker);
  if (is_flat(pos)) return failed("Aucune position ouverte pour " + ticker + " — clôture partielle non envoyée");
  if (!is_priced(pos) || position_id(pos).empty())
    return failed("Position " + sym + " illisible — clôture partielle non envoyée : " + pos.value("message", std::string()));
  const std::string id = position_id(pos);
  const bool shrt = pos.value("direction", std::string("long")) == "short";
  if (shrt != bx::is_short(direction))
    print_line("⚠️ Bitunix partial_close " + sym + " : sens demandé " + direction + ", position " +
               (shrt ? "short" : "long") + " — la position tenue est réduite");
  const char* label = bx::label_of(shrt);
  const double held = pos["qty"].get<double>();
  const double sell = std::min(qty, held);  // never more than held: a close never turns the position
  const bx::PairSpec spec = _pair_spec(sym);
  auto qty_wire = bx::qty_text(sell, spec);
  if (!qty_wire) return failed("Quantité " + num_text(qty) + " sous la précision de " + sym + " — ordre non envoyé");
  Json body = Json::object();
  body["symbol"] = sym;
  body["qty"] = *qty_wire;
  body["side"] = shrt ? "SELL" : "BUY";  // the venue's close names the position's own side
  body["tradeSide"] = "CLOSE";
  body["positionId"] = id;
  body["orderType"] = "MARKET";
  auto remainder = [&](Json& j, const std::string& head) {
    Json after = read_position(ticker, id);
    bool readable = is_priced(after) || is_flat(after);
    j["remaining"] = readable ? after["qty"] : Json(0);
    j["message"] = head + (readable ? " — " + after["qty"].dump() + " restant" : "");
    return after;
  };
  try {
    Json answer = _rest.rest_private("POST", "/trade/place_order", {}, body);
    if (!ok_code(answer)) return failed(scrubbed(bx::envelope_msg(answer, "Erreur partial close")));
    const std::string oid = order_id_of(answer);
    print_line(std::string("🔸 Bitunix partial_close ") + label + " " + sym + " qty:" + *qty_wire + " id:" + oid);
    Json j = Json::object();
    j["ok"] = true;
    j["sold_qty"] = qty_json(std::stod(*qty_wire));
    j["order_id"] = oid;
    remainder(j, std::string("Partial close ") + label + " " + *qty_wire + " units " + sym);
    return j;
  } catch (const bx::RestError& e) {
    const std::string why = scrubbed(e.what());
    print_line("❌ Bitunix partial_close " + sym + " : " + why);
    if (!maybe_carried_out(e)) return failed(why);
    Json j = Json::object();
    j["ok"] = false;
    j["sold_qty"] = 0;
    Json after = remainder(j, "Réponse illisible (" + why + ") sur la clôture partielle " + sym + " : ordre non renvoyé");
    if (is_priced(after) || is_flat(after)) {
      // What the venue holds says what was sold.
      const double left = is_flat(after) ? 0.0 : after["qty"].get<double>();
      if (left < held) {
        j["ok"] = true;
        j["sold_qty"] = qty_json(held - left);
      }
    }
    j["position"] = after;
    j["timeout"] = true;
    return j;
  } catch (const std::exception& e) {
    const std::string why = scrubbed(e.what());
    print_line("❌ Bitunix partial_close " + sym + " : " + why);
    return failed(why);
  }
}

// The flash close names the position by its id, read just before: whichever side it is, the
// position held is the one closed (a close without direction closes a short too).
Json BitunixManager::close_position(const std::string& ticker, const std::string&, bool) {
  CloseResult r;
  if (auto why = symbol_refusal(ticker)) {
    r.message = *why;
    return r.to_json();
  }
  const std::string sym = bx::to_symbol(ticker);
  Json pos = get_pnl(ticker);
  if (is_flat(pos)) {
    r.flat = true;
    r.remaining = 0;
    r.message = "Aucune position ouverte pour " + ticker;
    return r.to_json();
  }
  if (!is_priced(pos) || position_id(pos).empty()) {
    r.message = "Position " + sym + " illisible — fermeture non envoyée : " + pos.value("message", std::string());
    return r.to_json();
  }
  const std::string id = position_id(pos);
  const bool shrt = pos.value("direction", std::string("long")) == "short";
  const char* label = bx::label_of(shrt);
  Json body = Json::object();
  body["positionId"] = id;
  try {
    Json answer = _rest.rest_private("POST", "/trade/flash_close_position", {}, body);
    if (!ok_code(answer)) {
      r.message = scrubbed(bx::envelope_msg(answer, "Erreur fermeture"));
      return r.to_json();
    }
  } catch (const bx::RestError& e) {
    const std::string why = scrubbed(e.what());
    if (!maybe_carried_out(e)) {
      r.message = "Erreur Bitunix (close_position) : " + why;
      return r.to_json();
    }
    Json after = read_position(ticker, id);
    r.timeout = true;
    if (is_flat(after)) {
      r.flat = true;
      r.remaining = 0;
      r.message = std::string("Position ") + label + " " + sym + " fermée (réponse illisible, position relue plate)";
    } else if (is_priced(after)) {
      r.remaining = after["qty"].get<double>();
      r.message = "Réponse illisible (" + why + ") sur la fermeture " + sym + " — " + after["qty"].dump() + " restant";
    } else {
      r.message = "Réponse illisible (" + why + ") sur la fermeture " + sym + " : position illisible, vérifier chez Bitunix";
    }
    return r.to_json();
  } catch (const std::exception& e) {
    r.message = "Erreur Bitunix (close_position) : " + scrubbed(e.what());
    return r.to_json();
  }
  Json after = read_position(ticker, id);
  const std::string head = std::string("Position ") + label + " " + sym + " fermée (flash close)";
  if (is_flat(after) || (is_priced(after) && after["qty"].get<double>() == 0)) {
    r.flat = true;
    r.remaining = 0;
    r.message = head;
  } else if (is_priced(after)) {
    r.remaining = after["qty"].get<double>();
    r.message = head + " — " + after["qty"].dump() + " restant";
  } else {
    // Sent and accepted, but the position could not be read back: not known to be flat.
    r.remaining = 0;
    r.message = std::string("Position ") + label + " " + sym +
                " : flash close accepté, position illisible ensuite — vérifier chez Bitunix";
  }
  return r.to_json();
}

Json BitunixManager::set_stop_order(const std::string& ticker, double qty, double stop_price) {
  return set_stop_order(ticker, qty, stop_price, "long");
}

// The stop of `qty` (at most what is held) on the position read just before, its price on the
// pair's tick rounded toward protection (down for a long, up for a short).
Json BitunixManager::set_stop_order(const std::string& ticker, double qty, double stop_price, const std::string&) {
  if (auto why = symbol_refusal(ticker)) return failed(*why);
  const std::string sym = bx::to_symbol(ticker);
  if (auto why = quantity_refusal(sym, qty)) return failed(*why);
  if (auto why = price_refusal(sym, {{"stop", stop_price}})) return failed(*why);
  Json pos = get_pnl(ticker);
  if (is_flat(pos)) return failed("Aucune position ouverte pour " + ticker + " — stop non envoyé");
  if (!is_priced(pos) || position_id(pos).empty())
    return failed("Position " + sym + " illisible — stop non envoyé : " + pos.value("message", std::string()));
  const bool shrt = pos.value("direction", std::string("long")) == "short";
  const bx::PairSpec spec = _pair_spec(sym);
  double px = platform::round_to(stop_price, 6);
  if (spec.price_tick && *spec.price_tick > 0) {
    const double steps = platform::round_to(stop_price / *spec.price_tick, 9);
    px = platform::round_to((shrt ? std::ceil(steps) : std::floor(steps)) * *spec.price_tick, 10);
  }
  if (!(std::isfinite(px) && px > 0)) return failed("Stop invalide après arrondi (" + num_text(px) + ") — non envoyé");
  const double covered = std::min(qty, pos["qty"].get<double>());
  auto qty_wire = bx::qty_text(covered, spec);
  if (!qty_wire) return failed("Quantité " + num_text(qty) + " sous la précision de " + sym + " — stop non envoyé");
  Json body = Json::object();
  body["symbol"] = sym;
  body["positionId"] = position_id(pos);
  body["slPrice"] = bx::price_text(px, spec);
  body["slStopType"] = "MARK_PRICE";
  body["slQty"] = *qty_wire;
  try {
    Json answer = _rest.rest_private("POST", "/tpsl/place_order", {}, body);
    if (!ok_code(answer))
      return failed(scrubbed(bx::envelope_msg(answer, "Erreur set_stop_order (endpoint TP/SL à valider)")));
    const std::string id = order_id_of(answer);
    print_line("🛑 Bitunix SL breakeven " + sym + " @ " + num_text(px) + " qty:" + *qty_wire + " id:" + id);
    Json j = Json::object();
    j["ok"] = true;
    j["order_id"] = id;
    j["message"] = "SL déplacé " + sym + " @ " + num_text(px);
    return j;
  } catch (const std::exception& e) {
    Json j = failed("Erreur Bitunix (set_stop_order) : " + scrubbed(e.what()));
    if (auto* re = dynamic_cast<const bx::RestError*>(&e); re && maybe_carried_out(*re)) j["timeout"] = true;
    return j;
  }
}

Json BitunixManager::set_leverage(const std::string& ticker, int leverage, const std::string& margin_mode) {
  if (auto why = symbol_refusal(ticker)) return failed(*why);
  const std::string sym = bx::to_symbol(ticker);
  const std::string mode = bx::margin_mode_wire(margin_mode);
  if (mode.empty()) return failed("Mode de marge inconnu : " + shown_symbol(margin_mode) + " — rien n'est envoyé");
  if (leverage < 1 || leverage > 200) return failed("Levier invalide : " + std::to_string(leverage) + " — rien n'est envoyé");
  try {
    Json mm = Json::object();
    mm["marginMode"] = mode;
    mm["symbol"] = sym;
    mm["marginCoin"] = "USDT";
    Json a = _rest.rest_private("POST", "/account/change_margin_mode", {}, mm);
    auto c = bx::envelope_code(a);
    if (!c || (*c != 0 && *c != 200))
      print_line("⚠️ Bitunix set margin mode " + sym + " : " + scrubbed(bx::envelope_msg(a, a.dump())));
    Json lv = Json::object();
    lv["symbol"] = sym;
    lv["leverage"] = leverage;
    lv["marginCoin"] = "USDT";
    Json b = _rest.rest_private("POST", "/account/change_leverage", {}, lv);
    if (!ok_code(b)) return failed(scrubbed(bx::envelope_msg(b, "Erreur levier")));
    print_line("✅ Bitunix levier " + sym + " → " + std::to_string(leverage) + "x (" + margin_mode + ")");
    Json j = Json::object();
    j["ok"] = true;
    j["leverage"] = leverage;
    j["margin_mode"] = margin_mode;
    return j;
  } catch (const std::exception& e) {
    return failed(scrubbed(e.what()));
  }
}

}  // namespace zetrona::brokers
