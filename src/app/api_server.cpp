#include "app/api_server.hpp"

#include "app/bug_report.hpp"
#include "app/debug_console.hpp"
#include "app/singletons.hpp"
#include "app/startup.hpp"
#include "core/auth_client.hpp"
#include "core/config_manager.hpp"
#include "platform/digest.hpp"
#include "platform/http_client.hpp"
#include "platform/numbers.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"
#include "platform/threads.hpp"

#include <httplib.h>
#include <openssl/crypto.h>
#include <sys/utsname.h>

#include <cmath>
#include <deque>
#include <exception>
#include <fstream>
#include <iterator>

namespace zetrona::app {

using platform::print_line;

namespace {

constexpr size_t STATUS_LOG_EVENTS = 8;
constexpr size_t LOG_ROUTE_EVENTS = 30;
constexpr size_t STATUS_RANKED = 5;
constexpr size_t CANDIDATE_TEXT = 200;
constexpr size_t BUG_DESCRIPTION = 2000;
constexpr int GAINERS_LIMIT = 10;
constexpr const char* NO_ENGINE = "JorvaneManager non chargé";
constexpr const char* CSP =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "manifest-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// ---- the worker pool: bounded threads, bounded queue (the accept loop waits while it is full) ----
class BoundedPool final : public httplib::TaskQueue {
 public:
  BoundedPool(size_t workers, size_t capacity) : _capacity(std::max<size_t>(capacity, 1)) {
    for (size_t i = 0; i < std::max<size_t>(workers, 1); ++i)
      _threads.emplace_back([this] {
        platform::set_thread_name("ZetronaAPI-w");
        run();
      });
  }
  ~BoundedPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::unique_lock l(_mu);
      _space.wait(l, [&] { return _jobs.size() < _capacity || _shutdown; });
      if (!_shutdown) {
        _jobs.push_back(std::move(fn));
        _ready.notify_one();
        return;
      }
    }
    fn();  // shutting down: serve it here so that its socket is closed
  }

  void shutdown() override {
    {
      std::lock_guard l(_mu);
      if (_shutdown && _threads.empty()) return;
      _shutdown = true;
    }
    _ready.notify_all();
    _space.notify_all();
    for (auto& t : _threads)
      if (t.joinable()) t.join();
    _threads.clear();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock l(_mu);
        _ready.wait(l, [&] { return !_jobs.empty() || _shutdown; });
        if (_jobs.empty()) return;
        fn = std::move(_jobs.front());
        _jobs.pop_front();
      }
      _space.notify_one();
      try {
        fn();
      } catch (const std::exception& e) {
        if (!is_connection_reset(e.what())) print_line(std::string("[API] erreur : ") + e.what());
      }
    }
  }

  size_t _capacity;
  std::mutex _mu;
  std::condition_variable _ready, _space;
  std::deque<std::function<void()>> _jobs;
  std::vector<std::thread> _threads;
  bool _shutdown = false;
};

Json detail(const std::string& text) { return Json{{"detail", text}}; }

void send(httplib::Response& res, const ApiServer::Answer& a) {
  res.status = a.status;
  res.set_content(platform::dump_compact(a.body), "application/json");
}

// The text of a request's path for a line: valid UTF-8, no control characters, at most 200.
std::string path_for_line(const std::string& path) {
  std::string out = platform::utf8_cut(platform::make_valid_utf8(path), 200);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

bool all_digits(const std::string& s, size_t max_len) {
  if (s.empty() || s.size() > max_len) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<bool> read_bool(const std::string& text) {
  const std::string v = platform::to_lower_ascii(platform::trim(text));
  if (v == "true" || v == "1" || v == "yes" || v == "on") return true;
  if (v == "false" || v == "0" || v == "no" || v == "off") return false;
  return std::nullopt;
}

Json rounded_or_null(const Json& v, int decimals) {
  if (v.is_number()) {
    double d = v.get<double>();
    return std::isfinite(d) ? Json(platform::round_to(d, decimals)) : Json(nullptr);
  }
  return nullptr;
}

Json value_or_null(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key)) return nullptr;
  return obj[key];
}

