// The candidate half of the stock and crypto scan: hours gate, gainers, ranking, the per-row
// pipeline of guards and thresholds, the 5-minute structure, and the answer for the model call.
#include "analysis/bars.hpp"
#include "analysis/ema_stack.hpp"
#include "analysis/psy_levels.hpp"
#include "brokers/ibkr/ibkr_manager.hpp"
#include "core/config_manager.hpp"
#include "platform/numbers.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"
#include "selection/jorvane_scan.hpp"
#include "selection/jorvane_waves.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zetrona::selection {

using platform::format_fixed;
using platform::format_number;
using platform::format_signed;
using platform::get_number;
using platform::num_or;
using platform::print_line;
using platform::round_to;
using platform::with_thousands;
using namespace std::chrono_literals;

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double DEAD_MOVE_PCT = 30.0;
// How far a drop may fall short of the dead-move line and still meet it (binary quotients).
constexpr double PCT_TOLERANCE = 1e-9;
constexpr double EXT_SPREAD_MAX = 5.0;
constexpr double NANO_CAP = 0.50;
constexpr double OVERRIDE_FLOAT_MAX = 20'000'000;
constexpr double LISTING_MIN_VALUE = 1'000'000;

std::string upper_trim(const std::string& s) { return platform::to_upper_ascii(platform::trim(s)); }

std::string row_ticker(const Json& row) {
  if (!row.is_object()) return "";
  if (auto t = platform::get_string(row, "ticker"); t && !t->empty()) return *t;
  if (auto t = platform::get_string(row, "symbol")) return *t;
  return "";
}

double positive(const Json& q, const char* key) {
  auto v = get_number(q, key);
  return v && *v > 0 ? *v : 0.0;
}

std::string float_text(double f) {
  if (f >= 1e6) return format_fixed(f / 1e6, 1) + "M";
  if (f > 0) return format_fixed(f / 1e3, 0) + "K";
  return "N/D";
}

}  // namespace

Json early_scan_result(const std::string& status, const std::string& message, int scanned) {
  Json r = Json::object();
  r["status"] = status;
  r["message"] = message;
  r["candidate"] = nullptr;
  r["ranked"] = Json::array();
  r["scanned"] = scanned;
  return r;
}

std::optional<double> _thr(const Json& profile, const std::string& key, double fallback, double unit) {
  if (!profile.is_object() || !profile.contains(key)) return fallback * unit;
  const Json& v = profile[key];
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) {
    const std::string t = platform::to_lower_ascii(platform::trim(v.get<std::string>()));
    if (t.empty() || t == "any") return std::nullopt;
    if (auto n = platform::parse_number(t)) return *n * unit;
    return fallback * unit;
  }
  if (v.is_number() && !v.is_number_float()) return v.get<double>() * unit;
  if (v.is_number_float() && std::isfinite(v.get<double>())) return v.get<double>() * unit;
  return fallback * unit;
}

ScanProfile read_scan_profile(const Json& settings, const std::string& broker_mode) {
  ScanProfile p;
  const char* key = broker_mode == "crypto" ? "trader_profile_crypto" : "trader_profile_intraday";
  Json prof = settings.is_object() && settings.contains(key) ? settings[key] : Json(nullptr);
  if (!prof.is_object() || prof.empty())
    prof = settings.is_object() && settings.contains("trader_profile") ? settings["trader_profile"] : Json::object();
  if (!prof.is_object()) prof = Json::object();
  p.raw = prof;
  p.jv_hours = platform::str_or(prof, "jv_hours", "extended");
  p.max_price = _thr(prof, "max_price", 20).value_or(INF);
  p.jv_min_relvol = _thr(prof, "jv_min_relvol", 5).value_or(0.0);
  p.jv_mcap_max = _thr(prof, "jv_mcap_max", 500, 1e6).value_or(INF);
  p.jv_float_max = _thr(prof, "jv_float_max", 20, 1e6);
  p.jv_min_volume = static_cast<long long>(std::trunc(_thr(prof, "jv_min_volume", 250000).value_or(0.0)));
  p.jv_min_score = _thr(prof, "jv_min_score", 3.0).value_or(0.0);
  p.capital = get_number(prof, "capital");
  return p;
}

