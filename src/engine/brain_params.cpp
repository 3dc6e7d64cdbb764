#include "engine/brain_params.hpp"

#include "platform/numbers.hpp"
#include "platform/text.hpp"

#include <cmath>

namespace zetrona::engine {

namespace {

const Json* value_of(const Json& p, const char* key) {
  if (!p.is_object()) return nullptr;
  auto it = p.find(key);
  if (it == p.end() || it->is_null()) return nullptr;
  return &*it;
}

[[noreturn]] void bad(const char* key, const Json& v) {
  throw BrainParamsError(std::string(key) + " illisible : " + platform::dump_compact(v));
}

// The stored 0, empty text or null counts as missing for keys whose default replaces them.
bool zero_or_empty(const Json& v) {
  if (v.is_string()) return platform::trim(v.get<std::string>()).empty();
  if (v.is_number()) return v.get<double>() == 0.0;
  if (v.is_boolean()) return !v.get<bool>();
  return false;
}

// True when the key is stored as 0, empty text or null (absent is not stored).
bool stored_zero(const Json& p, const char* key) {
  if (!p.is_object() || !p.contains(key)) return false;
  const Json& v = p.at(key);
  return v.is_null() || zero_or_empty(v);
}

double number(const Json& p, const char* key, double dflt, bool zero_gives_default = false) {
  const Json* v = value_of(p, key);
  if (!v) return dflt;
  if (zero_gives_default && zero_or_empty(*v)) return dflt;
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  auto d = platform::get_number(p, key);
  if (!d) bad(key, *v);
  return *d;
}

int whole(const Json& p, const char* key, int dflt, bool zero_gives_default = false) {
  double d = number(p, key, dflt, zero_gives_default);
  if (std::fabs(d) > 2.0e9) bad(key, *value_of(p, key));
  return static_cast<int>(std::trunc(d));
}

std::string text(const Json& p, const char* key, const std::string& dflt, bool empty_gives_default = false) {
  const Json* v = value_of(p, key);
  if (!v) return dflt;
  if (v->is_string()) {
    std::string s = v->get<std::string>();
    if (empty_gives_default && platform::trim(s).empty()) return dflt;
    return s;
  }
  if (v->is_number_integer()) return std::to_string(v->get<long long>());
  if (v->is_number()) return platform::format_number(v->get<double>());
  bad(key, *v);
}

bool truth(const Json& p, const char* key, bool dflt) {
  const Json* v = value_of(p, key);
  if (!v) return dflt;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0.0;
  if (v->is_string()) {
    // Switches are read strictly: a stored "false" is off.
    if (auto b = platform::get_bool(p, key)) return *b;
    std::string s = platform::to_lower_ascii(platform::trim(v->get<std::string>()));
    if (s.empty() || s == "no" || s == "off") return false;
    if (s == "yes" || s == "on") return true;
  }
  bad(key, *v);
}

// null, "any" or empty text switch the threshold off; a value that is not a number gives the
// default.
double threshold(const Json& p, const char* key, double dflt, double off) {
  if (!p.is_object() || !p.contains(key)) return dflt;
  const Json& v = p.at(key);
  if (v.is_null()) return off;
  if (v.is_string()) {
    std::string s = platform::to_lower_ascii(platform::trim(v.get<std::string>()));
    if (s.empty() || s == "any") return off;
  }
  return platform::get_number(p, key).value_or(dflt);
}

}  // namespace

BrainParams brain_params_from_profile(const Json& p, const std::string& broker_name) {
  const bool kraken = broker_name == "Kraken";
  BrainParams b;
  b.strategy = text(p, "jv_strategy", "auto");
  if (value_of(p, "jv_focus_timeout"))
    b.focus_timeout = whole(p, "jv_focus_timeout", 300, true);
  else
    b.focus_timeout = whole(p, "jv_brk_timeout", 300, true);
  b.tp1_pct = whole(p, "jv_tp1_pct", 50);
  b.ema9_exit_tf = text(p, "jv_ema9_exit_tf", "1m", true);
  b.eod_exit = text(p, "jv_eod_exit", "15:50");
  b.entry_cutoff = text(p, "jv_entry_cutoff", "18:00");
  b.force_close = text(p, "jv_force_close", "19:00");
  b.disaster_stop_margin_pct = stored_zero(p, "jv_disaster_stop_margin_pct") ? 0.0
                                                                            : number(p, "jv_disaster_stop_margin_pct", 3.0);
  b.pregate_burst_max = stored_zero(p, "jv_pregate_burst_max") ? 1 : whole(p, "jv_pregate_burst_max", 2);
  b.halt_up = text(p, "jv_halt_up", "sell100");
  b.min_score = number(p, "jv_min_score", 3.0, true);
  b.t2_gain_pct = number(p, "jv_t2_gain_pct", 2.0);
  b.t2_min_min = number(p, "jv_t2_min_min", 5.0);
  b.t3_gain_pct = number(p, "jv_t3_gain_pct", 5.0);
  b.contract_currency = text(p, "jv_contract_currency", kraken ? "USD" : "USDT");
  b.funding_interval = whole(p, "jv_funding_interval", kraken ? 4 : 8);
  b.leverage_max = whole(p, "jv_leverage_max", kraken ? 50 : 125);
  b.loop_enabled = truth(p, "jv_loop_enabled", true);
  b.loop_interval = whole(p, "jv_loop_interval", 120);
  b.scan_start_hour = number(p, "jv_scan_start_hour", 0.0, true);
  b.cooldown_min = whole(p, "jv_cooldown_min", 30, true);
  b.max_candidates = whole(p, "jv_max_candidates", 1, true);
  b.auto_approve_pumps = truth(p, "jv_auto_approve_pumps", false);
  b.entry_tape_veto = truth(p, "jv_entry_tape_veto", true);
  b.jv_pending_timeout = whole(p, "jv_pending_timeout", 180, true);
  b.contextual_stop = truth(p, "jv_contextual_stop", false);
  b.swing_pivot_k = whole(p, "jv_swing_pivot_k", 3, true);
  b.daily_max_consume_enabled = truth(p, "jv_daily_max_consume_enabled", true);
  b.daily_max_consume_usd = number(p, "jv_daily_max_consume_usd", 20.0, true);
  b.commission_filter_enabled = truth(p, "jv_commission_filter_enabled", false);
  b.commission_per_share = number(p, "jv_commission_per_share", 0.005, true);
  b.max_commission_pct = number(p, "jv_max_commission_pct", 1.0, true);
  b.max_price = threshold(p, "max_price", 20.0, std::numeric_limits<double>::infinity());
  b.min_relvol = threshold(p, "jv_min_relvol", 3.0, 0.0);
  b.min_volume = threshold(p, "jv_min_volume", 500000.0, 0.0);
  b.risk_pct = number(p, "stop_pct", 5.0, true);
  b.rr_min = number(p, "rr", 2.0, true);
  return b;
}

Json select_trader_profile(const Json& settings, const std::string& broker_name, const std::string& market_mode) {
  const char* key = "trader_profile_intraday";
  if (broker_name == "Kraken" || broker_name == "Bitunix")
    key = "trader_profile_crypto";
  else if (market_mode == "forex")
    key = "trader_profile_forex";
  auto usable = [&](const char* k) {
    return settings.is_object() && settings.contains(k) && settings.at(k).is_object() && !settings.at(k).empty();
  };
  if (usable(key)) return settings.at(key);
  if (settings.is_object() && settings.contains("trader_profile") && settings.at("trader_profile").is_object())
    return settings.at("trader_profile");
  return Json::object();
}

Json BrainParams::to_json() const {
  Json j = Json::object();
  j["strategy"] = strategy;
  j["focus_timeout"] = focus_timeout;
  j["tp1_pct"] = tp1_pct;
  j["ema9_exit_tf"] = ema9_exit_tf;
  j["eod_exit"] = eod_exit;
  j["entry_cutoff"] = entry_cutoff;
  j["force_close"] = force_close;
  j["disaster_stop_margin_pct"] = disaster_stop_margin_pct;
  j["pregate_burst_max"] = pregate_burst_max;
  j["halt_up"] = halt_up;
  j["min_score"] = min_score;
  j["t2_gain_pct"] = t2_gain_pct;
  j["t2_min_min"] = t2_min_min;
  j["t3_gain_pct"] = t3_gain_pct;
  j["contract_currency"] = contract_currency;
  j["funding_interval"] = funding_interval;
  j["leverage_max"] = leverage_max;
  j["loop_enabled"] = loop_enabled;
  j["loop_interval"] = loop_interval;
  j["scan_start_hour"] = scan_start_hour;
  j["cooldown_min"] = cooldown_min;
  j["max_candidates"] = max_candidates;
  j["auto_approve_pumps"] = auto_approve_pumps;
  j["entry_tape_veto"] = entry_tape_veto;
  j["jv_pending_timeout"] = jv_pending_timeout;
  j["contextual_stop"] = contextual_stop;
  j["swing_pivot_k"] = swing_pivot_k;
  j["daily_max_consume_enabled"] = daily_max_consume_enabled;
  j["daily_max_consume_usd"] = daily_max_consume_usd;
  j["commission_filter_enabled"] = commission_filter_enabled;
  j["commission_per_share"] = commission_per_share;
  j["max_commission_pct"] = max_commission_pct;
  j["max_price"] = platform::num_or_null(max_price);
  j["min_relvol"] = min_relvol;
  j["min_volume"] = min_volume;
  j["risk_pct"] = risk_pct;
  j["rr_min"] = rr_min;
  if (forced_ticker) j["forced_ticker"] = *forced_ticker;
  return j;
}

}  // namespace zetrona::engine
