// Threads of the program. Long-lived loops start through `ThreadRegistry` (named, tracked, with a
// stop token); short-lived work goes through an `Executor`, so tests can run it inline or wait for
// it. No exception escapes a thread: it is caught and printed.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace zetrona::platform {

class ThreadRegistry {
 public:
  static ThreadRegistry& instance();  // never destroyed: running loops end with the process
  // Starts `fn` on a new thread called `name` (cut to 15 bytes for the system).
  void start(const std::string& name, std::function<void(std::stop_token)> fn);
  void request_stop_all();
  // Names of the loops started and not yet returned.
  std::vector<std::string> running() const;

 private:
  struct Entry;
  mutable std::mutex _mu;
  std::vector<std::shared_ptr<Entry>> _entries;
};

// Runs `fn` on a detached thread called `name`, catching and printing any exception.
void spawn_daemon(const std::string& name, std::function<void()> fn);
// Names the calling thread.
void set_thread_name(const std::string& name);

class Executor {
 public:
  virtual ~Executor() = default;
  virtual void post(std::function<void()> task) = 0;
};

// One detached daemon thread per task (the production executor).
class DaemonExecutor final : public Executor {
 public:
  explicit DaemonExecutor(std::string name) : _name(std::move(name)) {}
  void post(std::function<void()> task) override;
  static DaemonExecutor& shared();

 private:
  std::string _name;
};

// Runs each task at once on the caller's thread.
class InlineExecutor final : public Executor {
 public:
  void post(std::function<void()> task) override;
};

// One thread per task, joined by `wait_idle` (tests wait for background work to finish).
class TrackedExecutor final : public Executor {
 public:
  ~TrackedExecutor() override;
  void post(std::function<void()> task) override;
  void wait_idle();

 private:
  std::mutex _mu;
  std::vector<std::thread> _threads;
};

}  // namespace zetrona::platform