Json ScanCandidate::to_json() const {
  auto opt = [](const auto& o) { return o ? Json(*o) : Json(nullptr); };
  Json j = Json::object();
  j["ticker"] = ticker;
  j["price"] = price;
  j["mcap"] = mcap;
  j["volume"] = volume;
  j["avg_vol"] = avg_vol;
  j["relvol"] = relvol;
  j["relvol_intraday"] = relvol_intraday;
  j["float"] = float_shares;
  j["float_str"] = float_str;
  j["float_warn"] = float_warn;
  j["bid"] = bid;
  j["ask"] = ask;
  j["spread_pct"] = spread_pct;
  j["high_of_day"] = high_of_day;
  j["low_of_day"] = low_of_day;
  j["drop_from_high"] = drop_from_high;
  j["change_pct"] = change_pct;
  j["prev_close"] = prev_close;
  j["exchange"] = exchange;
  j["sector"] = sector;
  j["shortName"] = shortName;
  j["is_fresh_runner"] = is_fresh_runner;
  j["ema9_5m"] = ema9_5m;
  j["ema26_5m"] = ema26_5m;
  j["ema200_5m"] = ema200_5m;
  j["ema9_5m_slope"] = opt(ema9_5m_slope);
  j["ext_above_ema9_pct"] = opt(ext_above_ema9_pct);
  j["magnet"] = opt(magnet);
  j["stack_order"] = opt(stack_order);
  j["clean_score"] = clean_score;
  j["below_regime"] = below_regime;
  j["regime_note"] = regime_note;
  j["pmh"] = pmh;
  j["pml"] = pml;
  j["vwap_4h"] = vwap_4h;
  j["psy_support"] = psy_support;
  j["psy_support_str"] = psy_support_str;
  j["dist_support_pct"] = opt(dist_support_pct);
  j["dump_shadow"] = dump_shadow;
  j["ah_origin"] = ah_origin;
  j["ah_origin_note"] = ah_origin_note;
  j["quote_ts"] = quote_ts;
  if (has_borrow) {
    j["shortable_shares"] = shortable_shares;
    j["hard_to_borrow"] = hard_to_borrow;
    j["fee_rate"] = fee_rate;
  }
  return j;
}

namespace {

// A row turned down: the printed line, and the note a lost forced ticker is explained with.
struct Rejected {};

class RowScan {
 public:
  RowScan(ScanCandidates& out, brokers::BrokerAdapter& broker, brokers::BrokerAdapter* given,
          platform::Clock& clock, const platform::ZonedTime& et, const ScanSeams& seams)
      : _out(out), _b(broker), _given(given), _clock(clock), _et(et), _seams(seams) {}

  std::optional<ScanCandidate> run(const Json& row, bool forced);

 private:
  [[noreturn]] void reject(const char* emoji, const std::string& reason, const char* kind) {
    print_line(std::string("  ") + emoji + " " + _c.ticker + " — " + reason);
    _out.notes[platform::to_upper_ascii(_c.ticker)] = {reason, kind};
    throw Rejected{};
  }
  void read_quote(const Json& q);
  void structure(std::vector<EtBar>& bars_et);

