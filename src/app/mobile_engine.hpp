// What the phone's routes use of the engine: one read of everything the status answer shows, the
// event log, the broker's top gainers, the daily watchlist and the five commands. The program's
// implementation works over `JorvaneManager`; tests hand the server a scripted one.
//
// Callers may rely on: no method holds an engine lock when it returns, `snapshot` takes none across
// a broker call, and the flash close goes through the engine's closing claim (it never finalises a
// trade by itself: the engine's once-only finalisation does).
#pragma once

#include "platform/json.hpp"

#include <optional>
#include <string>

namespace zetrona::engine {
class JorvaneManager;
}

namespace zetrona::app {

struct MobileSnapshot {
  std::string state = "IDLE";
  bool active = false;
  std::optional<std::string> mode, market_mode;
  std::optional<double> daily_pnl;         // the open position's P&L at the last monitor poll
  long long trades_today = 0;
  std::optional<double> session_realized;
  bool pending_approval = false;
  Json close_failed = nullptr;
  Json market_pulse = nullptr;             // only from a broker that offers one
  Json position = nullptr;                 // PositionRecord or null
  Json candidate = nullptr;                // the candidate record or null
  Json ranked = Json::array();             // RankedEntry list
  Json log = Json::array();                // the newest engine events (EventLogEntry records)
  bool has_broker = false;
  std::string broker_name;
  bool broker_connected = false;
  std::string broker_tier;
};

class MobileEngine {
 public:
  virtual ~MobileEngine() = default;
  // The engine's state; `log` holds at most the newest `log_size` events.
  virtual MobileSnapshot snapshot(size_t log_size) = 0;
  // The newest `n` events, oldest first.
  virtual Json event_log(size_t n) = 0;
  // The engine broker's top gainers; nullopt when the engine has no broker or it is not
  // connected. Throws std::exception with the broker's error.
  virtual std::optional<Json> top_gainers(int limit) = 0;
  // The unexpired daily-watchlist entries, highest score first. Throws on an error.
  virtual Json watchlist() = 0;
  // Starts a session in automatic mode with loop mode on and the default loss limit, on the
  // broker the engine holds; answers the engine's own {ok, message}. May take a while.
  virtual Json start_auto_loop() = 0;
  virtual Json stop() = 0;
  virtual Json approve() = 0;
  virtual Json reject() = 0;

  struct FlashClose {
    bool claimed = false;  // false: another closer (monitor, stop) holds the position
    bool flat = false;     // the broker confirmed the position flat
    Json remaining = nullptr;
  };
  // Claims, closes (verified) and finalises the position on `ticker` with reason
  // "FLASH_CLOSE_MOBILE"; waits for all of it.
  virtual FlashClose flash_close(const std::string& ticker, double pnl) = 0;
};

// The program's engine behind the phone's routes.
class JorvaneMobileEngine final : public MobileEngine {
 public:
  explicit JorvaneMobileEngine(engine::JorvaneManager& engine) : _jv(engine) {}
  MobileSnapshot snapshot(size_t log_size) override;
  Json event_log(size_t n) override;
  std::optional<Json> top_gainers(int limit) override;
  Json watchlist() override;
  Json start_auto_loop() override;
  Json stop() override;
  Json approve() override;
  Json reject() override;
  FlashClose flash_close(const std::string& ticker, double pnl) override;

 private:
  engine::JorvaneManager& _jv;
};

}  // namespace zetrona::app