// First `n` characters of a text value; "" for anything else.
std::string text_cut(const Json& obj, const char* key, size_t n) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) return "";
  return platform::utf8_cut(platform::make_valid_utf8(obj[key].get<std::string>()), n);
}

Json mobile_position(const Json& pos) {
  if (!pos.is_object()) return nullptr;
  std::string ticker = platform::str_or(pos, "ticker", platform::str_or(pos, "pair", ""));
  std::string direction = platform::str_or(pos, "direction", "");
  return Json{{"ticker", ticker},
              {"direction", direction.empty() ? "long" : direction},
              {"qty", value_or_null(pos, "qty")},
              {"entry", value_or_null(pos, "entry")},
              {"stop", value_or_null(pos, "stop")},
              {"target", value_or_null(pos, "target")},
              {"pnl", rounded_or_null(value_or_null(pos, "pnl"), 2)}};
}

Json mobile_candidate(const Json& cand, bool pending) {
  if (!cand.is_object()) return nullptr;
  std::string why = text_cut(cand, "approval_rationale", CANDIDATE_TEXT);
  if (why.empty()) why = text_cut(cand, "verdict_sub", CANDIDATE_TEXT);
  return Json{{"ticker", platform::str_or(cand, "ticker", platform::str_or(cand, "pair", ""))},
              {"score", value_or_null(cand, "score")},
              {"verdict_class", value_or_null(cand, "verdict_class")},
              {"entry", value_or_null(cand, "entry")},
              {"stop", value_or_null(cand, "stop")},
              {"target", value_or_null(cand, "target")},
              {"rationale", text_cut(cand, "rationale", CANDIDATE_TEXT)},
              {"pending_approval", pending},
              {"approval_rationale", why}};
}

Json gainer_row(const Json& row) {
  std::string ticker = platform::str_or(row, "ticker", "");
  if (ticker.empty()) ticker = platform::str_or(row, "symbol", "");
  return Json{{"ticker", ticker},
              {"price", value_or_null(row, "price")},
              {"change_pct", value_or_null(row, "change_pct")},
              {"relvol", value_or_null(row, "relvol")},
              {"volume", value_or_null(row, "volume")}};
}

Json watchlist_row(const Json& e) {
  return Json{{"ticker", platform::str_or(e, "ticker", "")},
              {"score", e.is_object() && e.contains("score") && !e["score"].is_null() ? e["score"] : Json(0)},
              {"source", platform::str_or(e, "reason", "")},
              {"min_relvol", value_or_null(e, "min_relvol")},
              {"ttl_days", value_or_null(e, "ttl_days")},
              {"icon", platform::str_or(e, "icon", "👀")}};
}

std::string offset_text(int seconds) {
  const char sign = seconds < 0 ? '-' : '+';
  const int a = std::abs(seconds);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, (a / 3600) % 100, (a % 3600) / 60);
  return buf;
}