  ScanCandidates& _out;
  brokers::BrokerAdapter& _b;
  brokers::BrokerAdapter* _given;
  platform::Clock& _clock;
  const platform::ZonedTime& _et;
  const ScanSeams& _seams;
  ScanCandidate _c;
  long long _qvolume = 0;
  double _q_drop = 0;
  double _drop = 0;  // the drop from the high of day as computed, before the record's rounding
};

void RowScan::read_quote(const Json& q) {
  double last = positive(q, "last"), ask = positive(q, "ask");
  _c.price = round_to(last > 0 ? last : ask, 4);
  _qvolume = std::max(0LL, platform::int_or(q, "volume", 0));
  _c.bid = round_to(positive(q, "bid"), 4);
  _c.ask = round_to(ask, 4);
  _c.high_of_day = round_to(positive(q, "high"), 4);
  _c.low_of_day = round_to(positive(q, "low"), 4);
  _q_drop = num_or(q, "drop_from_high_pct", 0.0);
  _c.spread_pct = _c.bid > 0 && _c.ask > 0 ? round_to((_c.ask - _c.bid) / _c.ask * 100.0, 3) : 0.0;
}

std::optional<ScanCandidate> RowScan::run(const Json& row, bool forced) {
  const bool crypto = _out.broker_mode == "crypto";
  const bool stock = !crypto;
  const bool guarded = !forced;  // (g) checks
  const ScanProfile& prof = _out.profile;
  const int mins = _et.minutes_of_day();
  const bool pre_session = mins >= 4 * 60 && mins < 9 * 60 + 30;
  const bool post_session = mins >= 16 * 60 && mins < 20 * 60;
  _c = ScanCandidate{};
  _c.ticker = row_ticker(row);
  _c.shortName = _c.ticker;
  if (auto ex = platform::get_string(row, "exchange"); ex && !ex->empty()) _c.exchange = *ex;
  try {
    // 1. Quote.
    read_quote(_b.get_quote(_c.ticker));
    // 2. Crypto warm-up: the quote may not be ready on the first read.
    if (crypto) {
      int warm = 0;
      while ((_c.price <= 0 || _qvolume <= 0) && warm < 3) {
        _clock.sleep_for(1s);
        ++warm;
        read_quote(_b.get_quote(_c.ticker));
      }
      if (_c.price <= 0 || _qvolume <= 0)
        reject("⛔", "données live absentes (prix/vol=0 après " + std::to_string(warm) +
                         " relectures) — quote pas prête, skip SANS scorer",
               "dur");
    }
    long long volume = _qvolume;
    // 3. Volume profile.
    Json vp = Json::object();
    if (stock && _b.offers(brokers::Feature::get_volume_profile)) {
      vp = _b.get_volume_profile(_c.ticker);
      volume = std::max(volume, platform::int_or(vp, "cum_volume", 0));
      _c.avg_vol = std::max(0LL, platform::int_or(vp, "avg_vol_30d", 0));
      _c.relvol_intraday = round_to(num_or(vp, "relvol_intraday", 0.0), 1);
      _c.prev_close = positive(vp, "prev_close");
    }
    // 4. Nano cap.
    if (stock && guarded && _c.price > 0 && _c.price < NANO_CAP)
      reject("⛔", "prix $" + format_fixed(_c.price, 4) + " < $0.50 — disqualifié (nano-cap)", "dur");
    // 5. Crypto order minimum against the capital.
    if (crypto && guarded && _b.offers(brokers::Feature::pair_spec)) {
      const double capital = prof.capital.value_or(0.0);
      if (auto spec = _b.pair_spec(_c.ticker); spec && capital > 0 && spec->ordermin > 0) {
        const double cost = spec->ordermin * _c.price;
        if (cost > capital)
          reject("⛔", "minimum broker " + format_fixed(spec->ordermin, 8) + " (" + format_fixed(cost, 2) +
                           " $) > capital " + format_fixed(capital, 2) + " $ — paire intradable à cette taille",
                 "dur");
      }
    }
    // 6. No price: a second read through the given adapter.
    if (stock && guarded && _c.price <= 0) {
      if (_given && _given->connected()) {
        Json q2 = _given->get_quote(_c.ticker);
        const double last = positive(q2, "last"), ask = positive(q2, "ask");
        _c.price = round_to(last > 0 ? last : ask, 4);
        if (volume <= 0) volume = std::max(0LL, platform::int_or(q2, "volume", 0));
      }
      if (_c.price <= 0)
        reject("⛔", "AUCUN PRIX LIVE (L1 + TWS) — JORVANE requiert des données marché live — skip", "dur");
    }
    // 7. Dead move on the quote's high.
    _c.drop_from_high = round_to(_q_drop, 1);
    _drop = _q_drop;
    if (guarded && _q_drop >= DEAD_MOVE_PCT - PCT_TOLERANCE)
      reject("💀", "MOVE TERMINÉ : prix $" + format_number(_c.price) + " chute " + format_fixed(_q_drop, 1) +
                       "% depuis high $" + format_number(_c.high_of_day) + " — skip",
             "dur");
    // 8. Spread in extended hours.
    if (stock && guarded && (pre_session || post_session)) {
      if (_c.bid <= 0 || _c.ask <= 0) {
        if (_c.price <= 0) reject("⛔", "bid/ask absents ET aucun prix — skip", "dur");
        _c.spread_pct = -1;
      } else if (_c.spread_pct > EXT_SPREAD_MAX) {
        reject("⛔", "spread " + format_fixed(_c.spread_pct, 2) + "% > " + format_number(EXT_SPREAD_MAX) +
                         "% en extended hours — trop risqué",
               "dur");
      }
    }
    // 9. Structure from 5-minute bars.
    std::vector<EtBar> bars_et;
    bool bars_read = false;
    if (stock && _b.connected() && _b.offers(brokers::Feature::request_history)) {
      structure(bars_et);
      bars_read = !bars_et.empty();
    }
    // 10. Dump gate (shadow): flagged, not rejected.
    if (stock && guarded && _c.magnet && *_c.magnet == "BELOW_EMA9") {
      const std::string ext = _c.ext_above_ema9_pct ? format_signed(*_c.ext_above_ema9_pct, 2) + "%" : "n/d";
      if (!JV_DUMP_GATE_SHADOW)
        reject("⛔", "DUMP CONFIRMÉ : prix $" + format_fixed(_c.price, 4) + " SOUS EMA9 $" +
                         format_fixed(_c.ema9_5m, 4) + " (ext " + ext + ")",
               "dur");
      print_line("  👻 " + _c.ticker + " — DUMP CONFIRMÉ [SHADOW — aurait skippé] : prix $" + format_fixed(_c.price, 4) +
                 " SOUS EMA9 $" + format_fixed(_c.ema9_5m, 4) + " (ext " + ext + ")");
      _c.dump_shadow = true;
    }
    // 11. Dead move on the bars' high of day (the quote's without bars), judged on the drop as
    // computed: 29.96 % is not 30 % because the record shows one decimal.
    if (guarded && _drop >= DEAD_MOVE_PCT - PCT_TOLERANCE)
      reject("💀", "MOVE TERMINÉ : prix $" + format_number(_c.price) + " chute " + format_fixed(_c.drop_from_high, 1) +
                       "% depuis HOD $" + format_number(_c.high_of_day) + " — skip",
             "dur");
    // 12. Fundamentals (slow data only).
    if (stock) {
      Json f = _seams.fund_profile ? _seams.fund_profile(_c.ticker) : _fund_profile(_c.ticker);
      double fl = num_or(f, "float_shares", 0.0);
      if (fl > 0 && fl * _c.price < LISTING_MIN_VALUE) {
        print_line("  ⚠️ " + _c.ticker + " — float " + with_thousands(std::llround(fl)) + " × $" +
                   format_number(_c.price) + " < $1,000,000 (minimum de cotation US) — float ignoré");
        fl = 0;
      }
      _c.float_shares = fl;
      if (auto m = get_number(f, "mcap"); m && *m > 0) _c.mcap = *m;
      if (auto s = platform::get_string(f, "sector")) _c.sector = *s;
      if (auto n = platform::get_string(f, "shortName")) _c.shortName = *n;
    }
    _c.float_str = float_text(_c.float_shares);
    // 13. Profile ceilings.
    if (stock && guarded) {
      if (_c.price <= 0 || _c.price > prof.max_price)
        reject("⛔", "prix $" + format_fixed(_c.price, 2) + " hors range (plafond profil $" +
                         format_fixed(prof.max_price, 2) + ")",
               "profil");
      if (_c.mcap > 0 && _c.mcap > prof.jv_mcap_max)
        reject("⛔", "MCap $" + format_fixed(_c.mcap / 1e6, 1) + "M > plafond profil $" +
                         format_fixed(prof.jv_mcap_max / 1e6, 0) + "M",
               "profil");
      if (prof.jv_float_max && _c.float_shares > 0) {
        const double limit = *prof.jv_float_max * 1.3;
        if (_c.float_shares > limit)
          reject("⛔", "Float " + format_fixed(_c.float_shares / 1e6, 1) + "M > limite " + format_fixed(limit / 1e6, 1) +
                           "M (profil " + format_fixed(*prof.jv_float_max / 1e6, 0) + "M +30%)",
                 "profil");
      }
    }
    if (stock && prof.jv_float_max && _c.float_shares > *prof.jv_float_max) {
      _c.float_warn = true;
      _c.float_str += " ⚠️FLOAT>";
    }
    // 14. Relative volume.
    if (_c.avg_vol > 0) {
      _c.relvol = round_to(static_cast<double>(volume) / static_cast<double>(_c.avg_vol), 1);
    } else if (_c.relvol_intraday > 0) {
      print_line("  ⚠️ " + _c.ticker + " — moyenne 30 jours absente : RelVol intraday de la session utilisé");
      _c.relvol = _c.relvol_intraday;
    }
    _c.volume = volume;
    // 15. Volume floor by time of day, with the relative override in the pre-market.
    if (stock && guarded) {
      const bool penny = _c.price < 1.0;
      const double base = static_cast<double>(prof.jv_min_volume);
      double factor = _out.is_premarket ? (mins < 7 * 60 ? (penny ? 0.4 : 0.2) : (penny ? 2.0 : 1.0)) : (penny ? 4.0 : 2.0);
      const long long min_vol = static_cast<long long>(std::trunc(base * factor));
      if (volume < min_vol) {
        const double ft = _c.float_shares > 0 ? static_cast<double>(volume) / _c.float_shares : 0.0;
        const bool override_ok = _out.is_premarket && _c.float_shares > 0 && _c.float_shares <= OVERRIDE_FLOAT_MAX &&
                                 ft >= 0.03 && (_c.relvol >= 5.0 || ft >= 0.05);
        if (!override_ok)
          reject("⛔", "volume " + with_thousands(volume) + " < " + with_thousands(min_vol) + " (" +
                           (_out.is_premarket ? "pré-mkt" : "ouvert") + (penny ? " penny" : "") + ", base profil " +
                           with_thousands(prof.jv_min_volume) + ")",
                 "profil");
        print_line("  ✅ " + _c.ticker + " — volume " + with_thousands(volume) + " < " + with_thousands(min_vol) +
                   " mais " + format_fixed(ft * 100.0, 1) + "% du float échangé (RelVol " + format_fixed(_c.relvol, 1) +
                   "x) — override relatif");
      }
    }
    // 16. Relative-volume floor, outside the pre-market; the open bridge replaces it.
    if (stock && guarded && !_out.is_premarket) {
      if (_out.open_bridge) {
        const double chg = num_or(vp, "change_pct", 0.0);
        const double ftp = _c.float_shares > 0 ? static_cast<double>(volume) / _c.float_shares * 100.0 : 0.0;
        if (!(chg >= 15.0 || ftp >= 20.0))
          reject("⛔", "open bridge: chg=" + format_signed(chg, 1) + "% float_tradé=" + format_fixed(ftp, 0) +
                           "% insuffisant",
                 "dur");
      } else if (_c.relvol < prof.jv_min_relvol) {
        std::string floor_txt = format_number(prof.jv_min_relvol);
        reject("⛔", "RelVol " + format_fixed(_c.relvol, 1) + "x < " + floor_txt + "x (plancher profil)", "profil");
      }
    }
    // 17. Change, against the previous close when the scanner's is flat.
    double chg = num_or(row, "change_pct", 0.0);
    if (std::fabs(chg) < 1.0 && _c.prev_close > 0 && _c.price > 0) {
      const double vs_close = (_c.price - _c.prev_close) / _c.prev_close * 100.0;
      if (vs_close > 1.0) chg = vs_close;
    }
    _c.change_pct = round_to(chg, 2);
    // 18. After-hours origin of the move.
    if (stock && bars_read) {
      auto ah = ah_context(bars_et, _c.float_shares, _c.relvol);
      _c.ah_origin = ah.origin;
      _c.ah_origin_note = ah.origin_note;
    }
    // 19. Accepted.
    _c.quote_ts = _clock.epoch();
    if (_c.float_shares > 0) float_memory().set(_c.ticker, _c.float_shares);
    print_line("  ✅ " + _c.ticker + " — $" + format_number(_c.price) + " | chg " + format_signed(_c.change_pct, 2) +
               "% | vol " + with_thousands(_c.volume) + " | RelVol " + format_fixed(_c.relvol, 1) + "x | float " +
               _c.float_str + (_c.dump_shadow ? " | 👻 shadow dump" : ""));
    return _c;
  } catch (const Rejected&) {
    return std::nullopt;
  }
}

// The 2-day 5-minute bars: fresh-runner test, high and low of day, pre-market range, 4-hour VWAP,
// the EMA stack and the round-number support. Each part leaves its defaults when it fails.
void RowScan::structure(std::vector<EtBar>& bars_et) {
  brokers::HistoryRequest req;
  req.ticker = _c.ticker;
  req.duration = "2 D";
  req.bar_size = "5 mins";
  req.use_rth = false;
  req.wait = 8s;
  auto got = _b.request_history(req);
  if (!got.ok) {
    print_line("  ⚠️ " + _c.ticker + " — barres 5 min indisponibles (" + (got.timeout ? "timeout 8s" : got.error) +
               ") — structure par défaut");
    return;
  }
  if (got.bars.size() < 3) return;
  for (const auto& b : got.bars) {
    if (b.date_is_text()) {
      const auto& t = std::get<std::string>(b.date);
      if (t.find(':') == std::string::npos) continue;  // a daily bar has no time of day
    }
    auto ts = analysis::_bar_epoch(b);
    if (!ts || !analysis::finite_prices(b)) continue;
    bars_et.push_back({b, platform::eastern_parts(platform::from_epoch(*ts))});
  }
  const std::string today = _et.date_key();
  std::vector<const EtBar*> day;
  for (const auto& b : bars_et)
    if (b.et.date_key() == today && b.et.minutes_of_day() >= 4 * 60) day.push_back(&b);
  if (day.size() < 3) return;

  try {
    const size_t n = day.size();
    const auto& f = day[n - 3]->bar;
    const double move = f.open > 0 ? (day[n - 1]->bar.close - f.open) / f.open * 100.0 : 0.0;
    long long last3 = 0, prev3 = 0;
    for (size_t i = n - 3; i < n; ++i) last3 += day[i]->bar.volume;
    if (n >= 6)
      for (size_t i = n - 6; i < n - 3; ++i) prev3 += day[i]->bar.volume;
    else
      prev3 = last3;
    if (move <= -1.0) {
      _c.is_fresh_runner = false;
      print_line("  ⚰️ " + _c.ticker + " — MOVE MORT (" + format_signed(move, 2) + "% sur les 3 dernières barres)");
    } else if (std::fabs(move) < 0.5 && static_cast<double>(last3) < 0.5 * static_cast<double>(prev3)) {
      _c.is_fresh_runner = false;
      print_line("  ⚰️ " + _c.ticker + " — VOLUME DECAY (" + with_thousands(last3) + " vs " + with_thousands(prev3) + ")");
    }
  } catch (const std::exception& e) {
    print_line("  ⚠️ " + _c.ticker + " — test fresh runner : " + e.what());
  }

  double hod = 0, lod = 0, pmh = 0, pml = 0, pv = 0, vol = 0;
  for (const auto* b : day) {
    const auto& x = b->bar;
    if (x.high > 0) hod = std::max(hod, x.high);
    if (x.low > 0) lod = lod == 0 ? x.low : std::min(lod, x.low);
    if (b->et.minutes_of_day() < 9 * 60 + 30) {
      if (x.high > 0) pmh = std::max(pmh, x.high);
      if (x.low > 0) pml = pml == 0 ? x.low : std::min(pml, x.low);
    }
    pv += (x.high + x.low + x.close) / 3.0 * static_cast<double>(x.volume);
    vol += static_cast<double>(x.volume);
  }
  if (hod > 0) {
    _c.high_of_day = round_to(hod, 4);
    _drop = (hod - _c.price) / hod * 100.0;
    _c.drop_from_high = round_to(_drop, 1);
  }
  if (lod > 0) _c.low_of_day = round_to(lod, 4);
  _c.pmh = round_to(pmh, 4);
  _c.pml = round_to(pml, 4);
  if (vol > 0) _c.vwap_4h = round_to(pv / vol, 4);

  try {
    std::vector<brokers::BrokerBar> all;
    for (const auto& b : bars_et) all.push_back(b.bar);
    auto r = analysis::EMAStack{}.compute(all, 300, _c.vwap_4h > 0 ? std::optional<double>(_c.vwap_4h) : std::nullopt);
    if (r.available) {
      _c.ema9_5m = r.ema9.value_or(0.0);
      _c.ema26_5m = r.ema26.value_or(0.0);
      _c.ema200_5m = r.ema200.value_or(0.0);
      if (r.ema9_slope) _c.ema9_5m_slope = *r.ema9_slope > 0.15 ? "rising" : *r.ema9_slope < -0.15 ? "falling" : "flat";
      _c.ext_above_ema9_pct = r.ext_ema9_pct;
      _c.magnet = r.magnet;
      _c.stack_order = r.stack_order;
      _c.clean_score = r.clean_score;
      _c.below_regime = r.below_regime;
      _c.regime_note = r.regime_note;
    }
  } catch (const std::exception& e) {
    print_line("  ⚠️ " + _c.ticker + " — EMA stack : " + e.what());
  }
  try {
    if (auto s = analysis::next_psy_below(_c.price)) {
      _c.psy_support = s->level;
      _c.psy_support_str = s->strength;
      _c.dist_support_pct = s->room_pct;
    }
  } catch (const std::exception& e) {
    print_line("  ⚠️ " + _c.ticker + " — support psy : " + e.what());
  }
}

}  // namespace

