#include "app/startup.hpp"

#include "app/api_server.hpp"
#include "app/bridge_calendar.hpp"
#include "app/bridge_context.hpp"
#include "app/bridge_scan.hpp"
#include "app/bridge_shell.hpp"
#include "app/debug_capture.hpp"
#include "app/gateway_restart.hpp"
#include "app/scanner_api.hpp"
#include "app/singletons.hpp"
#include "brokers/ibkr/ibkr_manager.hpp"
#include "brokers/oanda/oanda_broker.hpp"
#include "core/cache.hpp"
#include "core/config_manager.hpp"
#include "platform/paths.hpp"
#include "platform/print.hpp"
#include "platform/single_instance.hpp"
#include "platform/text.hpp"
#include "selection/jorvane_postmortem.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>

namespace zetrona::app {

namespace {

Availability& availability_slot() {
  static auto* av = new Availability();
  return *av;
}

fs::path& debug_log_slot() {
  static auto* path = new fs::path();
  return *path;
}

fs::path& assets_slot() {
  static auto* root = new fs::path();
  return *root;
}

// The installed capture, stopped once at the end of the process (whatever path ends it).
FdCapture*& capture_slot() {
  static FdCapture* fc = nullptr;
  return fc;
}
void stop_capture() {
  if (FdCapture* fc = capture_slot()) fc->stop();
}

void log_error(const std::string& error) {
  std::string line = "LOG ERROR: " + error + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Steps 1 to 4: old debug logs, today's two logs, the capture on standard output and error.
void install_logs(platform::Clock& clock) {
  fs::path folder = platform::executable_dir();
  std::string date = clock.local().format("%Y-%m-%d");
  delete_old_logs(folder, DEBUG_LOG_PREFIX, clock.now());

  DebugCapture::Options opts;
  opts.debug_path = debug_log_path(folder, date);
  opts.engine_path = engine_log_path(folder, date);
  opts.console_fd = duplicate_console_fd();
  std::string error;
  std::shared_ptr<DebugCapture> capture = DebugCapture::open(opts, &error);
  if (!capture) {
    log_error(error);
    return;
  }
  debug_log_slot() = capture->debug_path();
  if (capture->engine_path()) delete_old_logs(folder, ENGINE_LOG_PREFIX, clock.now());
  auto fd_capture = FdCapture::install(capture, &error);
  if (!fd_capture) {
    log_error(error);
    return;
  }
  capture_slot() = fd_capture.release();  // lives until the process ends
  std::atexit(stop_capture);
  platform::print_line("=== Zetrona debug log — " + clock.local().format("%Y-%m-%d %H:%M:%S") + " ===");
  platform::print_line("Log path: " + capture->debug_path().string());
  if (auto engine = capture->engine_path()) platform::print_line("Jorvane log: " + engine->string());
}

// Tests of the real window only: ZETRONA_TEST_AUTOMATION names a script that is evaluated in the
// main window once its page has started (its first `get_app_info` call). Unset, nothing changes.
void install_test_automation(ScannerAPI& api) {
  auto file = platform::env_var("ZETRONA_TEST_AUTOMATION");
  if (!file || file->empty()) return;
  std::ifstream in(*file, std::ios::binary);
  std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (script.empty()) return;
  api.wrap_method("get_app_info", [&api, script, sent = std::make_shared<std::once_flag>()](
                                      const ScannerAPI::Method& inner, const Json& args) {
    std::string answer = inner(args);
    std::call_once(*sent, [&] {
      if (auto w = api.window()) w->evaluate_js(script);
    });
    return answer;
  });
}

// Step 13. Answers false when another instance runs (this one must end).
bool take_single_instance(platform::WebViewHost& host) {
  // ZETRONA_INSTANCE_LOCK names another lock, so isolated copies (tests) do not meet each other.
  static platform::InstanceLock lock =
      platform::acquire_instance_lock(platform::env_var("ZETRONA_INSTANCE_LOCK").value_or(platform::SINGLE_INSTANCE_NAME));
  switch (lock.state) {
    case platform::InstanceLock::State::held:
      return true;
    case platform::InstanceLock::State::failed:
      platform::print_line("[SingleInstance] verrou non appliqué : " + lock.error);
      return true;
    case platform::InstanceLock::State::already_running:
      break;
  }
  platform::print_line(SECOND_INSTANCE_LINE);
  host.show_message_box("Zetrona AI", SECOND_INSTANCE_TEXT);  // a box that cannot show is not an error
  return false;
}

}  // namespace

const Availability& availability() { return availability_slot(); }

fs::path choose_assets_root(const fs::path& exe_dir, const fs::path& packaged) {
  std::error_code ec;
  if (fs::is_regular_file(exe_dir / "ui" / "index.html", ec)) return exe_dir;
  return packaged;
}

const fs::path& ASSETS_ROOT() { return assets_slot(); }

fs::path current_debug_log() { return debug_log_slot(); }

fs::path webview_storage_dir() {
  fs::path base = platform::env_var("LOCALAPPDATA") ? fs::path(*platform::env_var("LOCALAPPDATA")) : platform::home_dir();
  return base / "ZetronaAI" / "webview";
}

std::string window_title(const Json& settings) {
  std::string version = platform::trim(platform::str_or(settings, "app_version", ""));
  return version.empty() ? "Zetrona AI" : "Zetrona AI v" + version;
}

std::string _get_local_ip() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  ::inet_pton(AF_INET, "1.1.1.1", &remote.sin_addr);  // connecting a datagram socket sends nothing
  std::string ip;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    char buf[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) ip = buf;
  }
  ::close(fd);
  return ip;
}

