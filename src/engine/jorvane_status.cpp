// The status record the page and the phone read. It takes no engine lock: every member it reads
// is atomic or guarded by its own short lock, so it can be built from any thread at any time.
#include "engine/jorvane.hpp"

#include "platform/json_writer.hpp"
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

// The pre-market satellite's three fields; a satellite that fails reads as absent.
struct PmFields {
  bool running = false;
  long long count = 0;
  Json top = nullptr;
};

PmFields pm_fields(const std::shared_ptr<PreMarketView>& pm) {
  PmFields f;
  if (!pm) return f;
  try {
    f.running = pm->is_running();
    Json list = pm->get_priority_candidates();
    f.count = list.is_array() || list.is_object() ? static_cast<long long>(list.size()) : 0;
    Json top = pm->get_top_pick();
    if (top.is_object() && top.contains("ticker")) f.top = top["ticker"];
  } catch (...) {
    f = PmFields{};
  }
  return f;
}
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
  PmFields pm = pm_fields(_pm_intel);
  s["pm_intel_running"] = pm.running;
  s["pm_priority_count"] = pm.count;
  s["pm_top_pick"] = std::move(pm.top);

  null_non_finite(s);
  return s;
}

// The same record as `status_dict`, key for key, written as text: the nested records are written
// from under their own short locks and the event log from under the log's lock, so nothing is
// copied on the way. A non-finite number reads null at any depth, as in the record.
std::string JorvaneManager::status_text() const {
  auto* b = broker();
  const BrainParams bp = _bp.get();
  const DayCounters day = _limits.counters();
  const SessionCosts costs = _limits.session_costs();
  const auto write_json = [](platform::JsonWriter& w) { return [&w](const Json& v) { w.json(v); }; };

  platform::JsonWriter w(16 * 1024);
  w.begin_object();
  w.key("state").str(state_name(_state.load()));
  w.key("active").boolean(_active.load());
  w.key("mode");
  _mode.read([&w](const std::string& m) { w.str(m); });
  w.key("effective_mode").str("AUTO");
  w.key("broker");
  if (b) {
    w.str(b->name());
  } else {
    w.null();
  }
  w.key("data_tier").str(b ? b->data_tier() : std::string("NONE"));
  w.key("position");
  const bool has_position = _position.read([&w](const Json& p) {
    w.json(p);
    return !p.is_null();
  });
  w.key("candidate");
  _candidate.read(write_json(w));
  w.key("daily_pnl").num(round_to(day.session_realized + (has_position ? _daily_pnl.load() : 0.0), 2));
  w.key("loss_limit").num(_daily_loss_limit.load());
  w.key("trades_today").integer(day.trades_today);
  w.key("max_trades").integer(_max_trades_day.load());
  w.key("session_realized").num(round_to(day.session_realized, 2));
  w.key("session_peak").num(round_to(day.session_peak, 2));
  w.key("session_owner");
  _session_owner.read([&w](const std::optional<std::string>& o) { w.str_or_null(o); });
  w.key("daily_target").num(_daily_target.load());
  w.key("max_trades_hot").integer(_max_trades_hot.load());
  w.key("protection_mode").boolean(_protection_mode.load());
  w.key("continuous").boolean(_continuous_session.load());
  w.key("scaling").begin_object();
  w.key("enabled").boolean(_scaling_enabled.load());
  w.key("scale_ins").integer(_scale_ins_done.load());
  w.key("max").integer(_max_scale_ins.load());
  w.end_object();
  w.key("forced_ticker").str_or_null(bp.forced_ticker);
  w.key("strategy");
  _strategy.read([&w](const std::optional<std::string>& st) { w.str_or_null(st); });
  w.key("highest").num(round_to(_highest_price.load(), 4));
  w.key("runner_trail").num(round_to(_runner_trail.load(), 4));
  w.key("tp1_done").boolean(_tp1_done.load());
  w.key("halt").boolean(_halt_detected.load());
  w.key("technicals");
  _write_technicals_snapshot(w);
  w.key("log").begin_array();
  {
    std::lock_guard g(_log_mu);
    const size_t from = _log.size() > 50 ? _log.size() - 50 : 0;
    for (size_t i = from; i < _log.size(); ++i) {
      const EventLogEntry& e = _log[i];
      w.begin_object();
      w.key("ts").str(e.ts).key("level").str(e.level).key("event").str(e.event).key("detail").str(e.detail);
      w.key("owner").str_or_null(e.owner);
      w.end_object();
    }
  }
  w.end_array();
  w.key("token_stats").json(costs.token_stats);
  w.key("session_cost_usd").num(round_to(costs.cost, 4));
  w.key("session_cost_ops_usd").num(round_to(costs.cost_ops, 4));
  w.key("session_tokens").integer(costs.tokens);
  w.key("session_scans").integer(costs.scans);
  w.key("session_ops").integer(costs.ops);
  w.key("ranked");
  _ranked.read(write_json(w));
  w.key("pending_approval").boolean(_pending_approval.load());
  w.key("close_failed");
  _close_failed.read(write_json(w));
  w.key("market_mode");
  _market_mode.read([&w](const std::string& m) { w.str(m); });
  w.key("loop_mode_active").boolean(_loop_mode.load());
  const PmFields pm = pm_fields(_pm_intel);
  w.key("pm_intel_running").boolean(pm.running);
  w.key("pm_priority_count").integer(pm.count);
  w.key("pm_top_pick").json(pm.top);
  w.end_object();
  return w.take();
}

}  // namespace zetrona::engine