CandidateHalf collect_scan_candidates(const JorvaneScanArgs& args, const ScanSeams& seams) {
  platform::Clock& clock = seams.clock ? *seams.clock : platform::system_clock();
  const auto et = _now_et(clock);
  ScanCandidates out;
  out.broker_mode = args.broker_mode;
  out.lang = args.lang;
  out.scan_time = et.format("%B %d %Y %H:%M ET");
  out.date_text = et.format("%B %d %Y");
  out.is_premarket = et.hour < 9 || (et.hour == 9 && et.minute < 30);
  out.open_bridge = (et.hour == 9 && et.minute >= 30 && et.minute <= 35) || (et.hour == 10 && et.minute == 0);
  const int mins = et.minutes_of_day();
  out.market_hours = mins >= 9 * 60 + 30 && mins < 16 * 60;
  const bool crypto = args.broker_mode == "crypto";
  print_line("🦅 JORVANE scan démarré — " + out.scan_time + " — mode:" + args.broker_mode);
  if (out.open_bridge)
    print_line("  🌅 [OPEN BRIDGE] Fenêtre 9h30-9h36 — RelVol bypassé, chg_vs_close + float_tradé comme signaux primaires");

  Json settings = Json::object();
  try {
    settings = seams.load_settings ? seams.load_settings() : core::load_config();
  } catch (...) {
  }
  out.profile = read_scan_profile(settings, args.broker_mode);

  // 2. Hours gate (stocks).
  if (!crypto) {
    const bool pre = mins >= 4 * 60 && mins < 9 * 60 + 30;
    const bool post = mins >= 16 * 60 && mins < 20 * 60;
    const std::string& h = out.profile.jv_hours;
    bool allowed = false;
    std::string window;
    if (h == "market") allowed = out.market_hours, window = "9h30–16h00 ET";
    else if (h == "premarket") allowed = out.market_hours || pre, window = "4h00–16h00 ET";
    else if (h == "postmarket") allowed = out.market_hours || post, window = "9h30–20h00 ET";
    else if (h == "extended") allowed = out.market_hours || pre || post, window = "4h00–20h00 ET";
    if (!allowed)
      return early_scan_result("no_candidate",
                               "Hors heures autorisées (" + et.format("%H:%M ET") + ") — JORVANE actif " + window, 0);
  }

  // 3. Broker and gainers.
  brokers::BrokerAdapter* broker = args.ibkr_manager;
  if (!broker) {
    try {
      if (seams.default_broker) broker = seams.default_broker(args.broker_mode);
      else if (!crypto) broker = &brokers::_ibkr();
    } catch (const std::exception& e) {
      print_line(std::string("⚠️ JORVANE — broker indisponible : ") + e.what());
    }
  }
  out.broker = broker;
  std::vector<Json> rows;
  if (broker && broker->connected()) {
    try {
      Json got = broker->get_top_gainers(args.gainers_limit);
      if (got.is_array())
        for (const auto& r : got)
          if (r.is_object() && !platform::bool_or(r, "market_closed", false)) rows.push_back(r);
    } catch (const std::exception& e) {
      print_line(std::string("⚠️ JORVANE — get_top_gainers : ") + e.what());
    }
  }
  if (args.rejected_tickers && !args.rejected_tickers->empty()) {
    const size_t before = rows.size();
    std::erase_if(rows, [&](const Json& r) { return args.rejected_tickers->count(row_ticker(r)) > 0; });
    if (rows.size() != before) {
      std::string set;
      for (const auto& t : *args.rejected_tickers) set += (set.empty() ? "" : ", ") + t;
      print_line("  🚫 Cooldown — " + std::to_string(before - rows.size()) + " ticker(s) ignoré(s) : {" + set + "}");
    }
  }
  out.scanned = static_cast<int>(rows.size());
  if (rows.empty())
    return early_scan_result("error", (broker ? broker->name() : std::string("broker")) +
                                          " non connecté ou aucun gainer disponible.",
                             0);

  // 4. Ranking.
  auto relvol_of = [](const Json& r) {
    const double v = num_or(r, "relvol", 0.0);
    return v > 0 ? v : 1.0;
  };
  const bool flat = std::all_of(rows.begin(), rows.end(),
                                [](const Json& r) { return std::fabs(num_or(r, "change_pct", 0.0)) < 1.0; });
  std::stable_sort(rows.begin(), rows.end(), [&](const Json& a, const Json& b) {
    if (flat) return relvol_of(a) > relvol_of(b);
    return num_or(a, "change_pct", 0.0) * std::log(relvol_of(a) + 1.0) >
           num_or(b, "change_pct", 0.0) * std::log(relvol_of(b) + 1.0);
  });
  std::string forced;
  if (args.forced_ticker) forced = upper_trim(*args.forced_ticker);
  if (!forced.empty())
    std::stable_partition(rows.begin(), rows.end(),
                          [&](const Json& r) { return platform::to_upper_ascii(row_ticker(r)) == forced; });

  // 5. The per-row pipeline.
  const int wanted = !args.max_candidates || *args.max_candidates < 1 ? 3 : *args.max_candidates;
  RowScan scan(out, *broker, args.ibkr_manager, clock, et, seams);
  for (const auto& row : rows) {
    if (static_cast<int>(out.candidates.size()) >= wanted) break;
    const std::string t = row_ticker(row);
    if (platform::trim(t).empty() || t == "N/D") continue;
    const bool is_forced = !forced.empty() && platform::to_upper_ascii(t) == forced;
    if (is_forced && args.bypass_filters)
      print_line("  🔓 " + t + " — ticker FORCÉ (manuel) — filtres prix/MCap/float/volume/RelVol bypassés");
    else if (is_forced)
      print_line("  🎯 " + t + " — ticker CIBLÉ (accélération tape) — TOUTES les gardes actives");
    try {
      if (auto c = scan.run(row, is_forced && args.bypass_filters)) out.candidates.push_back(std::move(*c));
    } catch (const std::exception& e) {
      print_line("  ⚠️ " + t + " : " + e.what());
    }
  }

  // 7. After the loop.
  if (out.candidates.empty())
    return early_scan_result("no_candidate", "Aucun ticker ne passe les filtres (prix, MCap, RelVol).", out.scanned);
  if (!forced.empty()) {
    const bool kept = std::any_of(out.candidates.begin(), out.candidates.end(),
                                  [&](const ScanCandidate& c) { return platform::to_upper_ascii(c.ticker) == forced; });
    if (!kept) {
      RejectionNote note{"motif non capturé — voir ⛔/💀 ci-dessus", "dur"};
      if (auto it = out.notes.find(forced); it != out.notes.end()) note = it->second;
      std::string subs;
      for (const auto& c : out.candidates) subs += (subs.empty() ? "" : ", ") + c.ticker;
      if (subs.empty()) subs = "aucun";
      const std::string origin =
          forced + " priorisé par le radar puis écarté par " +
          (note.kind == "profil" ? "TON PROFIL TRADER : " + note.reason + " — réglable dans Settings > Profil."
                                 : "une garde INTERNE du scan : " + note.reason + " — aucun réglage ne la contrôle.");
      print_line("🛑 CIBLE PRIORISÉE ÉCARTÉE : " + forced + " — [" + note.kind + "] " + note.reason +
                 " → scan ANNULÉ (aurait analysé " + subs + " à sa place)");
      Json r = early_scan_result("no_candidate", origin + " Scan annulé (substitution évitée : " + subs + ").",
                                 out.scanned);
      r["skip_kind"] = note.kind;
      r["target_lost"] = forced;
      return r;
    }
  }

  // 8. Borrow data (stocks).
  if (!crypto && JV_BORROW_ENABLED) {
    if (broker->offers(brokers::Feature::get_short_availability) && broker->connected()) {
      for (auto& c : out.candidates) {
        Json sa = broker->get_short_availability(c.ticker);
        if (!sa.is_object() || sa.empty()) continue;
        c.has_borrow = true;
        c.shortable_shares = sa.contains("shortable_shares") ? sa["shortable_shares"] : Json(nullptr);
        c.hard_to_borrow = sa.contains("hard_to_borrow") ? sa["hard_to_borrow"] : Json(nullptr);
        c.fee_rate = sa.contains("fee_rate") ? sa["fee_rate"] : Json(nullptr);
        const std::string htb = c.hard_to_borrow.is_boolean() ? (c.hard_to_borrow.get<bool>() ? "oui" : "non") : "N/D";
        print_line("  📊 " + c.ticker + " — HTB: " + htb);
      }
    } else {
      print_line("  📊 Données d'emprunt du broker indisponibles — la jauge squeeze repose sur le short interest seul");
    }
  }
  return out;
}

}  // namespace zetrona::selection
