#include "app/mobile_engine.hpp"

#include "brokers/adapter.hpp"
#include "engine/jorvane.hpp"
#include "platform/text.hpp"

#include <cmath>

namespace zetrona::app {

namespace {
std::optional<double> finite(double v) { return std::isfinite(v) ? std::optional<double>(v) : std::nullopt; }

Json events_json(const std::vector<engine::EventLogEntry>& events) {
  Json out = Json::array();
  for (const auto& e : events) out.push_back(e.to_json());
  return out;
}
}  // namespace

MobileSnapshot JorvaneMobileEngine::snapshot(size_t log_size) {
  MobileSnapshot s;
  s.state = engine::state_name(_jv.state());
  s.active = _jv.active();
  s.mode = _jv._mode.get();
  s.market_mode = _jv._market_mode.get();
  s.daily_pnl = finite(_jv._daily_pnl.load());
  const engine::DayCounters day = _jv._limits.counters();
  s.trades_today = day.trades_today;
  s.session_realized = finite(day.session_realized);
  s.pending_approval = _jv._pending_approval.load();
  s.close_failed = _jv._close_failed.get();
  s.position = _jv.position();
  s.candidate = _jv.candidate();
  s.ranked = _jv._ranked.get();
  s.log = events_json(_jv.log_tail(log_size));
  // The broker is read with no engine lock held.
  if (brokers::BrokerAdapter* b = _jv.broker()) {
    s.has_broker = true;
    s.broker_name = b->name();
    s.broker_connected = b->connected();
    s.broker_tier = b->data_tier();
    s.market_pulse = b->market_pulse();
  }
  return s;
}

Json JorvaneMobileEngine::event_log(size_t n) { return events_json(_jv.log_tail(n)); }

std::optional<Json> JorvaneMobileEngine::top_gainers(int limit) {
  brokers::BrokerAdapter* b = _jv.broker();
  if (!b || !b->connected()) return std::nullopt;
  return b->get_top_gainers(limit);
}

Json JorvaneMobileEngine::watchlist() { return _jv.get_watchlist(); }

Json JorvaneMobileEngine::start_auto_loop() { return _jv.start("AUTO", -100.0, true); }

Json JorvaneMobileEngine::stop() { return _jv.stop(); }

Json JorvaneMobileEngine::approve() { return _jv.approve_trade(); }

Json JorvaneMobileEngine::reject() { return _jv.reject_trade(); }

MobileEngine::FlashClose JorvaneMobileEngine::flash_close(const std::string& ticker, double pnl) {
  FlashClose out;
  const double asked_at = _jv.clock().epoch();
  out.claimed = _jv._close_after_fill(ticker, pnl, "FLASH_CLOSE_MOBILE");
  if (!out.claimed) return out;
  // The finalisation leaves a close-failed record when the broker did not confirm the position flat.
  const Json failed = _jv._close_failed.get();
  const bool this_close_failed =
      failed.is_object() &&
      platform::to_upper_ascii(platform::str_or(failed, "ticker", "")) == platform::to_upper_ascii(ticker) &&
      platform::num_or(failed, "ts", 0.0) >= asked_at - 1.0;
  out.flat = !this_close_failed;
  if (this_close_failed && failed.contains("remaining")) out.remaining = failed["remaining"];
  return out;
}

}  // namespace zetrona::app