std::string read_file(const fs::path& p, bool* ok) {
  std::ifstream in(p, std::ios::binary);
  *ok = static_cast<bool>(in);
  if (!in) return "";
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string os_name_release() {
  utsname u{};
  if (::uname(&u) != 0) return "Linux";
  return std::string(u.sysname) + " " + u.release;
}

const std::vector<std::string>& icon_paths() {
  static const std::vector<std::string> paths = {"/apple-touch-icon.png", "/apple-touch-icon-precomposed.png",
                                                 "/icon-192.png", "/icon-512.png", "/favicon.ico"};
  return paths;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// settings, key, filter, manifest, log files

ApiSettings read_api_settings(const Json& settings) {
  ApiSettings s;
  s.key = platform::trim(platform::str_or(settings, "mobile_api_key", ""));
  if (!settings.is_object() || !settings.contains("mobile_api_port")) return s;
  const Json& p = settings["mobile_api_port"];
  std::optional<long long> port;
  if (p.is_null()) return s;
  if (p.is_number_integer()) {
    port = p.get<long long>();
  } else if (p.is_number_float()) {
    double d = p.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e9) port = static_cast<long long>(d);
  } else if (p.is_string()) {
    std::string t = platform::trim(p.get<std::string>());
    if (t.empty()) return s;
    std::string digits = t[0] == '-' || t[0] == '+' ? t.substr(1) : t;
    if (all_digits(digits, 9)) port = std::stoll(t);
  }
  if (!port || *port < 0 || *port > 65535) return ApiSettings{"", DEFAULT_MOBILE_API_PORT};  // both fall back
  s.port = *port == 0 ? DEFAULT_MOBILE_API_PORT : static_cast<int>(*port);
  return s;
}

bool api_key_matches(std::string_view given, std::string_view key) {
  // Digests of both: equal lengths, so the compare time tells nothing of either length.
  const std::string a = platform::sha256(given), b = platform::sha256(key);
  const bool same = CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
  return same && !key.empty();
}

bool is_connection_reset(std::string_view m) {
  return m.find("WinError 10054") != std::string_view::npos ||
         m.find("connection was forcibly closed") != std::string_view::npos ||
         m.find("Connection reset by peer") != std::string_view::npos ||
         m.find("ConnectionResetError") != std::string_view::npos || m.find("ECONNRESET") != std::string_view::npos;
}

Json web_manifest() {
  auto icon = [](const char* src, const char* sizes) {
    return Json{{"src", src}, {"sizes", sizes}, {"type", "image/png"}, {"purpose", "any maskable"}};
  };
  return Json{{"name", "JORVANE — Zetrona"},
              {"short_name", "JORVANE"},
              {"display", "standalone"},
              {"background_color", "#070b12"},
              {"theme_color", "#070b12"},
              {"start_url", "/"},
              {"icons", Json::array({icon("/icon-192.png", "192x192"), icon("/icon-512.png", "512x512")})}};
}

LogFiles capture_log_files(const fs::path& debug_log) {
  LogFiles f;
  if (debug_log.empty()) return f;
  f.debug_log = debug_log;
  std::string stem = debug_log.stem().string();
  f.date = stem.rfind(DEBUG_LOG_PREFIX, 0) == 0 ? stem.substr(std::string(DEBUG_LOG_PREFIX).size()) : stem;
  f.engine_log = engine_log_path(debug_log.parent_path(), f.date);
  return f;
}

// ---------------------------------------------------------------------------------------------
// server

ApiServer::ApiServer(ApiServerOptions options) : _o(std::move(options)), _server(std::make_unique<httplib::Server>()) {
  const size_t workers = _o.workers, queue = _o.queue;
  _server->new_task_queue = [workers, queue] { return new BoundedPool(workers, queue); };
  _server->set_payload_max_length(_o.max_body);
  _server->set_read_timeout(_o.read_timeout);
  _server->set_write_timeout(_o.write_timeout);
  _server->set_keep_alive_max_count(_o.keep_alive_max);
  _server->set_keep_alive_timeout(_o.keep_alive_timeout.count());
  _server->set_tcp_nodelay(true);
  install_routes();
}

ApiServer::~ApiServer() {
  stop();
  if (_thread.joinable()) _thread.join();
  std::lock_guard g(_starts_mu);
  for (auto& t : _starts)
    if (t.joinable()) t.join();
}

DebugBuffer& ApiServer::ring() const { return _o.ring ? *_o.ring : DEBUG_BUFFER(); }
platform::Clock& ApiServer::clock() const { return _o.clock ? *_o.clock : platform::system_clock(); }

bool ApiServer::bind(std::string* error) {
  if (_o.settings.port == 0) {
    _port = _server->bind_to_any_port(_o.host);
  } else {
    _port = _server->bind_to_port(_o.host, _o.settings.port) ? _o.settings.port : -1;
  }
  if (_port <= 0) {
    if (error) *error = "impossible d'écouter sur " + _o.host + ":" + std::to_string(_o.settings.port) + " (port déjà utilisé ?)";
    _port = 0;
    return false;
  }
  return true;
}

void ApiServer::serve() { _server->listen_after_bind(); }

bool ApiServer::start(std::string* error, const std::string& thread_name) {
  if (!bind(error)) return false;
  _thread = std::thread([this, thread_name] {
    platform::set_thread_name(thread_name);
    serve();
  });
  return true;
}

void ApiServer::stop() { _server->stop(); }

bool ApiServer::protected_path(const std::string& path) const {
  return path == "/status" || path == "/log" || path == "/gainers" || path == "/watchlist" || path == "/command" ||
         path == "/report_bug" || path == "/debug-log";
}

static bool is_debug_path(const std::string& path) { return path == "/debug" || path.rfind("/debug/", 0) == 0; }

bool ApiServer::debug_allowed(const httplib::Request& req) const {
  const std::string& addr = req.remote_addr;
  if (addr != "127.0.0.1" && addr != "::1" && addr != "::ffff:127.0.0.1") return false;
  const std::string port = std::to_string(_port);
  const std::string host = req.get_header_value("Host");
  const bool host_ok = host == "127.0.0.1:" + port || host == "localhost:" + port || host == "[::1]:" + port;
  if (!host_ok) return false;
  if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host) return false;
  if (req.path == "/debug/clear" && req.get_header_value(CONSOLE_HEADER) != "1") return false;
  return true;
}

