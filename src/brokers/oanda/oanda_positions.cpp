// Positions of the OANDA adapter: the P&L of an instrument's position (a failed read is never
// flat) and its close per side, checked against the position read again afterwards.
#include "brokers/oanda/oanda_broker.hpp"

#include "brokers/order_checks.hpp"

#include "platform/numbers.hpp"
#include "platform/text.hpp"

#include <cstdlib>

namespace zetrona::brokers {

using State = oanda::PositionRead::State;

Json OandaBroker::position(const AccountUrl& acct, const std::string& instrument) const {
  return _http.get(acct.url + "/positions/" + instrument, acct.token);
}

Json OandaBroker::get_forex_pnl(const std::string& pair) {
  const std::string instrument = oanda::_to_oanda(pair);
  if (!oanda::valid_instrument(instrument))
    return oanda::pnl_unknown(platform::to_upper_ascii(pair), oanda::instrument_refused(pair));
  const std::string shown = oanda::_to_zetrona(instrument);
  const AccountUrl acct = account_url();
  if (!acct.refusal.empty()) return oanda::pnl_unknown(shown, acct.refusal);
  const oanda::PositionRead held = oanda::read_position(position(acct, instrument));
  std::optional<double> last;
  if (held.state == State::open) last = mid_of(acct, instrument);
  return oanda::pnl_report(held, shown, last);
}

Json OandaBroker::close_forex_position(const std::string& pair, const std::string& direction) {
  CloseResult r;  // flat false, remaining null until the service answered
  const std::string instrument = oanda::_to_oanda(pair);
  if (!oanda::valid_instrument(instrument)) {
    r.message = oanda::instrument_refused(pair);
    return r.to_json();
  }
  const AccountUrl acct = account_url();
  if (!acct.refusal.empty()) {
    r.message = acct.refusal;
    return r.to_json();
  }
  const std::string shown = oanda::_to_zetrona(instrument);
  const std::string dir = platform::to_lower_ascii(platform::trim(direction));

  // The sides to send: the one asked, else every side that holds units. "ALL" for an empty side
  // would have the whole close refused, so the position is read first.
  const oanda::PositionRead before = oanda::read_position(position(acct, instrument));
  if (before.state == State::flat) {
    r.flat = true;
    r.remaining = 0;
    r.message = "Aucune position ouverte pour " + shown;
    return r.to_json();
  }
  const bool known = before.state == State::open;
  bool long_side = dir == "long", short_side = dir == "short";
  if (!long_side && !short_side) {
    long_side = !known || before.long_units != 0;
    short_side = !known || before.short_units != 0;
  }

  const Json answer =
      _http.put(acct.url + "/positions/" + instrument + "/close", oanda::close_body(long_side, short_side), acct.token);
  const std::vector<std::string> refusals = oanda::close_refusals(answer);
  // A close without a clear answer may have been carried out: it is never sent again, and the
  // position read afterwards says what is left.
  const bool doubt = refusals.empty() && oanda::in_doubt(answer);
  if (oanda::failed(answer) && refusals.empty() && !doubt) {
    r.message = oanda::failure_text(answer, "Close failed");
    return r.to_json();
  }

  const oanda::PositionRead after = oanda::read_position(position(acct, instrument));
  if (doubt) {
    const bool readable = after.state != State::unknown;
    r.flat = after.state == State::flat;
    r.remaining = readable ? static_cast<double>(std::llabs(after.units)) : 0.0;
    r.message = r.flat ? "Position " + shown + " fermée (réponse perdue : " +
                             oanda::failure_text(answer, "réponse absente") + ")"
                       : "Fermeture " + shown + " sans réponse claire (" + oanda::failure_text(answer, "réponse absente") +
                             ") — non renvoyée, " +
                             (readable ? std::to_string(std::llabs(after.units)) + " restant" : "reste illisible");
    r.timeout = true;
    Json j = r.to_json();
    j["position"] = oanda::pnl_report(after, shown, std::nullopt);
    return j;
  }
  const bool readable = after.state != State::unknown;
  const long long left = readable ? std::llabs(after.units) : 0;
  r.flat = after.state == State::flat;
  r.remaining = static_cast<double>(left);
  if (!refusals.empty() && !r.flat) {
    std::string reasons;
    for (const auto& why : refusals) reasons += (reasons.empty() ? "" : ", ") + why;
    r.message = "Fermeture rejetée : " + reasons;
    return r.to_json();
  }
  r.message = "Position " + shown + " fermée";
  if (!r.flat) r.message += " — " + std::to_string(left) + " restant";
  return r.to_json();
}

Json OandaBroker::close_position(const std::string& ticker, const std::string& direction, bool) {
  return close_forex_position(ticker, direction);
}

Json OandaBroker::partial_close(const std::string& ticker, double qty, const std::string& direction) {
  const std::string instrument = oanda::_to_oanda(ticker);
  std::optional<std::string> bad;
  if (!oanda::valid_instrument(instrument)) bad = oanda::instrument_refused(ticker);
  if (!bad) bad = quantity_refusal(oanda::_to_zetrona(instrument), qty);
  if (bad) {
    CloseResult r;  // flat false, remaining null: nothing was sent
    r.message = *bad;
    return r.to_json();
  }
  return close_forex_position(ticker, direction);
}

}  // namespace zetrona::brokers
