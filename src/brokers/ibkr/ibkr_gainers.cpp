#include "brokers/ibkr/ibkr_gainers.hpp"

#include "platform/text.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace zetrona::brokers::ibkr {

const std::vector<ScanSpec>& gainer_scans() {
  static const auto* scans = new std::vector<ScanSpec>{
      {"STK.US.MAJOR", SCAN_GAINERS, std::nullopt, std::nullopt},
      {"STK.US.MAJOR", SCAN_SURGING, 0.5, 10.0},
  };
  return *scans;
}

bool is_excluded_exchange(std::string_view exchange) {
  static const std::set<std::string> excluded = {"OTC",   "GREY",   "PINK",    "PINX",   "OTCBB",
                                                 "OTCID", "EXPERT", "LIMITED", "VENTURE"};
  return excluded.count(platform::to_upper_ascii(platform::trim(exchange))) > 0;
}

int take_scan_hits(const std::vector<ScanHit>& hits, const ScanSpec& scan, std::set<std::string>& taken,
                   std::vector<GainerRow>& out) {
  int added = 0;
  for (const auto& h : hits) {
    std::string sym = platform::trim(h.symbol);
    if (sym.empty() || taken.count(sym)) continue;
    std::string ex = platform::to_upper_ascii(platform::trim(h.exchange));
    if (is_excluded_exchange(ex)) continue;
    taken.insert(sym);
    GainerRow r;
    r.ticker = sym;
    r.exchange = ex.empty() ? "N/D" : ex;
    r.rank = h.rank;
    r.location = scan.location;
    r.source = scan.code;
    out.push_back(std::move(r));
    ++added;
  }
  return added;
}

int surging_reserve(int limit) {
  const double quarter = static_cast<double>(limit) / 4.0;
  return std::max(3, static_cast<int>(std::nearbyint(quarter)));  // ties to even
}

std::vector<GainerRow> merge_gainers(const std::vector<GainerRow>& gainers, const std::vector<GainerRow>& surging,
                                     int limit) {
  const size_t slots = std::min(surging.size(), static_cast<size_t>(surging_reserve(limit)));
  const size_t first = static_cast<size_t>(std::max(limit - static_cast<int>(slots), 0));
  std::vector<GainerRow> out;
  for (size_t i = 0; i < gainers.size() && i < first; ++i) out.push_back(gainers[i]);
  for (size_t i = 0; i < slots; ++i) out.push_back(surging[i]);
  if (out.size() > static_cast<size_t>(std::max(limit, 0))) out.resize(static_cast<size_t>(std::max(limit, 0)));
  return out;
}

bool outside_scanner_hours(const platform::ZonedTime& eastern) {
  const double h = eastern.hour + eastern.minute / 60.0;
  return h < 4.0 || h >= 20.0;
}

std::vector<std::string> drop_falling_surging(std::vector<GainerRow>& rows) {
  std::vector<std::string> dropped;
  std::vector<GainerRow> kept;
  for (auto& r : rows) {
    if (r.source == SCAN_SURGING && !(r.change_pct > 0)) dropped.push_back(r.ticker);
    else kept.push_back(std::move(r));
  }
  rows = std::move(kept);
  return dropped;
}

// ---------------------------------------------------------------------------------------------

void MarketPulseTracker::update(std::vector<GainerRow>& rows, double now) {
  std::lock_guard g(_mu);
  if (_pulse_prev && !_pulse_prev->empty()) {
    std::unordered_map<std::string, const Ref*> ref;
    for (const auto& r : *_pulse_prev) ref.emplace(r.ticker, &r);
    double best_abs = 0.0, best_signed = 0.0, max_dchg = 0.0;
    std::string mover;
    int new_count = 0;
    bool burst = false;
    for (auto& row : rows) {
      if (row.ticker.empty()) continue;
      auto it = ref.find(row.ticker);
      if (it == ref.end()) {
        ++new_count;
        row.pulse_flag = "new";
        continue;
      }
      const Ref& p = *it->second;
      const double px = std::isfinite(row.price) ? row.price : 0.0;
      const double d = p.price > 0 ? (px - p.price) / p.price * 100.0 : 0.0;
      if (std::abs(d) > best_abs) {
        best_abs = std::abs(d);
        best_signed = d;
        mover = row.ticker;
      }
      if (d <= -PULSE_HOT_MIN) row.pulse_flag = "drop";
      else if (d >= PULSE_HOT_MIN) row.pulse_flag = "hot";
      else if (d > PULSE_DPX_MIN) row.pulse_flag = "up";
      else row.pulse_flag = "quiet";
      const double chg = std::isfinite(row.change_pct) ? row.change_pct : 0.0;
      max_dchg = std::max(max_dchg, std::abs(chg - p.change_pct));
      if (p.volume > 0 && static_cast<double>(row.volume) > 1.5 * static_cast<double>(p.volume) &&
          row.volume - p.volume > 500000)
        burst = true;
    }
    const bool alive = best_abs >= PULSE_DPX_MIN || max_dchg >= PULSE_DCHG_MIN || new_count > 0 || burst;
    MarketPulse mp;
    mp.verdict = alive ? "alive" : "quiet";
    mp.mover = mover;
    mp.max_dpx = best_signed;
    mp.new_count = new_count;
    _market_pulse = mp;
  }
  if (!_pulse_prev || now - _pulse_prev_ts >= PULSE_WINDOW_S) {
    std::vector<Ref> snap;
    for (const auto& row : rows)
      if (!row.ticker.empty())
        snap.push_back({row.ticker, std::isfinite(row.price) ? row.price : 0.0,
                        std::isfinite(row.change_pct) ? row.change_pct : 0.0, row.volume});
    _pulse_prev = std::move(snap);
    _pulse_prev_ts = now;
  }
}

std::optional<MarketPulse> MarketPulseTracker::last() const {
  std::lock_guard g(_mu);
  return _market_pulse;
}

}  // namespace zetrona::brokers::ibkr
