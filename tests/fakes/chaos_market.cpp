/*
 * Builds a seeded, artificial day of stock trading and runs a simulated broker and a scripted
 * model on it, so that an engine can be driven through faults while its orders are checked.
 * ChaosMarket works out each ticker's price, volume and regime for the whole day in advance; later
 * lookups only read that path at a given time. ChaosModel fills the engine's seams with random
 * answers, some of them malformed. SimVenue owns the market and the broker ChaosSim: it arms
 * faults, which ChaosSim uses up as calls arrive, and feeds it prints as the clock advances.
 * attach() has to come before the order checks can work, and after_wake() has to be called for
 * timed faults to end.
 */
#include "fakes/chaos_market.hpp"

#include "core/config_manager.hpp"
#include "engine/jorvane.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <utility>

namespace zetrona::testing {

using platform::WallTime;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

std::string hms_of(WallTime t) {
  const auto et = platform::eastern_parts(t);
  char b[16];
  std::snprintf(b, sizeof b, "%02d:%02d:%02d", et.hour, et.minute, et.second);
  return b;
}

// Prices from 1.00 up go to the cent, lower ones to a hundredth of a cent: 5.437 becomes 5.44 and
// 0.98765 becomes 0.9877.
double tick_round(double px) { return px >= 1.0 ? std::round(px * 100.0) / 100.0 : std::round(px * 10000.0) / 10000.0; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// the market

ChaosMarket::ChaosMarket(std::uint64_t seed, WallTime open, WallTime close, int tickers)
    : _open(open), _close(close), _seed(seed) {
  // All the draws below come from this one stream, so a seed gives the same market each time. One
  // draw more or fewer shifts everything generated after it.
  ChaosRng rng(seed);
  static const char* letters = "ABCDEFGHJKLMNPQRSTUVWXYZ";
  for (int i = 0; i < tickers; ++i) {
    Ticker k;
    // The last letter follows the ticker's number, so two symbols differ even when their drawn
    // letters match: ticker 0 ends in A, ticker 1 in B.
    k.sym = std::string("CH") + letters[rng.pick(24)] + letters[rng.pick(24)] + static_cast<char>('A' + i);
    k.prev_close = tick_round(rng.uni(0.8, 9.0));
    k.float_shares = std::round(rng.uni(1.5e6, 40e6));
    k.spread = k.prev_close >= 1.0 ? 0.01 * (1 + rng.pick(3)) : 0.002;
    double px = tick_round(k.prev_close * rng.uni(1.02, 1.6));  // a gainer of the day
    double vol = 0;
    const double base_rate = rng.uni(200, 3000);  // shares a second in a quiet stretch
    WallTime t = open;
    int regime = quiet;
    WallTime regime_end = open;
    double drift = 0;
    // Each turn adds one point to path, cum_volume and regime together. The three must stay the
    // same length, because the lookups use one index for all of them.
    while (t <= close) {
      if (t >= regime_end) {
        const double u = rng.uni();
        // One draw picks the next stretch by cumulative bounds: 30 % quiet, 25 % trend, 22 %
        // burst, 13 % dump, 5 % halt, 5 % gap. A draw of 0.60 is past 0.55 and under 0.77, so it
        // starts a burst.
        regime = u < 0.3 ? quiet : u < 0.55 ? trend : u < 0.77 ? burst : u < 0.9 ? dump : u < 0.95 ? halt : gap;
        const double mins = regime == burst || regime == dump ? rng.uni(1, 6)
                            : regime == halt                  ? rng.uni(5, 10)
                            : regime == gap                   ? 0.1
                                                              : rng.uni(5, 50);
        regime_end = t + std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(mins * 60));
        drift = regime == trend ? rng.uni(-0.001, 0.0015) : regime == burst ? rng.uni(0.001, 0.005)
                : regime == dump ? -rng.uni(0.001, 0.005) : 0.0;
        // A gap jumps once, here. Its 6 seconds then cover two points at a flat price, since the
        // switch below leaves px alone for it.
        if (regime == gap) px *= rng.chance(0.5) ? rng.uni(1.04, 1.15) : rng.uni(0.86, 0.96);
      }
      // A base rate of 1000 shares a second becomes 300 in a quiet stretch and 6000 in a burst or
      // dump, stays 1000 in a trend or gap, and is 0 in a halt, where the price stands still too.
      double rate = base_rate;
      switch (regime) {
        case quiet: px *= 1.0 + rng.uni(-0.0008, 0.0008); rate *= 0.3; break;
        case trend: px *= 1.0 + drift + rng.uni(-0.002, 0.002); break;
        case burst: case dump: px *= 1.0 + drift + rng.uni(-0.003, 0.003); rate *= 6; break;
        case halt: rate = 0; break;
        default: break;
      }
      // Far from the day's range the price leans back toward it.
      if (px > k.prev_close * 2.2 && drift > 0) drift = -drift;
      // A turned drift acts from the next point on and lasts until the stretch ends. With a
      // previous close of 4.00, a rise turns above 8.80 and a fall turns below 3.60.
      if (px < k.prev_close * 0.9 && drift < 0) drift = -drift;
      px = std::clamp(tick_round(px), 0.6, 19.0);
      // Points lie closer together where the price moves fast. The volume and the time below use
      // the same step, so the spacing does not change the shares per second.
      const int step_s = regime == burst || regime == dump ? 2 : 5;
      vol += rate * step_s;
      k.path.push_back({t, px});
      k.cum_volume.push_back(std::round(vol));
      k.regime.push_back(regime);
      t += seconds(step_s);
    }
    _names.push_back(k.sym);
    _t.push_back(std::move(k));
  }
}

// Overwrites parts of the finished paths with steady climbs of 4 to 8 % over 14 to 24 minutes and
// lists them in _runs. Points are changed in place and none is added, so the times and the shared
// index stay valid.
void ChaosMarket::add_runs(std::uint64_t seed, int per_ticker) {
  ChaosRng rng(seed);
  const auto span = std::chrono::duration_cast<platform::Duration>(_close - _open).count();
  for (auto& k : _t) {
    if (k.path.size() < 2) continue;
    const double day_rate = k.cum_volume.back() / std::max(1.0, std::chrono::duration<double>(_close - _open).count());
    WallTime not_before = _open;
    for (int r = 0; r < per_ticker; ++r) {
      // Spread over the day, one after another, each within its own share of it.
      const double lo = static_cast<double>(r) / per_ticker, hi = static_cast<double>(r + 1) / per_ticker;
      // With three runs a ticker, the second one's share of the day is 0.333 to 0.667 and its
      // start falls between 0.353 and 0.587. The wider margin at the end leaves room for the
      // climb.
      WallTime t0 = _open + platform::Duration(static_cast<long long>(span * rng.uni(lo + 0.02, hi - 0.08)));
      const double minutes = rng.uni(14, 24), gain = rng.uni(0.04, 0.08);
      // A start too close to the previous run is dropped, not moved, so a ticker can get fewer
      // than per_ticker runs.
      if (t0 < not_before) continue;
      const auto run_len = std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(minutes * 60));
      const size_t i0 = index(k, t0);
      const double p0 = k.path[i0].price;
      const double rate = std::max(day_rate, 300.0) * 1.5;  // shares a second, steady
      double vol = k.cum_volume[i0];
      double orig_px = p0, orig_vol = vol;  // the path's own, at the run's last point
      size_t i = i0 + 1;
      for (; i < k.path.size() && k.path[i].at <= t0 + run_len; ++i) {
        orig_px = k.path[i].price;
        orig_vol = k.cum_volume[i];
        const double frac = std::chrono::duration<double>(k.path[i].at - t0) / run_len;
        // The climb is linear in elapsed time, with a wobble of at most 0.04 %: from 5.00 with a
        // gain of 6 %, the halfway price is about 5.15.
        k.path[i].price = std::clamp(tick_round(p0 * (1.0 + gain * frac) * (1.0 + rng.uni(-0.0004, 0.0004))), 0.6, 19.0);
        vol += rate * std::chrono::duration<double>(k.path[i].at - k.path[i - 1].at).count();
        k.cum_volume[i] = std::round(vol);
        // Points that were in a halt or a dump become trend as well, so prints and quotes treat
        // the whole run as ordinary trading.
        k.regime[i] = trend;
      }
      // A run that reaches the last point has no tail to carry on, and it is not added to _runs.
      if (i >= k.path.size()) break;
      // The path goes on from the run's last price and volume.
      const double ratio = k.path[i - 1].price / std::max(0.01, orig_px);
      // The ratio keeps later moves in proportion: if the path stood at 4.00 where the run ended
      // at 4.40, it is 1.1 and a later 5.00 becomes 5.50. The shift is added to all later totals,
      // so the cumulative volume never falls after the run.
      const double shift = k.cum_volume[i - 1] - orig_vol;
      for (size_t j = i; j < k.path.size(); ++j) {
        k.path[j].price = std::clamp(tick_round(k.path[j].price * ratio), 0.6, 19.0);
        k.cum_volume[j] += shift;
      }
      _runs.push_back({k.sym, t0});
      not_before = t0 + run_len + std::chrono::minutes(5);
    }
  }
  std::stable_sort(_runs.begin(), _runs.end(), [](const Run& a, const Run& b) { return a.at < b.at; });
}

