#include "platform/print.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace zetrona::platform {

namespace {
std::mutex& print_mutex() {
  static auto* mu = new std::mutex();
  return *mu;
}
void write_line(std::FILE* f, std::string_view line) {
  std::string buf(line);
  buf += '\n';
  std::lock_guard g(print_mutex());
  std::fwrite(buf.data(), 1, buf.size(), f);
  std::fflush(f);
}
}  // namespace

void print_line(std::string_view line) { write_line(stdout, line); }
void eprint_line(std::string_view line) { write_line(stderr, line); }

}  // namespace zetrona::platform
