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
    Json answer = _rest.rest_public("GET", "/market/tickers", {{"symbols", sym}});
    auto code = bx::envelope_code(answer);
    if (!code || *code != 0 || !answer.contains("data")) return Json::object();
    Json data = answer["data"];
    if (data.is_array()) {
      Json row;
      for (const auto& r : data)
        if (r.is_object() && platform::str_or(r, "symbol", sym) == sym) {
          row = r;
          break;
        }
      data = row;
    }
    if (!data.is_object()) return Json::object();
    auto t = bx::parse_ticker(data);
    if (!bx::sound_ticker(t)) return Json::object();
    return bx::quote_json(t, "Bitunix_REST");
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
    Json answer = _rest.rest_public("GET", "/market/tickers");
    auto code = bx::envelope_code(answer);
    if (!code || *code != 0) return Json::array();
    return bx::rank_gainers(answer.contains("data") ? answer["data"] : Json(), limit);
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
    auto code = bx::envelope_code(answer);
    if (!code || *code != 0) {
      std::string why = bx::envelope_msg(answer, answer.contains("code") ? answer["code"].dump() : "code absent");
      print_line("⚠️ Bitunix get_bars " + sym + " : " + why);
      return {};
    }
    Json rows = bx::kline_rows(answer.contains("data") ? answer["data"] : Json::array());
    std::vector<BrokerBar> bars;
    for (const auto& row : rows)
      if (auto b = bx::parse_bar(row)) bars.push_back(*b);
    if (!rows.empty() && bars.empty())
      print_line("⚠️ Bitunix get_bars " + sym + " : format de chandelle non reconnu — échantillon : " +
                 platform::utf8_cut(rows[0].dump(), 120));
    std::stable_sort(bars.begin(), bars.end(), [](const BrokerBar& a, const BrokerBar& b) {
      return std::get<long long>(a.date) < std::get<long long>(b.date);
    });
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
    Json answer = _rest.rest_public("GET", "/market/trading_pairs", {{"symbols", sym}});
    auto code = bx::envelope_code(answer);
    if (code && *code == 0 && answer.contains("data")) spec = bx::pair_spec(bx::pair_row(answer["data"], sym));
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
