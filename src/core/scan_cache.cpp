#include "core/scan_cache.hpp"

#include "platform/print.hpp"

#include <algorithm>
#include <stdexcept>

namespace zetrona::core {

ScanCache::ScanCache(platform::Clock& clock) : _clock(&clock) {
  for (const char* m : {"intraday", "crypto", "forex", "alpha-board"}) _modes.emplace_back(m, ModeMap{});
}

void ScanCache::set_clock(platform::Clock& clock) {
  std::lock_guard g(_mu);
  _clock = &clock;
}

std::string ScanCache::today() const {
  std::lock_guard g(_mu);
  return _clock->local().date_key();
}

ScanCache::ModeMap& ScanCache::mode_map(const std::string& mode) {
  for (auto& [name, map] : _modes)
    if (name == mode) return map;
  throw std::out_of_range("mode de cache inconnu : " + mode);
}

void ScanCache::purge_old(ModeMap& map, const std::string& today) {
  std::erase_if(map, [&](const auto& kv) { return kv.second.day != today; });
}

void ScanCache::set(const std::string& mode, const std::string& ticker, Json data) {
  std::lock_guard g(_mu);
  ModeMap& map = mode_map(mode);
  std::string today = _clock->local().date_key();
  purge_old(map, today);
  Entry e{std::make_shared<Json>(std::move(data)), _clock->epoch(), today};
  auto it = std::find_if(map.begin(), map.end(), [&](const auto& kv) { return kv.first == ticker; });
  if (it != map.end()) {
    it->second = std::move(e);  // replaced in place
    return;
  }
  if (map.size() >= CACHE_MAX_ENTRIES) {
    auto oldest = map.begin();
    for (auto i = map.begin(); i != map.end(); ++i)
      if (i->second.ts < oldest->second.ts) oldest = i;
    map.erase(oldest);
  }
  map.emplace_back(ticker, std::move(e));
}

bool ScanCache::set_if_same(const std::string& mode, const std::string& ticker, const std::shared_ptr<Json>& seen,
                            Json data) {
  std::lock_guard g(_mu);
  ModeMap& map = mode_map(mode);
  auto it = std::find_if(map.begin(), map.end(), [&](const auto& kv) { return kv.first == ticker; });
  if (it == map.end() || it->second.data != seen || it->second.day != _clock->local().date_key()) return false;
  it->second.data = std::make_shared<Json>(std::move(data));
  return true;
}

std::shared_ptr<Json> ScanCache::get(const std::string& mode, const std::string& ticker) {
  std::lock_guard g(_mu);
  ModeMap& map = mode_map(mode);
  auto it = std::find_if(map.begin(), map.end(), [&](const auto& kv) { return kv.first == ticker; });
  if (it == map.end()) return std::make_shared<Json>(Json::object());
  if (it->second.day != _clock->local().date_key()) {
    map.erase(it);
    return std::make_shared<Json>(Json::object());
  }
  return it->second.data;
}

std::vector<std::string> ScanCache::clear(const std::optional<std::string>& mode) {
  std::lock_guard g(_mu);
  std::vector<std::string> cleared;
  if (!mode) {
    for (auto& [name, map] : _modes) {
      map.clear();
      cleared.push_back(name);
    }
    return cleared;
  }
  try {
    mode_map(*mode).clear();
  } catch (const std::out_of_range&) {
    _modes.emplace_back(*mode, ModeMap{});
  }
  cleared.push_back(*mode);
  return cleared;
}

ScanCache& last_scan_cache() {
  static auto* cache = new ScanCache();
  return *cache;
}

void set_scan_cache_clock(platform::Clock* clock) {
  last_scan_cache().set_clock(clock ? *clock : platform::system_clock());
}

void _cache_set(const std::string& mode, const std::string& ticker, Json data) {
  last_scan_cache().set(mode, ticker, std::move(data));
}

std::shared_ptr<Json> _cache_get(const std::string& mode, const std::string& ticker) {
  return last_scan_cache().get(mode, ticker);
}

bool _cache_set_if_same(const std::string& mode, const std::string& ticker, const std::shared_ptr<Json>& seen, Json data) {
  return last_scan_cache().set_if_same(mode, ticker, seen, std::move(data));
}

void clear_scan_cache(const std::optional<std::string>& mode) {
  std::vector<std::string> modes = last_scan_cache().clear(mode);
  std::string list;
  for (const auto& m : modes) list += (list.empty() ? "" : ", ") + m;
  platform::print_line("🗑️ Cache vidé : " + list);
}

std::string _today_str() { return last_scan_cache().today(); }

}  // namespace zetrona::core