bool ChaosMarket::has(const std::string& sym) const {
  return std::find(_names.begin(), _names.end(), sym) != _names.end();
}

// An unknown symbol gets the first ticker, not an error, so price_at, volume_at, regime_at and
// bars ask has() first.
const ChaosMarket::Ticker& ChaosMarket::ticker(const std::string& sym) const {
  for (const auto& k : _t)
    if (k.sym == sym) return k;
  return _t.front();
}

double ChaosMarket::float_of(const std::string& sym) const { return ticker(sym).float_shares; }

// Finds the last point at or before t by stepping back from the first one after it. With points at
// 0, 5 and 7 seconds, t = 6 gives index 1. A time before the first point gives 0 and a time past
// the end gives the last point. Callers read the path at the result, so it must not be empty.
size_t ChaosMarket::index(const Ticker& k, WallTime t) const {
  auto after = std::upper_bound(k.path.begin(), k.path.end(), t,
                                [](WallTime a, const SimBroker::PricePoint& p) { return a < p.at; });
  return after == k.path.begin() ? 0 : static_cast<size_t>(after - k.path.begin()) - 1;
}

double ChaosMarket::price_at(const std::string& sym, WallTime t) const {
  if (!has(sym)) return 0;
  const auto& k = ticker(sym);
  return k.path[index(k, t)].price;
}

double ChaosMarket::volume_at(const std::string& sym, WallTime t) const {
  if (!has(sym)) return 0;
  const auto& k = ticker(sym);
  return k.cum_volume[index(k, t)];
}

int ChaosMarket::regime_at(const std::string& sym, WallTime t) const {
  if (!has(sym)) return quiet;
  const auto& k = ticker(sym);
  return k.regime[index(k, t)];
}

