// The status record the page and the phone read. It takes no engine lock: every member it reads
// is atomic or guarded by its own short lock, so it can be built from any thread at any time.
#include "engine/jorvane.hpp"

#include "platform/numbers.hpp"

#include <cmath>

namespace zetrona::engine {

using platform::round_to;

void null_non_finite(Json& value) {
  if (value.is_number_float()) {
    if (!std::isfinite(value.get<double>())) value = nullptr;
  } else if (value.is_object() || value.is_array()) {
    for (auto& v : value) null_non_finite(v);
  }
}

namespace {
Json opt(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }
}  // namespace

Json JorvaneManager::status_dict() const {
  auto* b = broker();
  Json position = _position.get();
  const bool has_position = !position.is_null();
  const BrainParams bp = _bp.get();
  const DayCounters day = _limits.counters();
  const SessionCosts costs = _limits.session_costs();

  Json s = Json::object();
  s["state"] = state_name(_state.load());
  s["active"] = _active.load();
  s["mode"] = _mode.get();
  s["effective_mode"] = "AUTO";
  s["broker"] = b ? Json(b->name()) : Json(nullptr);
  s["data_tier"] = b ? b->data_tier() : std::string("NONE");
  s["position"] = std::move(position);
  s["candidate"] = _candidate.get();
  s["daily_pnl"] = round_to(day.session_realized + (has_position ? _daily_pnl.load() : 0.0), 2);
  s["loss_limit"] = _daily_loss_limit.load();
  s["trades_today"] = day.trades_today;
  s["max_trades"] = _max_trades_day.load();
  s["session_realized"] = round_to(day.session_realized, 2);
  s["session_peak"] = round_to(day.session_peak, 2);
  s["session_owner"] = opt(_session_owner.get());
  s["daily_target"] = _daily_target.load();
  s["max_trades_hot"] = _max_trades_hot.load();
  s["protection_mode"] = _protection_mode.load();
  s["continuous"] = _continuous_session.load();
  s["scaling"] = Json{{"enabled", _scaling_enabled.load()},
                      {"scale_ins", _scale_ins_done.load()},
                      {"max", _max_scale_ins.load()}};
  s["forced_ticker"] = opt(bp.forced_ticker);
  s["strategy"] = opt(_strategy.get());
  s["highest"] = round_to(_highest_price.load(), 4);
  s["runner_trail"] = round_to(_runner_trail.load(), 4);
  s["tp1_done"] = _tp1_done.load();
  s["halt"] = _halt_detected.load();
  s["technicals"] = _get_technicals_snapshot();
  Json log = Json::array();
  for (const auto& e : log_tail(50)) log.push_back(e.to_json());
  s["log"] = std::move(log);
  s["token_stats"] = costs.token_stats;
  s["session_cost_usd"] = round_to(costs.cost, 4);
  s["session_cost_ops_usd"] = round_to(costs.cost_ops, 4);
  s["session_tokens"] = costs.tokens;
  s["session_scans"] = costs.scans;
  s["session_ops"] = costs.ops;
  s["ranked"] = _ranked.get();
  s["pending_approval"] = _pending_approval.load();
  s["close_failed"] = _close_failed.get();
  s["market_mode"] = _market_mode.get();
  s["loop_mode_active"] = _loop_mode.load();

  // A satellite that fails reads as absent: the record is always answered.
  bool pm_running = false;
  long long pm_count = 0;
  Json pm_top = nullptr;
  if (_pm_intel) {
    try {
      pm_running = _pm_intel->is_running();
      Json list = _pm_intel->get_priority_candidates();
      pm_count = list.is_array() || list.is_object() ? static_cast<long long>(list.size()) : 0;
      Json top = _pm_intel->get_top_pick();
      if (top.is_object() && top.contains("ticker")) pm_top = top["ticker"];
    } catch (...) {
      pm_running = false;
      pm_count = 0;
      pm_top = nullptr;
    }
  }
  s["pm_intel_running"] = pm_running;
  s["pm_priority_count"] = pm_count;
  s["pm_top_pick"] = std::move(pm_top);

  null_non_finite(s);
  return s;
}

}  // namespace zetrona::engine
