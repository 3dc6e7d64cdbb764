// Shared helpers for tests: a temporary folder removed at the end, captured output, file reads.
#pragma once

#include <filesystem>
#include <string>

namespace zetrona::testing {

class TempDir {
 public:
  TempDir();
  // A folder under `base` (see `memory_folder`).
  explicit TempDir(const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return _path; }
  std::filesystem::path operator/(const std::string& name) const { return _path / name; }

 private:
  std::filesystem::path _path;
};

// A folder kept in memory (/dev/shm) where the system has one, else the temporary folder: the
// flushes of the atomic writes cost nothing there, for tests that write files in a tight loop.
std::filesystem::path memory_folder();

std::string slurp(const std::filesystem::path& file);
void write_text(const std::filesystem::path& file, const std::string& text);
// Path of a helper program built from tests/helpers/<name>.cpp.
std::filesystem::path helper_program(const std::string& name);
// The project's source folder (the one holding ui/ and tests/).
std::filesystem::path source_root();

}  // namespace zetrona::testing
