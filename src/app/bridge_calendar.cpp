#include "app/bridge_calendar.hpp"

#include "app/bridge_context.hpp"
#include "app/scanner_api.hpp"
#include "platform/print.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

namespace zetrona::app {

namespace {

const char* UNAVAILABLE_EVENTS = R"({"success": false, "events": [], "count": 0})";
const char* UNAVAILABLE_REFRESH = R"({"success": false, "message": "Calendrier non initialisé"})";

// The page's `days_ahead` as a whole number (14 when absent or unreadable).
int days_arg(const Json& args) {
  Json v = arg_at(args, 0);
  std::optional<double> d;
  if (v.is_number()) d = v.get<double>();
  if (v.is_string()) d = platform::get_number(Json{{"v", v}}, "v");
  if (!d || !std::isfinite(*d)) return 14;
  return static_cast<int>(std::clamp(std::trunc(*d), -1.0, 36600.0));
}

std::optional<std::string> filter_arg(const Json& args, size_t i) {
  auto t = arg_opt_text(args, i);
  if (!t || t->empty()) return std::nullopt;
  return t;
}

}  // namespace

std::shared_ptr<EconomicCalendar> EconCalSlot::calendar() const {
  std::lock_guard g(_mu);
  return _econ_cal;
}
std::shared_ptr<EconomicCalendarAPI> EconCalSlot::api() const {
  std::lock_guard g(_mu);
  return _econ_cal_api;
}
void EconCalSlot::set(std::shared_ptr<EconomicCalendar> cal, std::shared_ptr<EconomicCalendarAPI> api) {
  std::lock_guard g(_mu);
  _econ_cal = std::move(cal);
  _econ_cal_api = std::move(api);
}

EconCalSlot& program_econ_cal() {
  static auto* slot = new EconCalSlot();
  return *slot;
}

void register_calendar_methods(ScannerAPI& api, EconCalSlot* slot) {
  auto wrapper = [slot]() { return slot ? slot->api() : nullptr; };
  api.add_method("get_economic_calendar", [wrapper](const Json& args) -> std::string {
    auto cal = wrapper();
    if (!cal) return UNAVAILABLE_EVENTS;
    return cal->get_calendar(days_arg(args), filter_arg(args, 1), filter_arg(args, 2));
  });
  api.add_method("get_today_economic", [wrapper](const Json&) -> std::string {
    auto cal = wrapper();
    if (!cal) return UNAVAILABLE_EVENTS;
    return cal->get_today();
  });
  api.add_method("refresh_economic_calendar", [wrapper](const Json&) -> std::string {
    auto cal = wrapper();
    if (!cal) return UNAVAILABLE_REFRESH;
    return cal->refresh();
  });
}

EconomicCalendar::SurpriseCallback econ_surprise_push(ScannerAPI& api) {
  return [&api](const std::vector<Json>& changes) {
    try {
      api.push(page_callbacks::EconCalSurprise, platform::dump_compact(Json{{"changes", changes}}));
    } catch (const std::exception& e) {
      platform::print_line(std::string("[EconCal] callback error: ") + e.what());
    }
  };
}

EconomicCalendar::RefreshCallback econ_refresh_push(ScannerAPI& api) {
  return [&api]() {
    try {
      api.push(page_callbacks::EconCalRefresh, {});
    } catch (const std::exception& e) {
      platform::print_line(std::string("[EconCal] on_refresh UI error: ") + e.what());
    }
  };
}

void _init_econ_calendar(ScannerAPI& api, EconCalSlot& slot, bool available, EconomicCalendar::Options options) {
  if (auto old = slot.calendar()) {
    try {
      old->stop();
    } catch (...) {
    }
  }
  if (!available) return;
  auto cal = std::make_shared<EconomicCalendar>(econ_surprise_push(api), econ_refresh_push(api), POLL_INTERVAL_SECONDS,
                                                std::move(options));
  slot.set(cal, std::make_shared<EconomicCalendarAPI>(cal));
  cal->start();
  platform::print_line("📅 Calendrier économique démarré (Nasdaq)");
}

void stop_econ_calendar(EconCalSlot& slot) {
  if (auto cal = slot.calendar()) cal->stop();
}

}  // namespace zetrona::app