void ApiServer::install_routes() {
  httplib::Server& s = *_server;
  using httplib::Request;
  using httplib::Response;
  using HR = httplib::Server::HandlerResponse;

  // One check before every route: the request line, the loopback rules, CORS, the key.
  s.set_pre_routing_handler([this](const Request& req, Response& res) {
    if (req.path != "/status" && req.path != "/debug/stream")
      ring().append("[API] " + req.method + " " + path_for_line(req.path) + " ← " +
                    (req.remote_addr.empty() ? "?" : req.remote_addr));
    if (is_debug_path(req.path)) {
      if (!debug_allowed(req) || req.method == "OPTIONS") {
        send(res, {403, detail(DEBUG_FORBIDDEN)});
        return HR::Handled;
      }
      return HR::Unhandled;
    }
    res.set_header("Access-Control-Allow-Origin", "*");
    if (req.method == "OPTIONS") {
      res.status = 204;
      res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
      const std::string asked = req.get_header_value("Access-Control-Request-Headers");
      res.set_header("Access-Control-Allow-Headers", asked.empty() ? "*" : asked);
      res.set_header("Access-Control-Max-Age", "600");
      return HR::Handled;
    }
    if (protected_path(req.path) && !api_key_matches(req.get_header_value("X-API-Key"), _o.settings.key)) {
      send(res, {401, detail(UNAUTHORIZED)});
      // The body of a refused request is never read: the connection ends with this answer.
      res.set_header("Connection", "close");
      return HR::Handled;
    }
    return HR::Unhandled;
  });
  s.set_post_routing_handler([this](const Request& req, Response& res) {
    if (req.path != "/status" && req.path != "/debug/stream")
      ring().append("[API] → " + std::to_string(res.status) + " (" + path_for_line(req.path) + ")");
  });
  s.set_error_handler([](const Request&, Response& res) {
    if (!res.body.empty()) return;
    std::string text = res.status == 413   ? "Requête trop volumineuse"
                       : res.status == 404 ? "Route inconnue"
                       : res.status == 408 ? "Requête trop lente"
                       : res.status == 400 ? "Requête invalide"
                                           : "Erreur du serveur";
    res.set_content(platform::dump_compact(detail(text)), "application/json");
  });
  s.set_exception_handler([](const Request&, Response& res, std::exception_ptr ep) {
    std::string what = "erreur inconnue";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    if (!is_connection_reset(what)) print_line("[API] erreur : " + platform::utf8_cut(what, 200));
    send(res, {500, detail("Erreur du serveur")});
  });

  s.Get("/status", [this](const Request&, Response& res) { send(res, status_answer()); });
  s.Get("/log", [this](const Request&, Response& res) { send(res, log_answer()); });
  s.Get("/gainers", [this](const Request&, Response& res) { send(res, gainers_answer()); });
  s.Get("/watchlist", [this](const Request&, Response& res) { send(res, watchlist_answer()); });
  s.Post("/command", [this](const Request& req, Response& res) { send(res, command_answer(req.body)); });
  s.Post("/report_bug", [this](const Request& req, Response& res) { send(res, report_bug_answer(req.body)); });
  s.Get("/debug-log", [this](const Request& req, Response& res) { send(res, debug_log_answer(req)); });
  s.Get("/ping", [this](const Request&, Response& res) {
    const platform::ZonedTime et = clock().eastern();
    send(res, {200, Json{{"ok", true}, {"v", "1.0"}, {"time", et.format("%Y-%m-%dT%H:%M:%S") + offset_text(et.utc_offset)}}});
  });

  // The page and its files, the icon, the manifest.
  auto page_file = [this](const std::string& name, const char* type) {
    return [this, name, type](const Request&, Response& res) {
      bool ok = false;
      std::string body = read_file(_o.assets_root / "ui" / name, &ok);
      if (!ok) {
        send(res, {404, detail("Page introuvable")});
        return;
      }
      res.set_header("Content-Security-Policy", CSP);
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_header("Cache-Control", "no-cache");
      res.set_content(body, type);
    };
  };
  s.Get("/", page_file("zetrona_mobile.html", "text/html; charset=utf-8"));
  s.Get("/zetrona_mobile.js", page_file("zetrona_mobile.js", "text/javascript; charset=utf-8"));
  s.Get("/zetrona_mobile.css", page_file("zetrona_mobile.css", "text/css; charset=utf-8"));
  for (const std::string& p : icon_paths())
    s.Get(p, [](const Request&, Response& res) {
      res.set_header("Cache-Control", "public, max-age=604800");
      std::string_view png = mobile_icon_png();
      res.set_content(std::string(png), "image/png");
    });
  s.Get("/manifest.webmanifest", [](const Request&, Response& res) {
    res.set_content(platform::dump_compact(web_manifest()), "application/manifest+json");
  });

  // The debug console (the pre-routing check has admitted only the machine's own console).
  s.Get("/debug", [](const Request&, Response& res) {
    res.set_header("Content-Security-Policy", CSP);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::string(debug_console_html()), "text/html; charset=utf-8");
  });
  s.Get("/debug/console.js", [](const Request&, Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::string(debug_console_js()), "text/javascript; charset=utf-8");
  });
  s.Get("/debug/console.css", [](const Request&, Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::string(debug_console_css()), "text/css; charset=utf-8");
  });
  s.Get("/debug/stream", [this](const Request& req, Response& res) { send(res, debug_stream_answer(req)); });
  s.Post("/debug/clear", [this](const Request&, Response& res) {
    ring().clear();
    send(res, {200, Json{{"ok", true}}});
  });
}

