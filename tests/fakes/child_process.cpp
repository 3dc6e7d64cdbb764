#include "fakes/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace zetrona::testing {

namespace {
[[noreturn]] void exec_child(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env) {
  for (const auto& [k, v] : env) {
    if (v) ::setenv(k.c_str(), v->c_str(), 1);
    else ::unsetenv(k.c_str());
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}
int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}
}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
                           const std::filesystem::path& output) {
  _pid = ::fork();
  if (_pid == 0) {
    ::setpgid(0, 0);
    int fd = ::open(output.empty() ? "/dev/null" : output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, 0);
    exec_child(argv, env);
  }
}

ChildProcess::~ChildProcess() {
  if (_pid > 0 && !_status) terminate();
}

bool ChildProcess::running() { return !wait_exit(std::chrono::milliseconds(0)).has_value(); }

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (_status) return _status;
  if (_pid <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(_pid, &st, WNOHANG);
    if (r == _pid) {
      _status = decode(st);
      return _status;
    }
    if (r < 0) {
      _status = -1;
      return _status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::terminate() {
  if (_pid <= 0 || _status) return;
  ::kill(-_pid, SIGTERM);
  ::kill(_pid, SIGTERM);
  if (!wait_exit(std::chrono::milliseconds(3000))) {
    ::kill(-_pid, SIGKILL);
    ::kill(_pid, SIGKILL);
    wait_exit(std::chrono::milliseconds(3000));
  }
}

std::string run_output(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env) {
  int fds[2];
  if (::pipe(fds) != 0) return "";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 2);
    exec_child(argv, env);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return out;
}

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return ready();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool program_exists(const std::string& name) {
  return !run_output({"sh", "-c", "command -v " + name}).empty();
}

XvfbDisplay::XvfbDisplay(int width, int height) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  _pid = ::fork();
  if (_pid == 0) {
    ::close(fds[0]);
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    std::string fd = std::to_string(fds[1]);
    exec_child({"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp"}, {});
  }
  ::close(fds[1]);
  // Xvfb writes its display number once it accepts clients.
  std::string number;
  pollfd pfd{fds[0], POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (::poll(&pfd, 1, 100) <= 0) continue;
    char c;
    ssize_t n = ::read(fds[0], &c, 1);
    if (n <= 0) break;
    if (c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  if (!number.empty()) _display = ":" + number;
}

XvfbDisplay::~XvfbDisplay() {
  if (_pid > 0) {
    ::kill(_pid, SIGTERM);
    int st;
    ::waitpid(_pid, &st, 0);
  }
}

}  // namespace zetrona::testing
