#include "app/debug_capture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace zetrona::app {

bool is_engine_line(std::string_view line) {
  for (const char* kw : ENGINE_KEYWORDS)
    if (line.find(kw) != std::string_view::npos) return true;
  return false;
}

void DebugBuffer::append(std::string text) {
  std::lock_guard g(_mu);
  _items.push_back(std::move(text));
  ++_next;
  while (_items.size() > _capacity) _items.pop_front();
}

void DebugBuffer::clear() {
  std::lock_guard g(_mu);
  _items.clear();
}

DebugBuffer::Slice DebugBuffer::since(std::uint64_t offset) const {
  std::lock_guard g(_mu);
  Slice out;
  out.total = _next;
  const std::uint64_t oldest = _next - _items.size();
  if (offset == _next) return out;
  const std::uint64_t from = (offset < oldest || offset > _next) ? oldest : offset;
  out.lines.assign(_items.begin() + static_cast<std::ptrdiff_t>(from - oldest), _items.end());
  return out;
}

std::vector<std::string> DebugBuffer::snapshot() const {
  std::lock_guard g(_mu);
  return {_items.begin(), _items.end()};
}

std::vector<std::string> DebugBuffer::drain() {
  std::lock_guard g(_mu);
  std::vector<std::string> out(_items.begin(), _items.end());
  _items.clear();
  return out;
}

size_t DebugBuffer::size() const {
  std::lock_guard g(_mu);
  return _items.size();
}

DebugBuffer& DEBUG_BUFFER() {
  static auto* ring = new DebugBuffer(500);
  return *ring;
}

fs::path debug_log_path(const fs::path& folder, const std::string& date) {
  return folder / (std::string(DEBUG_LOG_PREFIX) + date + ".log");
}
fs::path engine_log_path(const fs::path& folder, const std::string& date) {
  return folder / (std::string(ENGINE_LOG_PREFIX) + date + ".log");
}
fs::path rotated_path(const fs::path& log) {
  fs::path bak = log;
  bak.replace_extension(".bak");
  return bak;
}

int delete_old_logs(const fs::path& folder, const std::string& prefix, platform::WallTime now) {
  int deleted = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    std::string name = p.filename().string();
    if (name.rfind(prefix, 0) != 0 || name.size() < prefix.size() + 4 || p.extension() != ".log") continue;
    std::error_code fec;
    auto mtime = fs::last_write_time(p, fec);
    if (fec) continue;
    auto modified = std::chrono::file_clock::to_sys(mtime);
    auto whole_days = std::chrono::duration_cast<std::chrono::hours>(now - modified).count() / 24;
    if (whole_days > LOG_RETENTION_DAYS && fs::remove(p, fec)) ++deleted;
  }
  return deleted;
}

namespace {
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}
std::string stamp(platform::Clock& clock) { return clock.local().format("%Y-%m-%d %H:%M:%S"); }
}  // namespace

DebugCapture::DebugCapture(const Options& o)
    : _debug_path(o.debug_path),
      _console_fd(o.console_fd),
      _max_bytes(o.max_bytes),
      _ring(o.ring ? o.ring : &DEBUG_BUFFER()),
      _clock(o.clock ? o.clock : &platform::system_clock()) {}

std::unique_ptr<DebugCapture> DebugCapture::open(const Options& options, std::string* error) {
  std::unique_ptr<DebugCapture> cap(new DebugCapture(options));
  cap->_debug = std::fopen(options.debug_path.c_str(), "ae");
  if (!cap->_debug) {
    if (error) *error = options.debug_path.string() + " : " + std::strerror(errno);
    return nullptr;
  }
  std::setvbuf(cap->_debug, nullptr, _IOLBF, 1 << 16);
  if (options.engine_path) {
    cap->_engine = std::fopen(options.engine_path->c_str(), "ae");
    if (cap->_engine) {
      std::setvbuf(cap->_engine, nullptr, _IOLBF, 1 << 16);
      cap->_engine_path = *options.engine_path;
    }
  }
  return cap;
}

DebugCapture::~DebugCapture() {
  if (_debug) std::fclose(_debug);
  if (_engine) std::fclose(_engine);
}

std::optional<fs::path> DebugCapture::engine_path() const {
  if (!_engine) return std::nullopt;
  return _engine_path;
}

std::uint64_t DebugCapture::write_count() const {
  std::lock_guard g(_lock);
  return _writes;
}

int DebugCapture::fileno() const { throw std::runtime_error("la capture n'a pas de descripteur de fichier"); }

