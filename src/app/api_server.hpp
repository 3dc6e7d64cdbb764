// The phone's HTTP server: the mobile page with its icon and manifest, the engine's status, event
// log, top gainers and watchlist, the five commands, the bug-report relay, the log tail, and the
// loopback-only debug console with its stream and clear routes.
//
// What callers and clients may rely on:
//  - One check before routing guards every protected route: the header `X-API-Key` must equal the
//    configured key (compared in constant time over digests; an empty key refuses everything),
//    else 401 "Non autorisé" and the route does not run. The key never appears in a line, an
//    error or an answer.
//  - `/debug`, `/debug/stream`, `/debug/clear` answer only a client on 127.0.0.1 or ::1 whose
//    `Host` names loopback or localhost with the server's port and whose `Origin`, if any, is that
//    same address; they carry no cross-origin headers, and the clear also needs the header the
//    console sends (`X-Zetrona-Console: 1`). Anything else: 403.
//  - Bodies are capped (413), reads and writes time out, and the worker pool and its queue are
//    bounded (the accept loop waits while the queue is full).
//  - Request lines go to the shared output ring only (never printed), except for the two polls.
#pragma once

#include "app/debug_capture.hpp"
#include "app/mobile_engine.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace zetrona::app {

namespace fs = std::filesystem;

inline constexpr int DEFAULT_MOBILE_API_PORT = 8748;
inline constexpr const char* UNAUTHORIZED = "Non autorisé";
inline constexpr const char* DEBUG_FORBIDDEN = "Debug accessible depuis localhost uniquement";
inline constexpr const char* CONSOLE_HEADER = "X-Zetrona-Console";

// The key and port, read once at start: the port is 8748 when absent, empty or 0; a port that
// does not read as a whole number makes both fall back (8748 and no key).
struct ApiSettings {
  std::string key;
  int port = DEFAULT_MOBILE_API_PORT;
};
ApiSettings read_api_settings(const Json& settings);

// True when `given` equals `key` (a non-empty key), in time independent of where they differ and
// of their lengths.
bool api_key_matches(std::string_view given, std::string_view key);

// True when an error text reports a connection reset by the peer (a phone dropping its
// connection): such texts are never printed.
bool is_connection_reset(std::string_view message);

// The embedded 512 x 512 PNG icon (8-bit RGB).
std::string_view mobile_icon_png();
// The web-app manifest.
Json web_manifest();

// The log files the tail reads: the ones the output capture has open (the engine log beside the
// debug log, same date).
struct LogFiles {
  fs::path debug_log;   // empty: no capture
  fs::path engine_log;
  std::string date;     // "%Y-%m-%d" of the files
};
LogFiles capture_log_files(const fs::path& debug_log);

struct ApiServerOptions {
  ApiSettings settings;
  std::string host = "0.0.0.0";
  MobileEngine* engine = nullptr;            // null: the engine is not available
  platform::Clock* clock = nullptr;          // null: the system clock
  fs::path assets_root;                      // holds ui/zetrona_mobile.html and its files
  DebugBuffer* ring = nullptr;               // null: the process ring
  std::function<fs::path()> debug_log;       // the capture's debug log; null: this process's
  std::string backend_url;                   // empty: the built-in account-backend address
  std::chrono::milliseconds relay_timeout{12000};
  platform::Duration start_wait = std::chrono::seconds(5);  // how long "start" waits for the engine
  // Limits of the transport.
  size_t workers = 48;
  size_t queue = 256;
  size_t max_body = 64 * 1024;
  std::chrono::seconds read_timeout{5};
  std::chrono::seconds write_timeout{5};
  size_t keep_alive_max = 100;
  std::chrono::seconds keep_alive_timeout{2};
};

class ApiServer {
 public:
  explicit ApiServer(ApiServerOptions options);
  ~ApiServer();  // stops the server and waits for its threads
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Binds the port (0: any free port). False and `error` when it cannot.
  bool bind(std::string* error);
  // Serves until `stop` (blocks; call after `bind`).
  void serve();
  // Binds and serves on a thread of its own named `thread_name`.
  bool start(std::string* error, const std::string& thread_name = "ZetronaAPI");
  void stop();
  int port() const { return _port; }

  // The route bodies (also used by the tests' fixture through the transport only).
  struct Answer {
    int status = 200;
    Json body;
  };

 private:
  void install_routes();
  bool protected_path(const std::string& path) const;
  bool debug_allowed(const httplib::Request& req) const;
  Answer status_answer();
  Answer log_answer();
  Answer gainers_answer();
  Answer watchlist_answer();
  Answer command_answer(const std::string& body);
  Answer start_command();
  Answer report_bug_answer(const std::string& body);
  Answer debug_log_answer(const httplib::Request& req);
  Answer debug_stream_answer(const httplib::Request& req);
  DebugBuffer& ring() const;
  platform::Clock& clock() const;

  ApiServerOptions _o;
  std::unique_ptr<httplib::Server> _server;
  int _port = 0;
  std::thread _thread;
  // Engine starts under way (each waits for its answer on its own thread).
  struct StartWait {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    Json answer;
  };
  std::mutex _starts_mu;
  std::vector<std::thread> _starts;
};

// Reads the key and port from the settings, starts the server on the engine of the process on a
// thread named "ZetronaAPI", prints "📡 Zetrona API démarrée — http://0.0.0.0:<port>". A port in
// use ends that thread with the server's error printed; the program runs on without the API.
void start_api_server();

}  // namespace zetrona::app
