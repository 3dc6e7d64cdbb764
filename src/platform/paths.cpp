#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace zetrona::platform {

fs::path executable_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path();
  return exe.parent_path();
}

namespace {
std::mutex& env_mutex() {
  static auto* mu = new std::mutex();
  return *mu;
}
}  // namespace

std::optional<std::string> env_var(const char* name) {
  std::lock_guard g(env_mutex());
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

void set_env_var(const char* name, const std::string& value) {
  std::lock_guard g(env_mutex());
  if (value.empty())
    ::unsetenv(name);
  else
    ::setenv(name, value.c_str(), 1);
}

fs::path home_dir() {
  if (auto h = env_var("HOME")) return *h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return fs::current_path();
}

fs::path downloads_dir() { return home_dir() / "Downloads"; }

bool is_writable_dir(const fs::path& dir) { return ::access(dir.c_str(), W_OK) == 0; }

}  // namespace zetrona::platform
