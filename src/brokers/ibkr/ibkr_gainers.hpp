// The stock universe without I/O: the two market scans and how their rows are taken, merged and
// cut, the closed-market answer, and the market pulse that compares each gainers list with a
// reference snapshot at least 90 s old. The adapter runs the scans and the enrichment.
#pragma once

#include "brokers/records.hpp"
#include "platform/clock.hpp"

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zetrona::brokers::ibkr {

struct ScanSpec {
  const char* location;
  const char* code;
  std::optional<double> price_above, price_below;
};
inline constexpr const char* SCAN_GAINERS = "TOP_PERC_GAIN";
inline constexpr const char* SCAN_SURGING = "TOP_TRADE_RATE";
// The scans in the order they run: the day's top gainers, then the surging trade rates.
const std::vector<ScanSpec>& gainer_scans();

// Over-the-counter venues (compared upper-cased).
bool is_excluded_exchange(std::string_view exchange);

// One scanner result as read from its contract: symbol, primary exchange else exchange, rank.
struct ScanHit {
  std::string symbol;
  std::string exchange;  // empty when unknown
  int rank = 0;
};
// Appends the hits of one scan in scanner order, skipping those without a symbol, those already
// taken (by this or an earlier scan) and the excluded venues. Answers how many it added.
int take_scan_hits(const std::vector<ScanHit>& hits, const ScanSpec& scan, std::set<std::string>& taken,
                   std::vector<GainerRow>& out);

// Slots kept for surging rows: max(3, limit / 4 rounded half to even).
int surging_reserve(int limit);
// The first limit - slots gainers followed by the first slots surging rows, at most `limit`.
std::vector<GainerRow> merge_gainers(const std::vector<GainerRow>& gainers, const std::vector<GainerRow>& surging,
                                     int limit);
// Outside 04:00-20:00 US Eastern, when an empty scan means a closed market.
bool outside_scanner_hours(const platform::ZonedTime& eastern);
// Long only: drops the surging rows that are not up. Answers the dropped tickers.
std::vector<std::string> drop_falling_surging(std::vector<GainerRow>& rows);

// Market pulse: the verdict on the market after each gainers fetch.
class MarketPulseTracker {
 public:
  static constexpr double PULSE_DPX_MIN = 2.0;    // price move (%) that makes the market alive
  static constexpr double PULSE_DCHG_MIN = 3.0;   // change of a row's day change (points)
  static constexpr double PULSE_WINDOW_S = 90.0;  // minimum age of the reference before it is replaced
  static constexpr double PULSE_HOT_MIN = 10.0;   // move (%) of a "hot" or "drop" row

  // Flags the rows against the reference, stores the pulse, and replaces the reference when there
  // is none or it is at least 90 s old. Rows get no flag while there is no reference.
  void update(std::vector<GainerRow>& rows, double now);
  // The last pulse; nullopt before the second fetch.
  std::optional<MarketPulse> last() const;

 private:
  struct Ref {
    std::string ticker;
    double price = 0.0, change_pct = 0.0;
    long long volume = 0;
  };
  mutable std::mutex _mu;
  std::optional<std::vector<Ref>> _pulse_prev;
  double _pulse_prev_ts = 0.0;
  std::optional<MarketPulse> _market_pulse;
};

}  // namespace zetrona::brokers::ibkr
