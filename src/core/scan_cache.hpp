// The per-day scan cache: the last verdict of each ticker scanned today, per scan mode, kept in
// memory so the chat commands and the window can work on it without a new model call. At most 20
// tickers per mode (the one stored earliest goes first); entries of an earlier local date are
// forgotten at the next store in their mode or the next read of their ticker.
//
// A read answers the cached record itself (shared): a caller that changes it changes the cache.
// The maps are guarded; the shared record is the caller's to change.
#pragma once

#include "platform/clock.hpp"
#include "platform/json.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zetrona::core {

inline constexpr size_t CACHE_MAX_ENTRIES = 20;

class ScanCache {
 public:
  explicit ScanCache(platform::Clock& clock = platform::system_clock());

  // Throws std::out_of_range for a mode the cache does not hold.
  void set(const std::string& mode, const std::string& ticker, Json data);
  // Stores `data` only while the ticker's record is still `seen` (the one a caller read and
  // changed a copy of): a record stored meanwhile by another writer is never overwritten.
  // Answers whether it stored. Throws std::out_of_range for a mode the cache does not hold.
  bool set_if_same(const std::string& mode, const std::string& ticker, const std::shared_ptr<Json>& seen, Json data);
  // Today's verdict, or an empty record. Throws std::out_of_range for an unknown mode.
  std::shared_ptr<Json> get(const std::string& mode, const std::string& ticker);
  // Empties one mode (creating it when unknown) or all; answers the modes emptied.
  std::vector<std::string> clear(const std::optional<std::string>& mode = std::nullopt);

  void set_clock(platform::Clock& clock);
  std::string today() const;

 private:
  struct Entry {
    std::shared_ptr<Json> data;
    double ts = 0;
    std::string day;
  };
  using ModeMap = std::vector<std::pair<std::string, Entry>>;  // insertion order

  ModeMap& mode_map(const std::string& mode);
  void purge_old(ModeMap& map, const std::string& today);

  mutable std::mutex _mu;
  platform::Clock* _clock;
  std::vector<std::pair<std::string, ModeMap>> _modes;
};

// The process's cache (the manual scanner's), on the system clock unless set.
ScanCache& last_scan_cache();
void set_scan_cache_clock(platform::Clock* clock);

void _cache_set(const std::string& mode, const std::string& ticker, Json data);
std::shared_ptr<Json> _cache_get(const std::string& mode, const std::string& ticker);
bool _cache_set_if_same(const std::string& mode, const std::string& ticker, const std::shared_ptr<Json>& seen, Json data);
// Prints "🗑️ Cache vidé : " and the modes emptied.
void clear_scan_cache(const std::optional<std::string>& mode = std::nullopt);
std::string _today_str();

}  // namespace zetrona::core
