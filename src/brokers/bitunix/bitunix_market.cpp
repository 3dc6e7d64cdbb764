// Quotes (the feed's ticker, else a paced REST read at most every 2 s per symbol), movers, bars
// and the price precision of a symbol.
#include "brokers/bitunix/bitunix_manager.hpp"
#include "brokers/bitunix/bitunix_rules.hpp"

#include "platform/print.hpp"
#include "platform/text.hpp"

#include <algorithm>

namespace zetrona::brokers {

using platform::print_line;
namespace bx = bitunix;

Json BitunixManager::get_quote(const std::string& ticker) {
  const std::string sym = bx::to_symbol(ticker);
  if (connected()) ensure_subscribed(sym);
  {
    // The feed's ticker counts only while the socket that brought it is open.
    std::lock_guard g(_lock);
    auto it = _ticker_cache.find(sym);
    if (_ready && it != _ticker_cache.end() && it->second.epoch == _pub_epoch && it->second.t.last > 0)
      return bx::quote_json(it->second.t, "Bitunix_WS");
  }
  {
    std::lock_guard g(_cache_mu);
    const double now = _clock.epoch();
    auto it = _last_rest_fallback.find(sym);
    if (it != _last_rest_fallback.end() && now - it->second < _opt.quote_rest_gap) return Json::object();
    _last_rest_fallback[sym] = now;
  }
  try {
    return bx::rest_quote(_rest.rest_public("GET", "/market/tickers", {{"symbols", sym}}), sym);
  } catch (const std::exception& e) {
    print_line("⚠️ Bitunix get_quote " + ticker + " REST : " + e.what());
    return Json::object();
  }
}

std::optional<double> BitunixManager::cached_last(const std::string& symbol) const {
  std::lock_guard g(_lock);
  auto it = _ticker_cache.find(symbol);
  if (!_ready || it == _ticker_cache.end() || it->second.epoch != _pub_epoch || !(it->second.t.last > 0))
    return std::nullopt;
  return it->second.t.last;
}

Json BitunixManager::get_top_gainers(int limit) {
  try {
    return bx::gainers_of(_rest.rest_public("GET", "/market/tickers"), limit);
  } catch (const std::exception& e) {
    print_line(std::string("⚠️ Bitunix get_top_gainers : ") + e.what());
    return Json::array();
  }
}

std::vector<BrokerBar> BitunixManager::get_bars(const std::string& ticker, const std::string& bar_size,
                                                const std::string& duration) {
  const std::string sym = bx::to_symbol(ticker);
  const std::string interval = bx::kline_interval(bar_size);
  const auto key = std::make_pair(sym, interval);
  {
    std::lock_guard g(_cache_mu);
    auto it = _bars_cache.find(key);
    if (it != _bars_cache.end() && _clock.epoch() - it->second.first < _opt.bars_ttl) return it->second.second;
  }
  try {
    Json answer = _rest.rest_public(
        "GET", "/market/kline",
        {{"symbol", sym}, {"interval", interval}, {"limit", std::to_string(bx::kline_limit(duration))}});
    bx::KlineRead read = bx::read_klines(answer);
    if (read.refused) {
      std::string why = bx::envelope_msg(answer, answer.contains("code") ? answer["code"].dump() : "code absent");
      print_line("⚠️ Bitunix get_bars " + sym + " : " + why);
      return {};
    }
    std::vector<BrokerBar>& bars = read.bars;
    if (!read.rows.empty() && bars.empty())
      print_line("⚠️ Bitunix get_bars " + sym + " : format de chandelle non reconnu — échantillon : " +
                 platform::utf8_cut(read.rows[0].dump(), 120));
    if (!bars.empty()) {
      std::lock_guard g(_cache_mu);
      _bars_cache[key] = {_clock.epoch(), bars};
    }
    return bars;
  } catch (const std::exception& e) {
    print_line("⚠️ Bitunix get_bars " + sym + " : " + e.what());
    return {};
  }
}

bx::PairSpec BitunixManager::_pair_spec(const std::string& symbol) {
  const std::string sym = bx::to_symbol(symbol);
  {
    std::lock_guard g(_cache_mu);
    auto it = _symbol_specs.find(sym);
    if (it != _symbol_specs.end()) return it->second;
  }
  bx::PairSpec spec;
  try {
    spec = bx::spec_of(_rest.rest_public("GET", "/market/trading_pairs", {{"symbols", sym}}), sym);
  } catch (const std::exception& e) {
    print_line("⚠️ Bitunix specs " + sym + " (fallback round 6) : " + e.what());
  }
  std::lock_guard g(_cache_mu);
  return _symbol_specs.emplace(sym, spec).first->second;
}

std::optional<double> BitunixManager::_price_tick(const std::string& symbol) { return _pair_spec(symbol).price_tick; }

double BitunixManager::_round_price(const std::string& symbol, double price) {
  return bx::round_price(price, _price_tick(symbol));
}

}  // namespace zetrona::brokers
