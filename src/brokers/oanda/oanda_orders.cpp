// Orders of the OANDA adapter: market orders fill-or-kill and limit orders good-till-cancelled,
// both with their take-profit and stop-loss attached on fill, and the cancel of a resting order.
// An order is sent once: when its answer is lost, the position tells whether it filled.
#include "brokers/oanda/oanda_broker.hpp"

#include "brokers/order_checks.hpp"

#include "platform/numbers.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace zetrona::brokers {

Json OandaBroker::place_forex_order(const std::string& pair, double units, const std::string& direction,
                                    double entry, double stop, double target, const std::string& order_type) {
  const std::string instrument = oanda::_to_oanda(pair);
  if (!oanda::valid_instrument(instrument)) return OrderResult::failed(oanda::instrument_refused(pair));
  const AccountUrl acct = account_url();
  if (!acct.refusal.empty()) return OrderResult::failed(acct.refusal);
  const std::string shown = oanda::_to_zetrona(instrument);
  // Whole units above 0 and within any real account; every price a finite number above 0 (a stop
  // of 0 would go out as "0.00000").
  if (auto bad = quantity_refusal(shown, units)) return OrderResult::failed(*bad);
  if (std::llround(std::min(units, 1e15)) <= 0 || units > oanda::MAX_ORDER_UNITS)
    return OrderResult::failed("Quantité invalide pour " + shown + " : " + platform::format_number(units) +
                               " unités — l'ordre n'est pas envoyé");
  if (auto bad = price_refusal(shown, {{"prix d'entrée", entry}, {"stop", stop}, {"objectif", target}}))
    return OrderResult::failed(*bad);
  const long long size = std::llround(units);
  const bool is_long = platform::to_lower_ascii(platform::trim(direction)) == "long";
  const long long signed_units = is_long ? size : -size;
  const std::string type = oanda::order_type_or_default(order_type);

  const Json answer =
      _http.post(acct.url + "/orders", oanda::order_body(instrument, signed_units, type, entry, stop, target), acct.token);
  if (!oanda::in_doubt(answer)) return oanda::order_result(answer, type);

  // No clear answer (time-out, dropped connection, a gateway's 5xx, a page that is not the
  // service's JSON): the order may have been carried out all the same. It is never sent again; the
  // position, read once, says whether it holds the order's units on its side.
  const oanda::PositionRead held = oanda::read_position(position(acct, instrument));
  const std::string why = oanda::failure_text(answer, "réponse absente");
  Json r = Json::object();
  if (held.state != oanda::PositionRead::State::unknown &&
      (is_long ? held.long_units >= size : -held.short_units >= size)) {
    r["ok"] = true;
    r["order_id"] = "unknown";
    r["message"] = "Order filled — réponse perdue (" + why + "), position " + shown + " vérifiée : " +
                   std::to_string(held.units) + " units";
    r["filled"] = true;
    r["pending"] = false;
  } else {
    r["ok"] = false;
    r["message"] = "Ordre non confirmé (" + why + ") — jamais renvoyé, vérifier les ordres Oanda";
    r["filled"] = false;
    r["pending"] = false;
  }
  r["timeout"] = true;
  r["position"] = oanda::pnl_report(held, shown, std::nullopt);
  return r;
}

Json OandaBroker::cancel_order(const std::string& order_id) {
  if (!oanda::valid_order_id(order_id)) return OrderResult::failed(oanda::order_id_refused(order_id));
  const AccountUrl acct = account_url();
  if (!acct.refusal.empty()) return OrderResult::failed(acct.refusal);
  const Json answer = _http.put(acct.url + "/orders/" + order_id + "/cancel", Json::object(), acct.token);
  if (oanda::failed(answer)) return OrderResult::failed(oanda::failure_text(answer, "Cancel failed"));
  return Json{{"ok", true}, {"order_id", order_id}, {"message", "Ordre " + order_id + " annulé"}};
}

}  // namespace zetrona::brokers
