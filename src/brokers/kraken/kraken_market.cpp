// Quotes (the feed's ticker while the socket is open, else a paced REST read at most every 2 s per
// symbol), movers against the rolling 24-hour VWAP, and OHLC bars with a 15 s cache.
#include "brokers/kraken/kraken_manager.hpp"

#include "platform/print.hpp"

#include <cmath>
#include <stdexcept>

namespace zetrona::brokers {

using platform::print_line;
namespace kr = kraken;

Json KrakenManager::get_quote(const std::string& ticker) {
  const std::string sym = to_symbol(ticker);
  std::optional<kr::Ticker> cached;
  bool subscribed;
  {
    // The feed's ticker counts only while the socket that brought it is open.
    std::lock_guard g(_lock);
    subscribed = _subscribed.count(sym) != 0;
    auto it = _ticker_cache.find(sym);
    if (_ready && it != _ticker_cache.end() && it->second.epoch == _open_epoch) cached = it->second.t;
  }
  if (!subscribed) subscribe_impl(sym);  // the caller owns nothing
  if (cached && cached->last > 0) return kr::quote_json(*cached, "Kraken_WS");
  {
    std::lock_guard g(_cache_mu);
    const double now = _clock.steady_seconds();
    auto it = _last_rest_fallback.find(sym);
    if (it != _last_rest_fallback.end() && now - it->second < _opt.quote_rest_gap) return Json::object();
    _last_rest_fallback[sym] = now;
  }
  auto spec = _spec(ticker);
  if (!spec) return Json::object();
  try {
    Json answer = _rest.rest_public("/public/Ticker", {{"pair", spec->altname}});
    if (kr::refused(answer)) {
      print_line("⚠️ Kraken get_quote " + ticker + " : " + kr::joined_errors(answer));
      return Json::object();
    }
    return kr::rest_quote(answer);
  } catch (const std::exception& e) {
    print_line("⚠️ Kraken get_quote " + ticker + " REST : " + e.what());
    return Json::object();
  }
}

Json KrakenManager::get_top_gainers(int limit) {
  try {
    _load_pairs(false);
    Json answer = _rest.rest_public("/public/Ticker");
    if (kr::refused(answer)) {
      print_line("⚠️ Kraken get_top_gainers : " + kr::joined_errors(answer));
      return Json::array();
    }
    return kr::rank_movers(answer.contains("result") ? answer["result"] : Json::object(), *pairs(), MIN_24H_USD,
                           limit);
  } catch (const std::exception& e) {
    print_line(std::string("⚠️ Kraken get_top_gainers : ") + e.what());
    return Json::array();
  }
}

std::vector<BrokerBar> KrakenManager::get_bars(const std::string& ticker, const std::string& bar_size,
                                               const std::string& duration) {
  auto spec = _spec(ticker);
  if (!spec) return {};
  const int interval = kr::ohlc_interval(bar_size);
  const auto key = std::make_pair(spec->wsname, interval);
  {
    std::lock_guard g(_cache_mu);
    auto it = _bars_cache.find(key);
    if (it != _bars_cache.end() && _clock.steady_seconds() - it->second.first < _opt.bars_ttl)
      return it->second.second;
  }
  try {
    auto fetch = [&](std::optional<long long> since) {
      kr::Form params{{"pair", spec->altname}, {"interval", std::to_string(interval)}};
      if (since) params.emplace_back("since", std::to_string(*since));
      Json answer = _rest.rest_public("/public/OHLC", params);
      if (kr::refused(answer)) throw std::runtime_error(kr::joined_errors(answer));
      return kr::ohlc_rows(answer.contains("result") ? answer["result"] : Json::object());
    };
    const long long since =
        static_cast<long long>(std::floor(_clock.epoch())) - kr::duration_sec(duration);
    Json rows = fetch(since);
    if (rows.empty()) {
      rows = fetch(std::nullopt);
      if (!rows.empty())
        print_line("ℹ️ Kraken get_bars " + ticker + " " + bar_size + " — repli sans 'since' : " +
                   std::to_string(rows.size()) + " barres");
    }
    if (rows.empty()) {
      print_line("⚠️ Kraken get_bars " + ticker + " " + bar_size + " — 0 barre (pair=" + spec->altname +
                 " interval=" + std::to_string(interval) + ")");
      return {};
    }
    std::vector<BrokerBar> bars = kr::ohlc_bars(rows);
    if (bars.empty()) return {};
    std::lock_guard g(_cache_mu);
    _bars_cache[key] = {_clock.steady_seconds(), bars};
    return bars;
  } catch (const std::exception& e) {
    print_line("⚠️ Kraken get_bars " + ticker + " " + bar_size + " : " + e.what());
    return {};
  }
}

}  // namespace zetrona::brokers
