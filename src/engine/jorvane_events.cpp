// The event log: every engine decision is recorded, printed on one fixed-format line and pushed
// to the status listeners.
#include "engine/jorvane.hpp"

#include "platform/print.hpp"
#include "platform/text.hpp"

namespace zetrona::engine {

Json EventLogEntry::to_json() const {
  Json j = Json::object();
  j["ts"] = ts;
  j["level"] = level;
  j["event"] = event;
  j["detail"] = detail;
  j["owner"] = owner ? Json(*owner) : Json(nullptr);
  return j;
}

void JorvaneManager::_log_event(const std::string& event, const std::string& detail, const std::string& level) {
  EventLogEntry e;
  e.ts = _clock.eastern().format("%H:%M:%S") + " ET";
  e.level = level;
  e.event = event;
  e.detail = platform::make_valid_utf8(detail);
  e.owner = _session_owner.get();
  const std::string line = "[JORVANE] [" + e.ts + "] [" + e.level + "] " + e.event + " -- " + e.detail;
  {
    std::lock_guard g(_log_mu);
    _log.push_back(std::move(e));
    while (_log.size() > EVENT_LOG_CAP) _log.pop_front();
  }
  platform::print_line(line);

  std::vector<std::shared_ptr<const Listener>> listeners;
  {
    std::lock_guard g(_listeners_mu);
    for (const auto& [_, l] : _listeners) listeners.push_back(l);
  }
  if (listeners.empty()) return;
  // A failed push (or a failed status) never touches the event: it stays recorded and printed.
  // Each form is built once for all the listeners that take it.
  std::optional<Json> record;
  std::optional<std::string> text;
  for (const auto& l : listeners) {
    try {
      if (l->text) {
        if (!text) text = status_text();
        l->text(*text);
      } else if (l->record) {
        if (!record) record = status_dict();
        l->record(*record);
      }
    } catch (...) {
    }
  }
}

std::vector<EventLogEntry> JorvaneManager::log_tail(size_t n) const {
  std::lock_guard g(_log_mu);
  size_t from = _log.size() > n ? _log.size() - n : 0;
  return {_log.begin() + static_cast<std::ptrdiff_t>(from), _log.end()};
}

size_t JorvaneManager::log_size() const {
  std::lock_guard g(_log_mu);
  return _log.size();
}

void JorvaneManager::clear_log() {
  std::lock_guard g(_log_mu);
  _log.clear();
}

int JorvaneManager::add_listener(StatusListener listener) {
  std::lock_guard g(_listeners_mu);
  int id = _next_listener_id++;
  _listeners.emplace_back(id, std::make_shared<const Listener>(Listener{std::move(listener), {}}));
  return id;
}

int JorvaneManager::add_text_listener(StatusTextListener listener) {
  std::lock_guard g(_listeners_mu);
  int id = _next_listener_id++;
  _listeners.emplace_back(id, std::make_shared<const Listener>(Listener{{}, std::move(listener)}));
  return id;
}

void JorvaneManager::remove_listener(int id) {
  std::lock_guard g(_listeners_mu);
  std::erase_if(_listeners, [id](const auto& p) { return p.first == id; });
}

}  // namespace zetrona::engine