int run_program(const HostFactory& make_host) {
  std::signal(SIGPIPE, SIG_IGN);  // a closed console or peer must not end the program
  platform::Clock& clock = platform::system_clock();

  install_logs(clock);                                   // 1-4
  availability_slot().ib = true;                         // 5: the TWS client is part of the program
  assets_slot() = choose_assets_root(platform::executable_dir(),  // 7
                                     core::compute_folders(core::process_folder_inputs()).root);
  fs::path storage = webview_storage_dir();
  {
    std::error_code ec;
    fs::create_directories(storage, ec);  // a failure is ignored: the web view runs without it
  }
  try {
    core::init_folders();  // 8: the data folder and its one-time migration
  } catch (const std::exception& e) {
    platform::print_line(std::string("❌ Démarrage impossible : ") + e.what());
    stop_capture();
    return 1;
  }
  brokers::_ibkr();  // 9: the Interactive Brokers adapter (not connected: the trader connects it)
  brokers::_oanda();  // 10: the OANDA adapter (not connected: the bridge connects it with the stored key)
  availability_slot().oanda = true;
  _jorvane();  // 11: the engine on _ibkr (its watchlist, the day's scorecard, the pre-market list)
  availability_slot().econ_cal = true;  // 12: the economic calendar is part of the program

  platform::WebViewConfig view_config;
  view_config.storage_dir = storage;
  view_config.pages_dir = ASSETS_ROOT() / "ui";
  static platform::WebViewHost* host = make_host(view_config).release();  // never destroyed

  if (!take_single_instance(*host)) {  // 13
    stop_capture();
    return 0;
  }

  Json cfg = core::load_config();  // 14
  platform::set_env_var("ANTHROPIC_API_KEY", platform::str_or(cfg, "anthropic_api_key", ""));

  static ScannerAPI* api = new ScannerAPI();  // 15
  register_shell_methods(*api);
  register_bridge_methods(*api, program_bridge_context());
  register_scan_methods(*api);  // manual scan, cache and histories, journal, windows, bug report
  install_test_automation(*api);

  std::string error;
  if (!host->init(&error)) {
    platform::print_line("❌ Fenêtre impossible : " + error);
    stop_capture();
    return 1;
  }
  platform::WindowSpec spec;  // 16-17
  spec.title = window_title(cfg);
  spec.page = ASSETS_ROOT() / "ui" / "index.html";
  spec.width = 880;
  spec.height = 920;
  spec.resizable = true;
  spec.maximized = true;
  spec.icon = ASSETS_ROOT() / "icon.ico";
  api->set_host(host);
  api->set_window(host->open_window(spec, api->handler()));
  connect_engine_status(_jorvane(), *api);
  {
    EconomicCalendar::Options cal;  // 18: the calendar's poller (its feed's address from the settings)
    cal.feed = day_feed_options(cfg);
    _init_econ_calendar(*api, program_econ_cal(), availability().econ_cal, std::move(cal));
  }
  start_api_server();  // 19: the phone's HTTP API (its key and port are read now)
  // 20: the end-of-day post-mortem, whose sweep is the engine's own.
  selection::start_eod_scheduler([](bool today_only) { return _jorvane().reconcile_journal(today_only); });
  _start_gateway_restart_scheduler(23);  // 21

  host->run();  // 22
  stop_econ_calendar(program_econ_cal());
  stop_capture();
  return 0;
}

}  // namespace zetrona::app