// ---------------------------------------------------------------------------------------------
// engine routes

ApiServer::Answer ApiServer::status_answer() {
  if (!_o.engine) return {200, Json{{"ok", false}, {"error", NO_ENGINE}}};
  const MobileSnapshot s = _o.engine->snapshot(STATUS_LOG_EVENTS);
  Json ranked = Json::array();
  if (s.ranked.is_array())
    for (size_t i = 0; i < s.ranked.size() && i < STATUS_RANKED; ++i) ranked.push_back(s.ranked[i]);
  Json log = Json::array();
  if (s.log.is_array()) {
    const size_t from = s.log.size() > STATUS_LOG_EVENTS ? s.log.size() - STATUS_LOG_EVENTS : 0;
    for (size_t i = from; i < s.log.size(); ++i) log.push_back(s.log[i]);
  }
  Json body{{"ok", true},
            {"state", s.state},
            {"active", s.active},
            {"mode", s.mode && !s.mode->empty() ? *s.mode : "N/A"},
            {"market_mode", s.market_mode && !s.market_mode->empty() ? *s.market_mode : "N/A"},
            {"time_et", clock().eastern().format("%H:%M:%S") + " ET"},
            {"daily_pnl", s.daily_pnl ? Json(platform::round_to(*s.daily_pnl, 2)) : Json(nullptr)},
            {"trades_today", s.trades_today},
            {"session_realized", s.session_realized ? platform::round_to(*s.session_realized, 2) : 0.0},
            {"pending_approval", s.pending_approval},
            {"close_failed", s.close_failed},
            {"market_pulse", s.market_pulse},
            {"position", mobile_position(s.position)},
            {"candidate", mobile_candidate(s.candidate, s.pending_approval)},
            {"ranked", ranked},
            {"log", log},
            {"broker", Json{{"name", s.has_broker ? s.broker_name : "N/A"},
                            {"connected", s.has_broker && s.broker_connected},
                            {"tier", s.has_broker ? s.broker_tier : "N/A"}}}};
  engine::null_non_finite(body);
  return {200, std::move(body)};
}