void DebugCapture::write(std::string_view text) {
  std::lock_guard g(_lock);
  if (_console_fd >= 0) write_all(_console_fd, text);
  if (_debug) {
    std::fwrite(text.data(), 1, text.size(), _debug);
    std::fflush(_debug);
    if (++_writes % ROTATION_CHECK_EVERY == 0) rotate_if_needed();
  }
  std::string_view trimmed = text;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.remove_suffix(1);
  if (_engine) {
    // One engine-log line per matching printed line, each with its line end.
    std::string_view rest = trimmed;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (is_engine_line(line)) {
        std::fwrite(line.data(), 1, line.size(), _engine);
        std::fputc('\n', _engine);
        std::fflush(_engine);
      }
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  if (trimmed.find_first_not_of(" \t\r\n\f\v") != std::string_view::npos) _ring->append(std::string(trimmed));
}

void DebugCapture::flush() {
  std::lock_guard g(_lock);
  if (_debug) std::fflush(_debug);
  if (_engine) std::fflush(_engine);
}

void DebugCapture::rotate_if_needed() {
  std::error_code ec;
  auto size = fs::file_size(_debug_path, ec);
  if (ec || size <= _max_bytes) return;
  std::fflush(_debug);
  std::fclose(_debug);
  _debug = nullptr;
  fs::path bak = rotated_path(_debug_path);
  fs::remove(bak, ec);
  fs::rename(_debug_path, bak, ec);
  _debug = std::fopen(_debug_path.c_str(), "we");
  if (!_debug) return;
  std::setvbuf(_debug, nullptr, _IOLBF, 1 << 16);
  std::string line = "=== Log rotaté (>50MB) — " + stamp(*_clock) + " — ancien log : " + bak.filename().string() + " ===\n";
  std::fwrite(line.data(), 1, line.size(), _debug);
  std::fflush(_debug);
}

int duplicate_console_fd() { return ::fcntl(1, F_DUPFD_CLOEXEC, 3); }

std::unique_ptr<FdCapture> FdCapture::install(std::shared_ptr<DebugCapture> capture, std::string* error) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    if (error) *error = std::string("pipe : ") + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<FdCapture> fc(new FdCapture());
  fc->_capture = std::move(capture);
  fc->_read_fd = fds[0];
  fc->_console_out = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  fc->_console_err = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  std::fflush(stdout);
  std::fflush(stderr);
  if (::dup2(fds[1], 1) < 0 || ::dup2(fds[1], 2) < 0) {
    if (error) *error = std::string("dup2 : ") + std::strerror(errno);
    if (fc->_console_out >= 0) ::dup2(fc->_console_out, 1);
    if (fc->_console_err >= 0) ::dup2(fc->_console_err, 2);
    ::close(fds[0]);
    ::close(fds[1]);
    fc->_read_fd = -1;
    return nullptr;
  }
  ::close(fds[1]);
  // Standard output into a pipe would otherwise be block-buffered and cut lines at random.
  std::setvbuf(stdout, nullptr, _IOLBF, 1 << 16);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  fc->_reader = std::thread([raw = fc.get()] { raw->pump(); });
  return fc;
}

void FdCapture::pump() {
  pthread_setname_np(pthread_self(), "log-capture");
  constexpr size_t kMaxPartial = 1 << 16;  // a line longer than this is delivered in pieces
  std::string pending;
  char buf[1 << 14];
  for (;;) {
    pollfd pfd{_read_fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      // A child process may still hold the pipe: once stopping, what is left is drained.
      if (_stopping.load()) break;
      continue;
    }
    ssize_t n = ::read(_read_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      _capture->write(std::string_view(pending).substr(start, nl + 1 - start));
    pending.erase(0, start);
    if (pending.size() >= kMaxPartial) {
      _capture->write(pending);
      pending.clear();
    }
  }
  if (!pending.empty()) _capture->write(pending);
}

void FdCapture::stop() {
  std::lock_guard g(_stop_mu);
  if (_stopped) return;
  _stopped = true;
  std::fflush(stdout);
  std::fflush(stderr);
  // Putting the console back closes the pipe's last writer ends (threads still running write to
  // the console from now on); the reader then sees the end of the pipe.
  _stopping = true;
  if (_console_out >= 0) ::dup2(_console_out, 1);
  else ::close(1);
  if (_console_err >= 0) ::dup2(_console_err, 2);
  else ::close(2);
  if (_reader.joinable()) _reader.join();
  if (_read_fd >= 0) ::close(_read_fd);
  _read_fd = -1;
  _capture->flush();
}

FdCapture::~FdCapture() { stop(); }

}  // namespace zetrona::app
