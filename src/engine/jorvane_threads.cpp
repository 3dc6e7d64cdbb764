// The engine's own threads: each phase runs on a named thread that the engine tracks and joins
// when it is destroyed, so no loop outlives the members it works on, and counts for the clock while it
// runs (`Clock::Track`). No exception escapes one.
#include "engine/jorvane.hpp"

#include "platform/print.hpp"
#include "platform/threads.hpp"

namespace zetrona::engine {

void JorvaneManager::_spawn(const std::string& name, std::function<void()> fn) {
  auto entry = std::make_shared<EngineThread>();
  std::vector<std::shared_ptr<EngineThread>> finished;
  std::lock_guard g(_threads_mu);
  // Threads that have returned are joined here so the list stays short.
  std::erase_if(_threads, [&](const auto& t) {
    if (!t->done.load() || t->thread.get_id() == std::this_thread::get_id()) return false;
    finished.push_back(t);
    return true;
  });
  for (auto& t : finished)
    if (t->thread.joinable()) t->thread.join();
  // The thread counts for the clock from now on, before it runs, so a clock that waits for its
  // tracked threads never moves time past a thread that has not started yet.
  auto track = std::make_unique<platform::Clock::Track>(_clock, platform::Clock::Track::Start::on_adopt);
  entry->thread = std::thread([entry, name, fn = std::move(fn), track = std::move(track)]() mutable {
    track->adopt();
    platform::set_thread_name(name);
    try {
      fn();
    } catch (const std::exception& e) {
      platform::print_line("[Jorvane] " + name + " : " + e.what());
    } catch (...) {
      platform::print_line("[Jorvane] " + name + " : erreur inconnue");
    }
    track.reset();
    entry->done = true;
  });
  _threads.push_back(std::move(entry));
}

void JorvaneManager::join_threads() {
  for (;;) {
    std::vector<std::shared_ptr<EngineThread>> batch;
    {
      std::lock_guard g(_threads_mu);
      std::erase_if(_threads, [&](const auto& t) {
        if (t->thread.get_id() == std::this_thread::get_id()) return false;
        batch.push_back(t);
        return true;
      });
    }
    if (batch.empty()) return;
    for (auto& t : batch)
      if (t->thread.joinable()) t->thread.join();
  }
}

void JorvaneManager::_start_focus_thread() {
  _spawn("JvFocus", [this] {
    if (_seams.focus_loop) _seams.focus_loop(*this);
  });
}

void JorvaneManager::_start_monitor_thread() {
  _monitor_running = true;
  _spawn("JvMonitor", [this] {
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag = false; }
    } done{_monitor_running};
    if (_seams.position_monitor) _seams.position_monitor(*this);
  });
}

}  // namespace zetrona::engine
