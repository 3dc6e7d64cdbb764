#include "app/gateway_restart.hpp"

#include "app/singletons.hpp"
#include "brokers/ibkr/ibkr_manager.hpp"
#include "engine/jorvane.hpp"
#include "platform/print.hpp"
#include "platform/threads.hpp"

#include <date/date.h>

#include <algorithm>
#include <exception>
#include <tuple>

namespace zetrona::app {

using platform::print_line;

double _seconds_until(int hour, platform::Clock& clock) {
  const platform::WallTime now = clock.now();
  const platform::ZonedTime et = platform::eastern_parts(now);
  platform::WallTime target = platform::eastern_to_wall(et.year, et.month, et.day, hour);
  if (target <= now) {
    const date::year_month_day next{date::sys_days{date::year{et.year} / et.month / et.day} + date::days{1}};
    target = platform::eastern_to_wall(static_cast<int>(next.year()), static_cast<int>(static_cast<unsigned>(next.month())),
                                       static_cast<int>(static_cast<unsigned>(next.day())), hour);
  }
  return std::max(60.0, std::chrono::duration<double>(target - now).count());
}

GatewayRestart::GatewayRestart(platform::Clock& clock, brokers::IBKRManager& ib, engine::JorvaneManager& engine,
                               int hour_et)
    : _clock(clock), _ib(ib), _engine(engine), _hour(hour_et) {}

void GatewayRestart::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (!_clock.sleep_for(platform::seconds(_seconds_until(_hour, _clock)), stop)) return;
    refresh_once(stop);
    if (!_clock.sleep_for(std::chrono::seconds(90), stop)) return;
  }
}

void GatewayRestart::refresh_once(std::stop_token stop) {
  try {
    if (!_ib.connected()) {
      print_line("[GatewayRestart] _ibkr non connecté — skip");
      return;
    }
    if (!_engine.begin_gateway_refresh()) {
      print_line("[GatewayRestart] JORVANE actif / position vivante — restart REPORTÉ");
      return;
    }
    struct Done {
      engine::JorvaneManager& engine;
      ~Done() { engine.end_gateway_refresh(); }
    } done{_engine};
    std::string host = "127.0.0.1";
    int port = 4002;
    if (auto last = _ib.last_connection()) std::tie(host, port) = *last;
    print_line("[GatewayRestart] 🔄 Rafraîchissement session IB Gateway (" + host + ":" + std::to_string(port) + ")...");
    // The adapter's connect does nothing while it is still connected: the disconnect comes first.
    _ib.disconnect();
    _clock.sleep_for(std::chrono::seconds(3), stop);
    auto [ok, message] = _ib.connect(host, port);
    print_line(std::string("[GatewayRestart] ") + (ok ? "✅" : "❌") + " reconnect : " + message);
  } catch (const std::exception& e) {
    print_line(std::string("[GatewayRestart] erreur : ") + e.what());
  } catch (...) {
    print_line("[GatewayRestart] erreur : erreur inconnue");
  }
}

void _start_gateway_restart_scheduler(int hour_et) {
  platform::ThreadRegistry::instance().start("GatewayRestart", [hour_et](std::stop_token stop) {
    platform::Clock& clock = brokers::_ibkr().clock();
    GatewayRestart restart(clock, brokers::_ibkr(), _jorvane(), hour_et);
    restart.run(stop);
  });
  print_line("[GatewayRestart] scheduler armé — restart quotidien ~" + std::to_string(hour_et) + "h ET");
}

}  // namespace zetrona::app
