// Child processes for tests that run real programs: the program itself, Xvfb, X tools.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zetrona::testing {

class ChildProcess {
 public:
  // Starts `argv` with the environment changed by `env` (a value of nullopt removes the variable),
  // its standard output and error into `output` (or /dev/null when empty).
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env = {},
               const std::filesystem::path& output = {});
  ~ChildProcess();  // kills a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return _pid; }
  bool running();
  // The exit code (128 + signal when killed), or nullopt when still running after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  void terminate();  // SIGTERM, then SIGKILL after a short grace

 private:
  int _pid = -1;
  std::optional<int> _status;
};

// Runs a command to its end and answers its standard output ("" when it could not run).
std::string run_output(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env = {});

// Polls `ready` every 20 ms until it answers true or `timeout` passes. Answers the last result.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout);

// A private X server for one test (Xvfb picks a free display number).
class XvfbDisplay {
 public:
  XvfbDisplay(int width = 1280, int height = 900);
  ~XvfbDisplay();
  bool ok() const { return !_display.empty(); }
  const std::string& display() const { return _display; }  // ":N"

 private:
  int _pid = -1;
  std::string _display;
};

bool program_exists(const std::string& name);

}  // namespace zetrona::testing