// Folds the path up to t into bars of size seconds counted from the open. The last bar is the one
// still forming at t, so its range and volume can grow between calls.
std::vector<brokers::BrokerBar> ChaosMarket::bars(const std::string& sym, int size, WallTime t) const {
  std::vector<brokers::BrokerBar> out;
  if (!has(sym)) return out;
  const auto& k = ticker(sym);
  const double open_s = platform::to_epoch(_open);
  const size_t last = index(k, t);
  double prev_vol = 0;
  std::vector<long long> starts;
  for (size_t i = 0; i <= last && i < k.path.size(); ++i) {
    const double at = platform::to_epoch(k.path[i].at);
    // Rounds the distance from the open down to a whole bar: with 60-second bars, a point 125
    // seconds in belongs to the bar starting at open + 120.
    const long long start = static_cast<long long>(std::floor((at - open_s) / size) * size + open_s);
    const double px = k.path[i].price;
    if (out.empty() || starts.back() != start) {
      starts.push_back(start);
      brokers::BrokerBar b;
      b.date = start;
      b.open = b.high = b.low = b.close = px;
      b.volume = 0;
      out.push_back(b);
    }
    auto& b = out.back();
    b.high = std::max(b.high, px);
    b.low = std::min(b.low, px);
    b.close = px;
    // cum_volume is a running total, so a bar gets the increase since the previous point. prev_vol
    // carries over from bar to bar, which puts each increase in exactly one of them.
    b.volume += static_cast<long long>(k.cum_volume[i] - prev_vol);
    prev_vol = k.cum_volume[i];
  }
  // The cut to the newest 400 bars comes after the fold. Starting the fold later instead would put
  // the whole earlier volume of the day into the first bar.
  if (out.size() > 400) out.erase(out.begin(), out.end() - 400);
  return out;
}

