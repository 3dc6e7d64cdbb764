#include "platform/threads.hpp"

#include "platform/print.hpp"

#include <pthread.h>

#include <atomic>
#include <exception>

namespace zetrona::platform {

struct ThreadRegistry::Entry {
  std::string name;
  std::jthread thread;
  std::atomic<bool> done{false};
};

namespace {
void run_guarded(const std::string& name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    print_line("❌ Thread " + name + " : " + e.what());
  } catch (...) {
    print_line("❌ Thread " + name + " : erreur inconnue");
  }
}
}  // namespace

void set_thread_name(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

ThreadRegistry& ThreadRegistry::instance() {
  static auto* reg = new ThreadRegistry();
  return *reg;
}

void ThreadRegistry::start(const std::string& name, std::function<void(std::stop_token)> fn) {
  auto entry = std::make_shared<Entry>();
  entry->name = name;
  std::lock_guard g(_mu);
  std::weak_ptr<Entry> weak = entry;
  entry->thread = std::jthread([name, fn = std::move(fn), weak](std::stop_token st) {
    set_thread_name(name);
    run_guarded(name, [&] { fn(st); });
    if (auto e = weak.lock()) e->done = true;
  });
  _entries.push_back(std::move(entry));
}

void ThreadRegistry::request_stop_all() {
  std::lock_guard g(_mu);
  for (auto& e : _entries) e->thread.request_stop();
}

std::vector<std::string> ThreadRegistry::running() const {
  std::lock_guard g(_mu);
  std::vector<std::string> names;
  for (const auto& e : _entries)
    if (!e->done) names.push_back(e->name);
  return names;
}

void spawn_daemon(const std::string& name, std::function<void()> fn) {
  std::thread([name, fn = std::move(fn)] {
    set_thread_name(name);
    run_guarded(name, fn);
  }).detach();
}

void DaemonExecutor::post(std::function<void()> task) { spawn_daemon(_name, std::move(task)); }

DaemonExecutor& DaemonExecutor::shared() {
  static auto* ex = new DaemonExecutor("daemon");
  return *ex;
}

void InlineExecutor::post(std::function<void()> task) { run_guarded("inline", task); }

TrackedExecutor::~TrackedExecutor() { wait_idle(); }

void TrackedExecutor::post(std::function<void()> task) {
  std::lock_guard g(_mu);
  _threads.emplace_back([task = std::move(task)] { run_guarded("task", task); });
}

void TrackedExecutor::wait_idle() {
  for (;;) {
    std::vector<std::thread> batch;
    {
      std::lock_guard g(_mu);
      batch.swap(_threads);
    }
    if (batch.empty()) return;
    for (auto& t : batch)
      if (t.joinable()) t.join();
  }
}

}  // namespace zetrona::platform