ApiServer::Answer ApiServer::log_answer() {
  if (!_o.engine) return {200, Json{{"ok", false}, {"log", Json::array()}}};
  return {200, Json{{"ok", true}, {"log", _o.engine->event_log(LOG_ROUTE_EVENTS)}}};
}

ApiServer::Answer ApiServer::gainers_answer() {
  auto failure = [](const std::string& error) {
    return Answer{200, Json{{"ok", false}, {"error", error}, {"gainers", Json::array()}}};
  };
  if (!_o.engine) return failure(NO_ENGINE);
  try {
    std::optional<Json> rows = _o.engine->top_gainers(GAINERS_LIMIT);
    if (!rows) return failure("Broker non connecté");
    Json out = Json::array();
    if (rows->is_array())
      for (const Json& r : *rows)
        if (r.is_object()) out.push_back(gainer_row(r));
    Json body{{"ok", true}, {"gainers", out}};
    engine::null_non_finite(body);
    return {200, std::move(body)};
  } catch (const std::exception& e) {
    return failure("get_top_gainers : " + platform::utf8_cut(e.what(), 200));
  }
}

ApiServer::Answer ApiServer::watchlist_answer() {
  auto failure = [](const std::string& error) {
    return Answer{200, Json{{"ok", false}, {"error", error}, {"watchlist", Json::array()}}};
  };
  if (!_o.engine) return failure(NO_ENGINE);
  try {
    Json rows = _o.engine->watchlist();
    Json out = Json::array();
    if (rows.is_array())
      for (const Json& r : rows)
        if (r.is_object()) out.push_back(watchlist_row(r));
    Json body{{"ok", true}, {"watchlist", out}};
    engine::null_non_finite(body);
    return {200, std::move(body)};
  } catch (const std::exception& e) {
    return failure("get_watchlist : " + platform::utf8_cut(e.what(), 200));
  }
}

namespace {
ApiServer::Answer reply(bool ok, const std::string& msg) { return {200, Json{{"ok", ok}, {"msg", msg}}}; }
}  // namespace

ApiServer::Answer ApiServer::command_answer(const std::string& text) {
  auto body = platform::parse_json(text);
  if (!body || !body->is_object()) return {400, detail("Corps JSON invalide — un objet {\"cmd\": ...} est attendu")};
  std::string cmd;
  if (body->contains("cmd") && !(*body)["cmd"].is_null())
    cmd = (*body)["cmd"].is_string() ? (*body)["cmd"].get<std::string>() : platform::dump_compact((*body)["cmd"]);
  cmd = platform::to_lower_ascii(platform::trim(cmd));
  if (!_o.engine) return {503, detail("JorvaneManager non disponible")};
  MobileEngine& jv = *_o.engine;

  if (cmd == "start" || cmd == "start_loop") {
    if (jv.snapshot(0).active) return reply(false, "JORVANE already active");
    return start_command();
  }
  if (cmd == "stop") {
    jv.stop();
    return reply(true, "JORVANE arrêté");
  }
  if (cmd == "approve") {
    const MobileSnapshot s = jv.snapshot(0);
    if (!s.candidate.is_object()) return reply(false, "Aucun candidat à approuver");
    if (s.state != "FOCUS") return reply(false, "État " + s.state + " — approbation impossible hors FOCUS");
    Json r = jv.approve();
    if (platform::bool_or(r, "ok", false)) return reply(true, "Trade approuvé — entrée en cours");
    return reply(false, platform::str_or(r, "message", "Approbation refusée"));
  }
  if (cmd == "reject") {
    const MobileSnapshot s = jv.snapshot(0);
    if (!s.candidate.is_object()) return reply(false, "Aucun candidat à rejeter");
    Json r = jv.reject();
    std::string msg = platform::str_or(r, "message", "");
    return reply(platform::bool_or(r, "ok", true), msg.empty() ? "Trade rejeté" : msg);
  }
  if (cmd == "flash_close") {
    const MobileSnapshot s = jv.snapshot(0);
    if (!s.position.is_object()) return reply(false, "Aucune position ouverte");
    const std::string ticker = platform::str_or(s.position, "ticker", platform::str_or(s.position, "pair", ""));
    MobileEngine::FlashClose fc = jv.flash_close(ticker, s.daily_pnl.value_or(0.0));
    if (!fc.claimed) return reply(false, "Fermeture de " + ticker + " déjà en cours — rien envoyé");
    if (!fc.flat) {
      std::string left = "?";
      if (fc.remaining.is_number()) {  // shares or units: a whole count shows without decimals
        const double d = fc.remaining.get<double>();
        left = std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15 ? platform::format_int(static_cast<long long>(d))
                                                                               : platform::format_number(d);
      }
      return reply(false, "Flash close envoyé — " + ticker + " NON confirmé à plat (" + left +
                              " restants) — vérifie le broker");
    }
    return reply(true, "Flash close envoyé — " + ticker);
  }
  return {400, detail("Commande inconnue: " + platform::utf8_cut(platform::make_valid_utf8(cmd), 60))};
}