std::vector<std::pair<std::string, brokers::TapeTrade>> ChaosMarket::prints(WallTime from, WallTime to) const {
  std::vector<std::pair<std::string, brokers::TapeTrade>> out;
  // A print every 250 ms in a burst or a dump, every 3 s otherwise, none in a halt; the side
  // follows the move, the seq the time. In time order, the tickers in their order at one instant.
  const auto step = milliseconds(250);
  std::vector<size_t> at(_t.size(), 0);  // each ticker's path point at or before t
  // Starts at the first 250 ms step after from: 1.1 s past the open gives 4 + 1 steps, so 1.25 s.
  // from itself is left out and to is included, so adjoining windows neither repeat nor skip a
  // print.
  for (WallTime t = _open + ((from - _open) / step + 1) * step; t <= to && t <= _close; t += step) {
    for (size_t ki = 0; ki < _t.size(); ++ki) {
      const auto& k = _t[ki];
      // t only grows: each ticker's point moves on from where it was.
      size_t& i = at[ki];
      // The search is needed only until the ticker has left its first point. From then on,
      // stepping forward from the last position is enough.
      if (i == 0) i = index(k, t);
      while (i + 1 < k.path.size() && k.path[i + 1].at <= t) ++i;
      const int r = k.regime[i];
      const long long n = (t - _open) / step;
      if (r == halt) continue;
      // n counts 250 ms steps from the open. Outside a burst or a dump only the even ones print,
      // which makes one print every 500 ms.
      if (r != burst && r != dump && n % 2 != 0) continue;
      // Each print has its own generator, made from the market's seed, the step and the symbol.
      // Its draws depend on nothing drawn earlier, so the same instant gives the same print
      // however the windows are cut.
      ChaosRng rr(_seed ^ static_cast<std::uint64_t>(n * 1315423911ull) ^ std::hash<std::string>{}(k.sym));
      brokers::TapeTrade p;
      const bool buy = r == burst ? rr.chance(0.8) : r == dump ? rr.chance(0.2) : r == trend ? rr.chance(0.58) : rr.chance(0.5);
      // A buy trades half a spread above the path and a sell half a spread below it: at 5.00 with
      // a spread of 0.02, that is 5.01 or 4.99.
      p.price = tick_round(k.path[i].price + (buy ? 1 : -1) * k.spread / 2);
      p.qty = 100.0 * (1 + rr.pick(5));
      p.side = buy ? brokers::Side::buy : brokers::Side::sell;
      p.seq = n;
      p.ts = platform::to_epoch(t);
      out.emplace_back(k.sym, p);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// the model

std::string ChaosModel::scan_answer(WallTime now) {
  std::lock_guard g(_mu);
  // One draw chooses the kind of answer: 25 % no candidate, 5 % an error, 4 % prose with JSON cut
  // short, 3 % a candidate with text for its entry and a null stop. The other 63 % carry a plan
  // priced around the market at now.
  const double u = _rng.uni();
  if (u < 0.25) return R"({"status":"no_candidate","message":"Aucun candidat"})";
  if (u < 0.30) return R"({"status":"error","message":"Erreur API 529 overloaded"})";
  if (u < 0.34) return "Voici mon analyse du marché {\"status\": \"ok\", \"candidate\": {\"ticker\": ";
  if (u < 0.37) return R"({"status":"ok","candidate":{"ticker":"ZQXW","entry":"abc","stop":null}})";
  const auto& names = _m.tickers();
  const std::string t = names[_rng.pick(names.size())];
  const double px = _m.price_at(t, now);
  double entry = platform::round_to(px * _rng.uni(0.99, 1.01), 2);
  double stop = platform::round_to(entry * (1 - _rng.uni(0.02, 0.08)), 2);
  double target = platform::round_to(entry * (1 + _rng.uni(0.05, 0.2)), 2);
  // The same draw spoils some of the plans. 3 % of all answers get stop and target swapped, so an
  // entry of 5.00 may carry a stop of 5.50 and a target of 4.75; another 2 % get a negative entry,
  // and 58 % stay as built.
  if (u < 0.40) std::swap(stop, target);  // a plan upside down
  if (u >= 0.40 && u < 0.42) entry = -entry;
  Json cand{{"ticker", t},
            {"entry", entry},
            {"stop", stop},
            {"target", target},
            {"score", 3 + _rng.pick(6)},
            {"relvol", platform::round_to(_rng.uni(3, 60), 1)},
            {"price", px},
            {"high_of_day", platform::round_to(px * 1.02, 2)},
            {"psy_support", platform::round_to(entry * 0.98, 2)},
            {"catalyst", _rng.chance(0.5) ? "FDA" : ""},
            {"direction", "long"}};
  if (_rng.chance(0.35)) {
    cand["pending_approval"] = true;
    cand["approval_rationale"] = "pump sans catalyseur confirmé";
  }
  return platform::dump_compact(Json{{"status", "ok"}, {"candidate", cand}, {"ranked", Json::array({cand})}});
}

Json ChaosModel::tape_answer(const std::string& mode) {
  std::lock_guard g(_mu);
  const double u = _rng.uni();
  if (u < 0.05) return Json::object();
  if (mode == "hold") {
    // Draws under 0.05 have already returned, so EXIT has probability _hold_exit as long as that
    // is at most 0.95. At 0.10, a draw above 0.90 exits.
    const bool exit = u > 1.0 - _hold_exit;
    return Json{{"action", exit ? "EXIT" : "HOLD"}, {"exit", exit}, {"confidence", _rng.chance(0.5) ? "HIGH" : "MEDIUM"},
                {"metrics", {{"cvd_pct", platform::round_to(_rng.uni(-40, 40), 1)}}}};
  }
  // Draws from 0.05 to 0.30 give WAIT and higher ones BUY, which is 25 % and 70 % of the calls
  // outside hold mode.
  const bool go = u > 0.3;
  return Json{{"go", go},
              {"verdict", go ? "BUY" : "WAIT"},
              {"confidence", go ? (_rng.chance(0.7) ? "HIGH" : "MEDIUM") : "LOW"},
              {"ts_trades", 20 + _rng.pick(200)},
              {"metrics", {{"cvd_pct", platform::round_to(_rng.uni(-30, 50), 1)}, {"aggressor_ratio", 60}}}};
}

// Keeps a count and not a flag: closes of one symbol can overlap, and the first to finish must not
// hide the other. The upper-case key makes the symbol's case irrelevant.
void ChaosCloses::begin(const std::string& sym) {
  std::lock_guard g(_mu);
  ++_out[platform::to_upper_ascii(sym)];
}

// Lowers the count and stamps the time under one lock, so running() cannot see a finished close
// without its answer time.
void ChaosCloses::end(const std::string& sym, platform::WallTime at) {
  std::lock_guard g(_mu);
  const std::string k = platform::to_upper_ascii(sym);
  --_out[k];
  _answered[k] = at;
}

// True while a close is out and until kPause after the latest answer, that instant included. A
// symbol that was never closed is in neither map and gives false.
bool ChaosCloses::running(const std::string& sym, platform::WallTime now) const {
  std::lock_guard g(_mu);
  const std::string k = platform::to_upper_ascii(sym);
  if (auto it = _out.find(k); it != _out.end() && it->second > 0) return true;
  auto it = _answered.find(k);
  return it != _answered.end() && now - it->second <= kPause;
}

// The scan and tape functions keep a pointer to this model, so it must outlive their use by the
// engine. The other two capture nothing and give the same answer each time.
void ChaosModel::bind(engine::EngineSeams& s) {
  s.run_jorvane_scan = [this](const engine::ScanRequest& r) {
    (void)r;
    return scan_answer(_m.clock_now());
  };
  s.run_tape_confirm = [this](const Json& cand, engine::EngineSeams::Broker, int duration, const std::string&,
                              const std::string&, const std::string& mode) {
    platform::Duration slow{0};
    // The slow reading is spent once, by the first hold reading of its symbol with the price at
    // 99.9 % of the target or more: for a target of 5.00, from 4.995 on. The lock ends with this
    // block, because tape_answer takes _mu itself and the sleep must not keep other answers
    // waiting.
    if (mode == "hold") {
      std::lock_guard g(_mu);
      const std::string sym = platform::str_or(cand, "ticker", "");
      if (_slow && _slow->sym == sym && _m.has(sym) && _m.price_now(sym) >= _slow->target * 0.999) {
        slow = _slow->d;
        _slow.reset();
        _slow_started.push_back(_m.clock_now());
      }
    }
    // The reading watches the tape for its window before the model answers.
    if (auto* c = _m.clock()) c->sleep_for(seconds(std::clamp(duration, 0, 30)) + slow);
    return tape_answer(mode);
  };
  s.call_claude = [](const std::string&, const std::string&, const core::ClaudeCallOptions&) {
    return std::pair<std::string, core::TokenStats>{"{}", core::TokenStats{}};
  };
  s.run_runner_picker_scan = [](engine::EngineSeams::Broker, const std::string&, double, const std::string&) {
    return std::string(R"({"status":"no_candidate","message":"Aucun runner"})");
  };
}

// ---------------------------------------------------------------------------------------------
// the in-process venue

namespace {

// The in-process broker on the generated market: quotes carry the day's volume (and a halt's
// frozen book), bars and gainers follow the path, a call can hang on the clock, and every order
// is checked against the engine's state at the moment it is sent.
class ChaosSim : public SimBroker {
 public:
  ChaosSim(platform::Clock& clock, const ChaosMarket& m) : SimBroker(clock, "IBKR"), _clk(clock), _m(m) {}

  // Null until attach(). Until then the order checks find nothing to compare with and no call
  // counts as in trade. It is atomic because calls read it without mu.
  std::atomic<engine::JorvaneManager*> jv{nullptr};
  ChaosCloses closes;
  std::mutex mu;
  // Waits by call name, each used up by the first call of that name. There is one per name, so
  // arming again replaces the earlier wait.
  std::map<std::string, platform::Duration> hangs;  // under mu
  std::map<std::string, platform::Duration> trade_hangs;  // under mu: in-trade hangs still to come
  std::vector<std::pair<std::string, WallTime>> trade_hangs_started;  // under mu
  // A hang that waits for its moment: it ignores calls before from, lets skip further in-trade
  // calls through, then delays the next one by d.
  struct Aimed {
    platform::Duration d;
    WallTime from;
    int skip = 0;
  };
  std::map<std::string, Aimed> aimed_hangs;  // under mu: aimed in-trade hangs still to come
  std::optional<ChaosRng> rest_rng;          // under mu: resting tranches (in-trade days)
  double rest_chance = 0;                    // under mu
  bool whole_partial = false;                // under mu: the next partial of a trade closes all
  std::vector<std::string> venue_notes;      // under mu
  std::map<std::string, bool> holds;  // under mu: holds still waiting for their call (true: in trade)
  std::thread::id driver;             // under mu
  std::vector<std::string> broken;                  // under mu
  size_t reported = 0;                              // under mu
  int brackets = 0;                                 // under mu

  Json get_quote(const std::string& t) override {
    door("get_quote");
    Json q = SimBroker::get_quote(t);
    // An empty answer, or one for a ticker the market does not know, passes unchanged. Adding a
    // volume to an empty one would make it look like a quote.
    if (!q.is_object() || q.empty() || !_m.has(t)) return q;
    const auto now = _clk.now();
    q["volume"] = _m.volume_at(t, now);
    if (_m.regime_at(t, now) == ChaosMarket::halt) q["bid"] = q["ask"] = q["last"];
    return q;
  }
  Json get_top_gainers(int limit) override {
    SimBroker::get_top_gainers(limit);
    Json out = Json::array();
    const auto now = _clk.now();
    for (const auto& t : _m.tickers()) {
      const auto& k = _m.ticker(t);
      const double px = _m.price_at(t, now);
      out.push_back({{"ticker", t}, {"price", px}, {"change_pct", platform::round_to((px / k.prev_close - 1) * 100, 2)},
                     {"volume", _m.volume_at(t, now)}, {"relvol", 12.0}});
    }
    // The sort has to come before the cut to limit, or the tickers kept would be the first created
    // and not the largest gainers.
    std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
      return a["change_pct"].get<double>() > b["change_pct"].get<double>();
    });
    if (static_cast<int>(out.size()) > limit) out.erase(out.begin() + limit, out.end());
    return out;
  }
  std::vector<brokers::BrokerBar> get_bars(const std::string& t, const std::string& size,
                                           const std::string& d) override {
    SimBroker::get_bars(t, size, d);
    if (!connected()) return {};
    // The first characters of the size choose the bar length in seconds: 5 gives 300, 15 gives
    // 900, 1 d gives 86400 and the rest 60. Matching 1 d in full keeps 1 min from being read as a
    // day.
    const int s = size.rfind("5", 0) == 0 ? 300 : size.rfind("15", 0) == 0 ? 900 : size.rfind("1 d", 0) == 0 ? 86400 : 60;
    return _m.bars(t, s, _clk.now());
  }
  Json get_volume_profile(const std::string& t) override {
    if (!connected() || !_m.has(t)) return Json::object();
    const auto& k = _m.ticker(t);
    const double px = _m.price_at(t, _clk.now());
    return Json{{"cum_volume", _m.volume_at(t, _clk.now())}, {"avg_vol_30d", 150000}, {"relvol", 15.0},
                {"relvol_intraday", 8.0}, {"change_pct", platform::round_to((px / k.prev_close - 1) * 100, 2)},
                {"prev_close", k.prev_close}};
  }
  // The overrides above answer these two from the generated market, so they are offered whatever
  // the base broker says.
  bool offers(brokers::Feature f) const override {
    if (f == brokers::Feature::get_volume_profile || f == brokers::Feature::get_bars) return true;
    return SimBroker::offers(f);
  }

  Json place_bracket_order(const std::string& t, double qty, double entry, double stop, double target) override {
    check_entry(t, qty, entry, stop);
    return SimBroker::place_bracket_order(t, qty, entry, stop, target);
  }
  Json place_limit_order(const std::string& t, double qty, double price, bool outside_rth) override {
    // Judged when the engine sends it: a call that then hangs on the link may reach the book
    // after the trade's close (the engine sells such a tranche back at once).
    if (qty > 0) check_in_trade(t, "a tranche buy of " + platform::format_number(qty));
    door("place_limit_order");
    if (qty > 0 && trading()) {
      std::lock_guard g(mu);
      if (rest_rng && rest_rng->chance(rest_chance)) {
        const double after = rest_rng->uni(0.5, 4.5);
        SimBroker::rest_next_limit(t, std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(after)));
        venue_notes.push_back("venue: the tranche buy of " + platform::format_number(qty) + " " + t + " @ " +
                              platform::format_number(price) + " rests in the queue, fills at its limit in " +
                              platform::format_number(platform::round_to(after, 2)) + " s");
      }
    }
    return SimBroker::place_limit_order(t, qty, price, outside_rth);
  }
  Json set_stop_order(const std::string& t, double qty, double px) override {
    check_in_trade(t, "a stop of " + platform::format_number(qty));
    door("set_stop_order");
    return SimBroker::set_stop_order(t, qty, px);
  }
  Json partial_close(const std::string& t, double qty, const std::string& dir) override {
    door("partial_close");
    bool whole = false;
    if (trading()) {
      std::lock_guard g(mu);
      // The flag is taken and cleared in one step under mu, so a single partial close sells
      // everything and the next one is partial again.
      whole = std::exchange(whole_partial, false);
      if (whole) venue_notes.push_back("venue: the partial close of " + platform::format_number(qty) + " " + t +
                                       " sells the whole position");
    }
    if (whole) {
      // Selling everything is a full close, so it is counted in closes just as close_position
      // does, and closing() reports it.
      ChaosCloses::Scope out(closes, t, _clk);
      return SimBroker::close_position(t, dir, false);
    }
    return SimBroker::partial_close(t, qty, dir);
  }
  Json close_position(const std::string& t, const std::string& dir, bool em) override {
    // Opened before the door, so a close that is held or hanging there already counts as running.
    ChaosCloses::Scope out(closes, t, _clk);
    door("close_position");
    return SimBroker::close_position(t, dir, em);
  }
  Json get_pnl(const std::string& t) override {
    door("get_pnl");
    return SimBroker::get_pnl(t);
  }
  std::optional<double> working_stop_qty(const std::string& t, const std::string& dir) override {
    door("working_stop_qty");
    return SimBroker::working_stop_qty(t, dir);
  }
  Json get_fills(const std::string& t, const Json& since) override {
    door("get_fills");
    return SimBroker::get_fills(t, since);
  }

 private:
  // The door of each call: a hold waiting for it closes the broker's gate before the call reaches
  // it (the call then waits there until released); a hang makes it wait on the clock.
  bool trading() const {
    auto* e = jv.load();
    return e && e->_position.get().is_object();
  }
  void door(const char* op) {
    // Comes before the driver test, so a plain hang can delay the driver thread too. Holds and
    // in-trade hangs leave that thread alone.
    hang(op);
    // Read once and outside mu: the tests below all use the same answer, and mu is not held while
    // the engine's state is read.
    const bool trading = this->trading();
    platform::Duration d{0};
    {
      std::lock_guard g(mu);
      if (std::this_thread::get_id() == driver) return;
      // A hold meant for in-trade calls stays armed while no trade is open. Removing it and
      // blocking the base call both happen under mu, so release_call() cannot slip in between and
      // leave the call blocked.
      if (auto it = holds.find(op); it != holds.end() && (trading || !it->second)) {
        holds.erase(it);
        SimBroker::block_call(op, 1);
      }
      if (auto it = trade_hangs.find(op); it != trade_hangs.end() && trading) {
        d = it->second;
        trade_hangs.erase(it);
        trade_hangs_started.emplace_back(op, _clk.now());
      }
      // Passed over, with its skip count unchanged, when the hang above has already set d. With
      // skip at 2, the first two matching calls go through and the third waits. The aim: prefix
      // tells it apart from a plain in-trade hang in hangs_started().
      if (auto it = aimed_hangs.find(op); d == platform::Duration(0) && it != aimed_hangs.end() && trading &&
                                          _clk.now() >= it->second.from) {
        if (it->second.skip > 0) {
          --it->second.skip;
        } else {
          d = it->second.d;
          aimed_hangs.erase(it);
          trade_hangs_started.emplace_back(std::string("aim:") + op, _clk.now());
        }
      }
    }
    // Sleeps only after mu is released; otherwise every call at the door and every setter of the
    // venue would wait with it.
    if (d > platform::Duration(0)) _clk.sleep_for(d);
  }
  // A hung call: the link answers only after `d` on the clock (the other threads go on).
  void hang(const char* op) {
    platform::Duration d{0};
    {
      std::lock_guard g(mu);
      auto it = hangs.find(op);
      if (it == hangs.end()) return;
      d = it->second;
      hangs.erase(it);
    }
    _clk.sleep_for(d);
  }
  // Takes mu itself, so callers must not hold it. That is why check_entry closes its locked block
  // before its first test.
  void flag(const std::string& what) {
    std::lock_guard g(mu);
    broken.push_back(what);
  }
  // An in-trade order is for the position the engine holds now, never for one it finalised.
  void check_in_trade(const std::string& t, const std::string& what) {
    auto* e = jv.load();
    if (!e) return;
    // One reading serves both the test and the message, so the text cannot name another position
    // than the one that failed.
    const Json pos = e->_position.get();
    if (platform::str_or(pos, "ticker", "") != t)
      flag(what + " sent for " + t + " while the engine holds " +
           (pos.is_object() ? platform::str_or(pos, "ticker", "?") : std::string("no position")));
  }
  // An entry within the capital cap and the risk budget (the trader's typed quantity is held to the
  // capital cap only), and none once the day's loss limit is reached.
  void check_entry(const std::string& t, double qty, double entry, double order_stop) {
    {
      std::lock_guard g(mu);
      // Counted before the checks, even with no engine attached; entries() returns this number.
      ++brackets;
    }
    auto* e = jv.load();
    if (!e) return;
    const Json cand = e->_candidate.get();
    const Json prof = core::load_config().value("trader_profile_intraday", Json::object());
    const double capital = platform::num_or(prof, "capital", 0.0);
    const double risk = platform::num_or(prof, "risk", 0.0);
    // Allows 97 % of the capital plus one share for rounding. With 10000 of capital and an entry
    // at 5.00 the bound is 9705, so 1941 shares pass and 1942 are flagged. A capital of 0 turns
    // the test off.
    if (capital > 0 && qty * entry > capital * 0.97 + entry + 1e-6)
      flag("entry of " + platform::format_number(qty) + " " + t + " @ " + platform::format_number(entry) +
           " above the capital cap of " + platform::format_number(capital));
    const bool typed = platform::get_number(cand, "_qty_override").has_value();
    // Risk is measured to the candidate's stop, with the order's own stop as the fallback. A stop
    // at or above the entry makes rps 0, and the risk test is then skipped.
    const double plan_stop = platform::num_or(cand, "stop", order_stop);
    const double rps = entry - std::min(plan_stop, entry);
    // risk is a percentage of capital, again with one share to spare. With 10000 at 1 % and 0.20
    // at risk per share, the bound is 100.20: 501 shares pass and 502 are flagged.
    if (!typed && risk > 0 && capital > 0 && rps > 0 && qty * rps > capital * risk / 100.0 + rps + 1e-6)
      flag("entry of " + platform::format_number(qty) + " " + t + " risks " + platform::format_number(qty * rps) +
           " over a budget of " + platform::format_number(capital * risk / 100.0));
    const auto c = e->_limits.counters();
    const double limit = e->_daily_loss_limit.load();
    // Only a negative limit counts as set. Reaching it exactly is enough: with a limit of -200, an
    // entry at a realized -200 is flagged.
    if (c.known && limit < 0 && c.session_realized <= limit)
      flag("entry of " + t + " with the day at " + platform::format_number(c.session_realized) +
           " past its loss limit " + platform::format_number(limit));
    if (!typed && e->_qty_override.load() != 0)
      flag("entry of " + t + " with a typed quantity " + std::to_string(e->_qty_override.load()) +
           " its candidate does not carry");
  }

  platform::Clock& _clk;
  const ChaosMarket& _m;
};

class SimVenue : public ChaosVenue {
 public:
  SimVenue(platform::FakeClock& clock, std::uint64_t seed, WallTime open, WallTime close, int tickers,
           std::uint64_t runs_seed)
      : _clock(clock), _market(seed, open, close, tickers), _b(clock, _market), _fed(open) {
    // The runs are written before the paths go to the broker below, so that both work from the
    // same prices.
    if (runs_seed != 0) _market.add_runs(runs_seed, 3);
    _market.set_clock(&clock);
    _b.set_tier("TIER_1");
    for (const auto& t : _market.tickers()) {
      const auto& k = _market.ticker(t);
      _b.set_spread(t, k.spread);
      _b.set_price_path(t, k.path);
    }
    // Hands the broker the prints after _fed and up to the requested time, then moves _fed. A
    // request that does not go past _fed is ignored, so no print is scheduled twice. The function
    // captures this, so the venue must not move in memory.
    _market.set_feeder([this](WallTime to) {
      if (to <= _fed) return;
      for (auto& [sym, p] : _market.prints(_fed, to)) _b.schedule_print(sym, platform::from_epoch(p.ts), p);
      _fed = to;
    });
  }
  brokers::BrokerAdapter* adapter() override { return &_b; }
  ChaosMarket& market() override { return _market; }
  void attach(engine::JorvaneManager* jv) override { _b.jv = jv; }
  // Ends the timed faults whose time has come. Nothing ends them in between, so a fault lasts
  // until the first call at or after its end, unless heal() comes first.
  void after_wake() override {
    const auto now = _clock.now();
    if (_link_back && now >= *_link_back) {
      _b.set_connected(true);
      _link_back.reset();
    }
    for (auto it = _pnl_back.begin(); it != _pnl_back.end();) {
      if (now >= it->second) {
        _b.set_pnl_mode(it->first, SimBroker::PnlMode::normal);
        it = _pnl_back.erase(it);
      } else {
        ++it;
      }
    }
    if (_lag_back && now >= *_lag_back) {
      _b.set_position_lag(platform::Duration(0));
      _lag_back.reset();
    }
  }
  // Ends the timed faults at once and drops the hangs not yet used. A call already sleeping on the
  // clock sleeps on, and holds stay until release_call().
  void heal() override {
    _b.set_connected(true);
    _link_back.reset();
    for (auto& [t, at] : _pnl_back) _b.set_pnl_mode(t, SimBroker::PnlMode::normal);
    _pnl_back.clear();
    _b.set_position_lag(platform::Duration(0));
    std::lock_guard g(_b.mu);
    _b.hangs.clear();
    _b.trade_hangs.clear();
    _b.aimed_hangs.clear();
  }
  void timeout_next_placement() override { _b.timeout_next_placement(); }
  void reject_next_placement() override { _b.reject_next_placement("Ordre rejeté — marge insuffisante", 201, true); }
  void reject_working_at(const std::string& sym, WallTime at) override { _b.reject_working_at(sym, at); }
  void cap_next_limit_fill(const std::string& sym, double qty) override { _b.cap_next_limit_fill(sym, qty); }
  void drop_link(platform::Duration d) override {
    _b.set_connected(false);
    _link_back = _clock.now() + d;
  }
  void hang_next(const std::string& op, platform::Duration d) override {
    std::lock_guard g(_b.mu);
    _b.hangs[op] = d;
  }
  void fail_next_close(std::optional<double> remaining) override { _b.fail_next_close(remaining); }
  void throw_next_close() override { _b.throw_next_close(); }
  void pnl_unreadable(const std::string& sym, platform::Duration d) override {
    _b.set_pnl_mode(sym, SimBroker::PnlMode::unreadable);
    _pnl_back[sym] = _clock.now() + d;
  }
  void position_lag(platform::Duration d) override {
    _b.set_position_lag(d);
    // d is the size of the lag and not its duration: after_wake() removes it once ten minutes have
    // passed on the clock.
    _lag_back = _clock.now() + std::chrono::minutes(10);
  }
  void block_call(const std::string& op) override {
    std::lock_guard g(_b.mu);
    // The value says when the hold applies: false for the next call at any time, true only for one
    // made in trade. Each name has one hold, so the later arming wins.
    _b.holds[op] = false;
  }
  void block_call_in_trade(const std::string& op) override {
    std::lock_guard g(_b.mu);
    _b.holds[op] = true;
  }
  void release_call(const std::string& op) override {
    std::lock_guard g(_b.mu);
    // Covers both states of a hold: one not reached yet is disarmed, and a call already waiting in
    // the broker is released.
    _b.holds.erase(op);
    _b.release_call(op);
  }
  void hang_in_trade(const std::string& op, platform::Duration d) override {
    std::lock_guard g(_b.mu);
    _b.trade_hangs[op] = d;
  }
  void hang_in_trade_from(const std::string& op, platform::Duration d, WallTime from, int skip) override {
    std::lock_guard g(_b.mu);
    _b.aimed_hangs[op] = {d, from, skip};
  }
  void rest_tranches(std::uint64_t seed, double chance) override {
    std::lock_guard g(_b.mu);
    _b.rest_rng.emplace(seed);
    _b.rest_chance = chance;
  }
  void whole_next_partial() override {
    std::lock_guard g(_b.mu);
    _b.whole_partial = true;
  }
  void clear_aimed() override {
    std::lock_guard g(_b.mu);
    _b.aimed_hangs.clear();
    _b.whole_partial = false;
  }
  std::vector<std::string> notes() override {
    std::lock_guard g(_b.mu);
    return std::exchange(_b.venue_notes, {});
  }
  std::vector<std::pair<std::string, WallTime>> hangs_started() override {
    std::lock_guard g(_b.mu);
    return std::exchange(_b.trade_hangs_started, {});
  }
  void set_driver(std::thread::id id) override {
    std::lock_guard g(_b.mu);
    _b.driver = id;
  }
  int blocked(const std::string& op) const override { return _b.blocked(op); }

  bool closing(const std::string& sym) override { return _b.closes.running(sym, _clock.now()); }
  // Replays a single record of the symbol's orders and fills, so that cash, position and stops
  // agree with one another.
  ChaosBook book(const std::string& sym) override {
    ChaosBook out;
    const auto rec = _b.record(sym);  // one instant
    // Only an order with legs counts as an entry, which separates a bracket's parent from a plain
    // tranche buy.
    std::set<long long> parents_with_legs;
    for (const auto& o : rec.orders)
      if (o.parent_id != 0) parents_with_legs.insert(o.parent_id);
    std::set<long long> in_position;
    double held = 0;
    for (const auto& f : rec.fills) {
      held += f.buy ? f.qty : -f.qty;
      // Buys take cash out, sells bring it in, and both pay commission: 100 bought at 5.00 and
      // sold at 5.20, with 1.00 of commission each way, leave -501 + 519 = 18.
      out.cash += (f.buy ? -1 : 1) * f.qty * f.price - f.commission;
      ++out.fills;
      // The set holds order ids, so an entry filled in several parts counts once. The next test
      // empties it when the position is back at zero, with a tolerance for rounding, so only the
      // current position's entries remain. This needs the fills in the order they happened.
      if (f.buy && parents_with_legs.count(f.order_id)) in_position.insert(f.order_id);
      if (std::fabs(held) < 1e-9) in_position.clear();
    }
    out.entries_in_position = static_cast<int>(in_position.size());
    out.position = held;
    // Legs of a parent not filled yet are held by the venue: they cover nothing.
    for (const auto& o : rec.orders)
      if (o.kind == SimBroker::Kind::stop && !o.buy && o.status == SimBroker::Status::working) out.sell_stops += o.qty;
    return out;
  }
  std::vector<std::string> violations() override {
    std::lock_guard g(_b.mu);
    // Returns only the breaches added since the last call. broken keeps the full list, and
    // reported marks how much of it has been handed out.
    std::vector<std::string> out(_b.broken.begin() + static_cast<std::ptrdiff_t>(_b.reported), _b.broken.end());
    _b.reported = _b.broken.size();
    return out;
  }
  int entries() const override {
    // mu is not mutable, so locking it in a const method needs the cast. brackets itself is only
    // read.
    std::lock_guard g(const_cast<ChaosSim&>(_b).mu);
    return _b.brackets;
  }
  std::string book_text() override {
    std::ostringstream o;
    for (const auto& t : _market.tickers()) {
      o << "    " << t << ": position " << platform::format_number(_b.position(t)) << "\n";
      for (const auto& ord : _b.orders(t)) {
        // Both tables are indexed by enum value, so their order must match SimBroker's Kind and
        // Status.
        static const char* kinds[] = {"limit", "stop", "market"};
        static const char* states[] = {"held", "working", "filled", "cancelled"};
        o << "      #" << ord.id << (ord.parent_id ? " leg of #" + std::to_string(ord.parent_id) : std::string())
          << " " << kinds[static_cast<int>(ord.kind)] << " " << (ord.buy ? "buy " : "sell ")
          << platform::format_number(ord.qty) << " @ " << platform::format_number(ord.price) << " "
          << states[static_cast<int>(ord.status)];
        if (ord.status == SimBroker::Status::filled) o << " at " << platform::format_number(ord.fill_price);
        o << "\n";
      }
      for (const auto& f : _b.fills(t))
        o << "      fill of #" << f.order_id << " " << (f.buy ? "buy " : "sell ") << platform::format_number(f.qty)
          << " @ " << platform::format_number(platform::round_to(f.price, 6)) << " at " << hms_of(f.at) << "\n";
    }
    return o.str();
  }

 private:
  platform::FakeClock& _clock;
  // Declared before _b, which keeps a reference to it: members are built in this order and
  // destroyed in reverse, so the market outlives the broker.
  ChaosMarket _market;
  ChaosSim _b;
  WallTime _fed;
  // Clock times at which after_wake() ends the fault; empty when none is active.
  std::optional<WallTime> _link_back, _lag_back;
  std::map<std::string, WallTime> _pnl_back;
};

}  // namespace

// Loopback answers on a loaded machine (and under the sanitizers) take longer than in-process calls.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr std::chrono::milliseconds kIbGrace{20};
#else
constexpr std::chrono::milliseconds kIbGrace{4};
#endif

std::unique_ptr<ChaosVenue> make_chaos_venue(const ChaosOptions& o, platform::FakeClock& clock, std::uint64_t seed,
                                             WallTime open, WallTime close) {
  const int tickers = o.light ? 2 : 3;
  if (o.venue == ChaosOptions::Venue::ibkr) {
    const char* g = std::getenv("ZT_CHAOS_IB_GRACE_MS");  // a slower machine's wider grace
    // An unset or empty variable leaves the built-in grace in force.
    const auto grace = g && *g ? std::chrono::milliseconds(std::atoi(g)) : kIbGrace;
    return make_chaos_venue_ibkr(clock, seed, open, close, tickers, grace);
  }
  // The in-trade days' runs come from a stream of their own: a plain day's market stays as it is.
  return std::make_unique<SimVenue>(clock, seed, open, close, tickers, o.in_trade ? o.seed ^ 0x7a11c11bull : 0);
}

}  // namespace zetrona::testing
