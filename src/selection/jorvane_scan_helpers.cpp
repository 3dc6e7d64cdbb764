// The scan helpers: clock, ticker rules, quantity rule, the fundamentals cache and the memories.
#include "core/company_info.hpp"
#include "platform/numbers.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"
#include "selection/jorvane_scan.hpp"

#include <cmath>

namespace zetrona::selection {

platform::ZonedTime _now_et(const platform::Clock& clock) { return platform::eastern_parts(clock.now()); }

bool _is_common_stock(const std::string& tk) {
  return !tk.empty() && tk.find(' ') == std::string::npos && tk.find('.') == std::string::npos;
}

std::string _canon_ticker(const std::string& t) {
  std::string s = platform::to_upper_ascii(platform::trim(t));
  for (const char* p : {"PF_", "FI_"})
    if (platform::starts_with(s, p)) {
      s = s.substr(3);
      break;
    }
  if (auto slash = s.find('/'); slash != std::string::npos) s = s.substr(0, slash);
  for (const std::string suffix : {"USDT", "USDC", "USD", "CAD", "PERP"})
    if (s.size() > suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0) {
      s = s.substr(0, s.size() - suffix.size());
      break;
    }
  if (s == "XBT") return "BTC";
  if (s == "XDG") return "DOGE";
  return s;
}

double _qty_unit(double qty, bool is_crypto) {
  if (!std::isfinite(qty)) return is_crypto ? 0.0 : 1.0;
  if (is_crypto) return std::max(0.0, platform::round_to(qty, 8));
  return std::max(1.0, std::floor(qty));
}

bool plan_in_order(const std::string& direction, double entry, double stop, double target) {
  if (!std::isfinite(entry) || !std::isfinite(stop) || !std::isfinite(target)) return false;
  if (!(entry > 0) || stop < 0 || target < 0) return false;
  const bool is_short = direction == "short";
  if (stop > 0 && (is_short ? stop <= entry : stop >= entry)) return false;
  if (target > 0 && (is_short ? target >= entry : target <= entry)) return false;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Fundamentals

FundamentalsCache::FundamentalsCache(FundFetchFn fetch, platform::Clock& clock)
    : _fetch(std::move(fetch)), _clock(clock) {}

std::string FundamentalsCache::date() const {
  std::lock_guard g(_mu);
  return _date;
}

Json FundamentalsCache::get(const std::string& ticker) {
  std::shared_ptr<std::mutex> one;
  {
    std::lock_guard g(_mu);
    const std::string today = _clock.local().date_key();
    if (_date != today) {
      _date = today;
      _data.clear();
    }
    if (auto it = _data.find(ticker); it != _data.end()) return it->second;
    if (!_is_common_stock(ticker)) {
      _data[ticker] = Json::object();
      return Json::object();
    }
    auto& slot = _inflight[ticker];
    if (!slot) slot = std::make_shared<std::mutex>();
    one = slot;
  }
  // One lookup per ticker at a time; a second caller finds the first one's answer.
  std::lock_guard busy(*one);
  {
    std::lock_guard g(_mu);
    if (_date == _clock.local().date_key())
      if (auto it = _data.find(ticker); it != _data.end()) return it->second;
  }
  Json record = Json::object();
  FundLookup got;
  try {
    got = _fetch ? _fetch(ticker) : FundLookup{false, "aucune source", Json::object()};
  } catch (const std::exception& e) {
    got = {false, e.what(), Json::object()};
  }
  if (got.ok) {
    const Json& r = got.record;
    if (auto f = platform::get_number(r, "float_shares"); f && *f > 0) record["float_shares"] = std::llround(*f);
    if (auto m = platform::get_number(r, "mcap"); m && *m > 0) record["mcap"] = *m;
    auto sector = platform::get_string(r, "sector");
    record["sector"] = sector && !sector->empty() ? *sector : "N/D";
    auto name = platform::get_string(r, "shortName");
    record["shortName"] = name && !name->empty() ? *name : ticker;
  } else {
    platform::print_line("⚠️ Fondamentaux " + ticker + " indisponibles (" + got.error +
                         ") — filtres float/mcap désactivés");
  }
  std::lock_guard g(_mu);
  const std::string today = _clock.local().date_key();
  if (_date != today) {
    _date = today;
    _data.clear();
  }
  _data[ticker] = record;
  return record;
}

namespace {

FundLookup lookup_company(const std::string& ticker) {
  static const core::CompanyInfoClient client;
  auto info = client.fetch(ticker);
  FundLookup out;
  out.ok = info.ok;
  out.error = info.error;
  if (info.float_shares) out.record["float_shares"] = *info.float_shares;
  if (info.mcap) out.record["mcap"] = *info.mcap;
  if (info.sector) out.record["sector"] = *info.sector;
  if (info.short_name) out.record["shortName"] = *info.short_name;
  return out;
}

std::mutex g_fund_mu;
std::shared_ptr<FundamentalsCache>& fund_slot() {
  static auto* slot = new std::shared_ptr<FundamentalsCache>(std::make_shared<FundamentalsCache>(lookup_company));
  return *slot;
}

}  // namespace

FundamentalsCache& fund_cache() {
  std::lock_guard g(g_fund_mu);
  return *fund_slot();
}

void set_fund_cache(std::shared_ptr<FundamentalsCache> cache) {
  std::lock_guard g(g_fund_mu);
  fund_slot() = cache ? std::move(cache) : std::make_shared<FundamentalsCache>(lookup_company);
}

Json _fund_profile(const std::string& ticker) {
  std::shared_ptr<FundamentalsCache> c;
  {
    std::lock_guard g(g_fund_mu);
    c = fund_slot();
  }
  return c->get(ticker);
}

// ---------------------------------------------------------------------------------------------
// Memories

void TickerMemory::set(const std::string& ticker, double value) {
  std::lock_guard g(_mu);
  _map[ticker] = value;
}

std::optional<double> TickerMemory::get(const std::string& ticker) const {
  std::lock_guard g(_mu);
  auto it = _map.find(ticker);
  if (it == _map.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, double> TickerMemory::snapshot() const {
  std::lock_guard g(_mu);
  return _map;
}

TickerMemory& relvol_memory() {
  static auto* m = new TickerMemory;
  return *m;
}

TickerMemory& float_memory() {
  static auto* m = new TickerMemory;
  return *m;
}

}  // namespace zetrona::selection
