// The economic calendar's side of the bridge: the program's calendar and its wrapper (empty until
// the calendar is started, and for the whole run when it is unavailable), the three bridge methods,
// the start-up step that creates and starts the calendar, and its two page pushes.
#pragma once

#include "app/economic_calendar_service.hpp"

#include <memory>
#include <mutex>

namespace zetrona::app {

class ScannerAPI;

// `_econ_cal` and `_econ_cal_api` of one program (tests hold their own).
struct EconCalSlot {
  std::shared_ptr<EconomicCalendar> calendar() const;
  std::shared_ptr<EconomicCalendarAPI> api() const;
  void set(std::shared_ptr<EconomicCalendar> cal, std::shared_ptr<EconomicCalendarAPI> api);

 private:
  mutable std::mutex _mu;
  std::shared_ptr<EconomicCalendar> _econ_cal;
  std::shared_ptr<EconomicCalendarAPI> _econ_cal_api;
};
EconCalSlot& program_econ_cal();

// get_economic_calendar(days_ahead, country, impact), get_today_economic(), refresh_economic_calendar();
// each answers the unavailable record while `slot` (or its calendar) is empty.
void register_calendar_methods(ScannerAPI& api, EconCalSlot* slot);

// The calendar's pushes into the main window: the surprise as an object literal, the refresh as a
// guarded call without argument.
EconomicCalendar::SurpriseCallback econ_surprise_push(ScannerAPI& api);
EconomicCalendar::RefreshCallback econ_refresh_push(ScannerAPI& api);

// Stops a calendar already in `slot`; when `available`, creates one with the two pushes and an hourly
// poll, its wrapper, starts it and prints its line.
void _init_econ_calendar(ScannerAPI& api, EconCalSlot& slot, bool available, EconomicCalendar::Options options = {});
// The shut-down's stop (waits at most the calendar's stop wait).
void stop_econ_calendar(EconCalSlot& slot);

}  // namespace zetrona::app