ApiServer::Answer ApiServer::start_command() {
  auto wait = std::make_shared<StartWait>();
  MobileEngine* engine = _o.engine;
  {
    std::lock_guard g(_starts_mu);
    _starts.emplace_back([wait, engine] {
      platform::set_thread_name("ZetronaAPI-start");
      Json r;
      try {
        r = engine->start_auto_loop();
      } catch (const std::exception& e) {
        r = Json{{"ok", false}, {"message", e.what()}};
      }
      {
        std::lock_guard l(wait->mu);
        wait->answer = std::move(r);
        wait->done = true;
      }
      wait->cv.notify_all();
    });
  }
  std::unique_lock l(wait->mu);
  const bool answered = clock().wait_for(l, wait->cv, _o.start_wait, [&] { return wait->done; });
  if (!answered) return reply(true, "JORVANE start under way — no answer from the engine yet");
  const bool ok = platform::bool_or(wait->answer, "ok", false);
  const std::string message = platform::str_or(wait->answer, "message", "");
  if (ok) return reply(true, message.empty() ? "JORVANE started" : "JORVANE started — " + message);
  return reply(false, message.empty() ? "JORVANE start refused" : message);
}

// ---------------------------------------------------------------------------------------------
// relay

ApiServer::Answer ApiServer::report_bug_answer(const std::string& text) {
  auto body = platform::parse_json(text);
  if (!body || !body->is_object()) return {200, Json{{"ok", false}, {"error", "payload invalide"}}};
  auto field = [&](const char* key, const char* fallback, size_t n) {
    std::string v = text_cut(*body, key, n);
    return v.empty() ? std::string(fallback) : v;
  };
  try {
    const fs::path log = _o.debug_log ? _o.debug_log() : current_debug_log();
    Json payload{{"description", text_cut(*body, "description", BUG_DESCRIPTION)},
                 {"log_tail", mask_secrets(log_tail(log, BUG_LOG_LINES))},
                 {"version", field("version", "1.0.x", 100)},
                 {"broker_mode", field("broker_mode", "unknown", 100)},
                 {"os_info", os_name_release()}};
    std::string token;
    try {
      token = platform::str_or(core::load_tokens(), "access_token", "");
    } catch (const std::exception&) {
      token.clear();
    }
    platform::HttpClient http(_o.backend_url.empty() ? core::BACKEND_BASE_URL : _o.backend_url);
    platform::HttpRequest req;
    req.method = "POST";
    req.path = std::string(core::API_PREFIX) + "/bug_reports";
    req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    req.body = platform::dump_compact(payload);
    req.connect_timeout = _o.relay_timeout;
    req.total_timeout = _o.relay_timeout;
    auto res = http.send(req);
    if (!res.transport_ok()) {
      print_line("[BUG_REPORT] ❌ Exception: " + res.error);
      return {200, Json{{"ok", false}, {"error", platform::utf8_cut(res.error, 120)}}};
    }
    const std::string status = std::to_string(res.status);
    if (res.status >= 200 && res.status < 300) {
      print_line("[BUG_REPORT] ✅ Envoyé via api_server: " + status);
      return {200, Json{{"ok", true}}};
    }
    const std::string head = platform::utf8_cut(platform::make_valid_utf8(res.body), 100);
    print_line("[BUG_REPORT] ❌ Erreur Bexmoor: " + status + " — " + head);
    return {200, Json{{"ok", false}, {"error", "HTTP " + status + ": " + head}}};
  } catch (const std::exception& e) {
    print_line(std::string("[BUG_REPORT] ❌ Exception: ") + e.what());
    return {200, Json{{"ok", false}, {"error", platform::utf8_cut(e.what(), 120)}}};
  }
}

