// Output capture and the dated logs. Everything the process writes to its standard output and
// standard error (this program's lines and any library's own writes) goes through one capture that
// tees it to the console that was there before, to the day's debug log (rotated past 50 MiB), to
// the engine log (only the lines carrying an engine keyword) and to the in-memory ring of the last
// 500 writes. One lock serialises the three outputs and the ring; every write is flushed at once.
#pragma once

#include "platform/clock.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zetrona::app {

namespace fs = std::filesystem;

inline constexpr std::uintmax_t MAX_LOG_BYTES = 52'428'800;
inline constexpr std::uint64_t ROTATION_CHECK_EVERY = 2000;  // writes between two size checks
inline constexpr int LOG_RETENTION_DAYS = 7;
inline constexpr const char* ENGINE_KEYWORDS[] = {"[JORVANE]", "[TapeConfirm]", "TAPE_",        "FOCUS",
                                                  "WATCHLIST", "ENTERING",      "ENTERED",      "FINALIZED",
                                                  "SESSION_END", "STOP_HIT",    "CLOSE"};
inline constexpr const char* DEBUG_LOG_PREFIX = "zetrona_debug_";
inline constexpr const char* ENGINE_LOG_PREFIX = "zetrona_jorvane_";

// True when `line` holds one of the engine keywords (case-sensitive).
bool is_engine_line(std::string_view line);

// The process-wide ring of the last captured writes (shared with the mobile API and the debug
// console). Every entry gets the next number of the ring (0 for the first of the process), so a
// reader that passes the number it stopped at keeps following a full ring; a clear drops the
// entries but never the numbering. Safe from any thread.
class DebugBuffer {
 public:
  explicit DebugBuffer(size_t capacity = 500) : _capacity(capacity) {}
  void append(std::string text);
  std::vector<std::string> snapshot() const;
  // The contents, emptied.
  std::vector<std::string> drain();
  void clear();
  size_t size() const;
  size_t capacity() const { return _capacity; }

  struct Slice {
    std::vector<std::string> lines;  // the entries numbered `from` and later, oldest first
    std::uint64_t total = 0;         // the number the next entry will get
  };
  // The entries from number `offset` on. An offset older than the oldest entry starts there; one
  // ahead of the ring (a reader that followed an earlier process) starts at the oldest too.
  Slice since(std::uint64_t offset) const;

 private:
  size_t _capacity;
  mutable std::mutex _mu;
  std::deque<std::string> _items;
  std::uint64_t _next = 0;  // number of the next entry; the oldest kept is _next - _items.size()
};
DebugBuffer& DEBUG_BUFFER();

// "zetrona_debug_<date>.log" and "zetrona_jorvane_<date>.log" in `folder`; the ".bak" beside one.
fs::path debug_log_path(const fs::path& folder, const std::string& date);
fs::path engine_log_path(const fs::path& folder, const std::string& date);
fs::path rotated_path(const fs::path& log);

// Deletes every "<prefix>*.log" in `folder` older than 7 whole days at `now` (errors on one file
// are ignored; ".bak" files are never touched). Answers how many were deleted.
int delete_old_logs(const fs::path& folder, const std::string& prefix, platform::WallTime now);

class DebugCapture {
 public:
  struct Options {
    fs::path debug_path;
    std::optional<fs::path> engine_path;  // none: the capture runs without the engine log
    int console_fd = -1;                  // where the console text goes (-1: nowhere)
    std::uintmax_t max_bytes = MAX_LOG_BYTES;
    DebugBuffer* ring = nullptr;          // null: the process ring
    platform::Clock* clock = nullptr;     // null: the system clock
  };
  // Opens the debug log (failure: null and `error`) and the engine log (failure: runs without it).
  static std::unique_ptr<DebugCapture> open(const Options& options, std::string* error);
  ~DebugCapture();
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;

  void write(std::string_view text);
  void flush();
  bool isatty() const { return false; }
  // The capture has no file handle of its own: throws std::runtime_error.
  int fileno() const;

  const fs::path& debug_path() const { return _debug_path; }
  std::optional<fs::path> engine_path() const;
  std::uint64_t write_count() const;

 private:
  explicit DebugCapture(const Options& options);
  void rotate_if_needed();  // with _lock held

  fs::path _debug_path;
  fs::path _engine_path;
  std::FILE* _debug = nullptr;
  std::FILE* _engine = nullptr;
  int _console_fd;
  std::uintmax_t _max_bytes;
  DebugBuffer* _ring;
  platform::Clock* _clock;
  mutable std::mutex _lock;
  std::uint64_t _writes = 0;
};

// Puts a capture in place of the process's standard output and standard error at the
// file-descriptor level: descriptors 1 and 2 become one pipe whose reader thread hands every
// complete line to the capture (so the writes of C code reach it too, in the order they were made).
// `stop` flushes the C streams, puts the console back on 1 and 2 and waits for the reader to
// deliver what is left.
class FdCapture {
 public:
  // Answers null (and `error`) when the descriptors cannot be redirected.
  static std::unique_ptr<FdCapture> install(std::shared_ptr<DebugCapture> capture, std::string* error);
  ~FdCapture();
  void stop();
  // The console descriptor that was standard output before (the capture writes its copy there).
  int console_fd() const { return _console_out; }

 private:
  FdCapture() = default;
  void pump();

  std::shared_ptr<DebugCapture> _capture;
  int _read_fd = -1;
  int _console_out = -1;
  int _console_err = -1;
  std::thread _reader;
  std::atomic<bool> _stopping{false};
  std::mutex _stop_mu;
  bool _stopped = false;
};

// Duplicates standard output for the capture's console copy (-1 when there is none).
int duplicate_console_fd();

}  // namespace zetrona::app