// ---------------------------------------------------------------------------------------------
// log tail and console stream

ApiServer::Answer ApiServer::debug_log_answer(const httplib::Request& req) {
  size_t lines = 200;
  bool full = false;
  if (req.has_param("lines")) {
    const std::string v = platform::trim(req.get_param_value("lines"));
    if (!all_digits(v, 9)) return {400, detail("Paramètre « lines » invalide : un nombre entier positif ou nul est attendu")};
    lines = static_cast<size_t>(std::stoull(v));
  }
  if (req.has_param("full")) {
    auto b = read_bool(req.get_param_value("full"));
    if (!b) return {400, detail("Paramètre « full » invalide : true ou false est attendu")};
    full = *b;
  }
  const LogFiles files = capture_log_files(_o.debug_log ? _o.debug_log() : current_debug_log());
  const std::string date = files.date.empty() ? clock().local().format("%Y-%m-%d") : files.date;
  try {
    std::error_code ec;
    fs::path path = files.debug_log;
    if (!full && !files.engine_log.empty() && fs::is_regular_file(files.engine_log, ec)) path = files.engine_log;
    if (path.empty() || !fs::is_regular_file(path, ec))
      return {200, Json{{"ok", false}, {"log", "Log introuvable"}, {"lines", 0}, {"date", date}}};
    bool ok = false;
    std::string text = read_file(path, &ok);
    if (!ok) throw std::runtime_error("lecture impossible : " + path.filename().string());
    text = platform::make_valid_utf8(text);
    std::vector<std::string_view> all;
    std::string_view rest = text;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      all.push_back(line);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    const size_t take = lines == 0 ? all.size() : std::min(lines, all.size());
    std::string joined;
    for (size_t i = all.size() - take; i < all.size(); ++i) {
      if (i != all.size() - take) joined += '\n';
      joined += all[i];
    }
    return {200, Json{{"ok", true},
                      {"log", mask_secrets(std::move(joined))},
                      {"lines", take},
                      {"total", all.size()},
                      {"date", date},
                      {"type", full ? "full" : "jorvane"},
                      {"path", path.string()}}};
  } catch (const std::exception& e) {
    return {200, Json{{"ok", false}, {"log", platform::utf8_cut(e.what(), 200)}, {"lines", 0}, {"date", date}}};
  }
}

ApiServer::Answer ApiServer::debug_stream_answer(const httplib::Request& req) {
  std::uint64_t offset = 0;
  if (req.has_param("offset")) {
    const std::string v = platform::trim(req.get_param_value("offset"));
    if (!all_digits(v, 18)) return {400, detail("Paramètre « offset » invalide : un nombre entier positif ou nul est attendu")};
    offset = std::stoull(v);
  }
  DebugBuffer::Slice slice = ring().since(offset);
  Json lines = Json::array();
  for (auto& l : slice.lines) lines.push_back(platform::make_valid_utf8(l));
  return {200, Json{{"ok", true}, {"lines", std::move(lines)}, {"total", slice.total}}};
}

// ---------------------------------------------------------------------------------------------
// the program's server

void start_api_server() {
  const ApiSettings settings = read_api_settings(core::load_config());
  platform::spawn_daemon("ZetronaAPI", [settings] {
    static auto* engine = new JorvaneMobileEngine(_jorvane());  // never destroyed
    ApiServerOptions o;
    o.settings = settings;
    o.engine = engine;
    o.assets_root = ASSETS_ROOT();
    static auto* server = new ApiServer(std::move(o));  // ends with the process
    std::string error;
    if (!server->bind(&error)) {
      print_line("❌ Zetrona API : " + error);
      return;
    }
    print_line("📡 Zetrona API démarrée — http://0.0.0.0:" + std::to_string(server->port()));
    server->serve();
  });
}

}  // namespace zetrona::app
