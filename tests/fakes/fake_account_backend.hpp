// A fake account backend on 127.0.0.1 speaking the client's API under /api/v1:
// `POST /auth/refresh` (rotates the pair, refuses a spent or unknown refresh token with 401) and
// `GET /skills/{name}` (bearer and user-agent checked, an expired access token refused with 401,
// the requested references appended) and `POST /scan-logs` (bearer and JSON body checked, every
// accepted record kept). Modes script failures: 401, 5xx, non-JSON, dropped
// connections, answers that never come (until the fake is destroyed).
// `POST /trade-journal/sync` takes the day's trades ({"trades": [records]}, bearer checked, an
// expired or revoked access token refused with 401), answers `synced` and `total`, and records
// every accepted body.
// `POST /bug_reports` takes a report (JSON body with its five fields), from a signed-in trader or
// not (the bearer may be empty), and records each one with its Authorization header.
#pragma once

#include "fakes/fake_http_server.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zetrona::testing {

class FakeAccountBackend {
 public:
  // `now` gives the epoch seconds used for token expiry (the test's clock).
  explicit FakeAccountBackend(std::function<double()> now);
  std::string base_url() const { return _http.base_url(); }

  // A JWT-shaped token (header.payload.signature, base64url) whose payload holds `exp`.
  static std::string make_jwt(double exp, const std::string& subject = "user-1");

  // The pair the backend currently accepts.
  void set_pair(const std::string& access, const std::string& refresh);
  std::string access_token() const;
  std::string refresh_token() const;
  // Lifetime of the access tokens issued by a refresh.
  void set_access_lifetime(double seconds) { _lifetime = seconds; }
  // The `user` object put in refresh replies (null: the key is left out).
  void set_refresh_user(nlohmann::ordered_json user);

  enum class Mode { normal, unauthorized, server_error, not_json, drop, stall, plain_500 };
  void set_refresh_mode(Mode m) { _refresh_mode = m; }
  void set_skill_mode(Mode m) { _skill_mode = m; }
  void set_refresh_delay(std::chrono::milliseconds d) { _refresh_delay = d; }
  void set_bug_report_mode(Mode m) { _bug_mode = m; }

  struct BugReport {
    std::string authorization;
    nlohmann::ordered_json body;
  };
  // The reports taken (answered 2xx), in order.
  std::vector<BugReport> bug_reports() const;
  size_t bug_report_requests() const { return _http.count("/api/v1/bug_reports"); }
  void set_scan_log_mode(Mode m) { _scan_log_mode = m; }
  void set_sync_mode(Mode m) { _sync_mode = m; }
  // Bodies of the journal syncs the backend accepted, in arrival order.
  std::vector<nlohmann::ordered_json> journal_syncs() const;
  size_t journal_sync_requests() const { return _http.count("/api/v1/trade-journal/sync"); }
  // Lets every stalled answer go.
  void release() { _http.release(); }

  // A skill the backend holds, with its reference files.
  void add_skill(const std::string& name, const std::string& content,
                 std::map<std::string, std::string> refs = {});

  size_t refresh_requests() const { return _http.count("/api/v1/auth/refresh"); }
  size_t skill_requests(const std::string& name) const { return _http.count("/api/v1/skills/" + name); }
  std::vector<RecordedRequest> requests() const { return _http.requests(); }
  // Bodies of the scan logs the backend accepted, in arrival order.
  std::vector<nlohmann::ordered_json> scan_logs() const;
  size_t scan_log_requests() const { return _http.count("/api/v1/scan-logs"); }
  // Requests that failed the header checks.
  std::vector<std::string> refused() const;

 private:
  ScriptedAnswer refresh(const RecordedRequest& req);
  ScriptedAnswer skill(const std::string& name, const RecordedRequest& req);
  ScriptedAnswer scan_log(const RecordedRequest& req);
  // Null when the request carries the current, unexpired access token; else the 401 answer.
  std::optional<ScriptedAnswer> check_bearer(const char* route, const RecordedRequest& req);
  static std::optional<ScriptedAnswer> failure(Mode m);
  ScriptedAnswer bug_report(const RecordedRequest& req);
  ScriptedAnswer journal_sync(const RecordedRequest& req);

  std::function<double()> _now;
  mutable std::mutex _mu;
  std::string _access, _refresh;
  nlohmann::ordered_json _user;
  std::atomic<double> _lifetime{3600};
  std::atomic<Mode> _refresh_mode{Mode::normal};
  std::atomic<Mode> _skill_mode{Mode::normal};
  std::atomic<Mode> _bug_mode{Mode::normal};
  std::vector<BugReport> _bug_reports;
  std::atomic<Mode> _scan_log_mode{Mode::normal};
  std::atomic<std::chrono::milliseconds> _refresh_delay{std::chrono::milliseconds(0)};
  std::map<std::string, std::pair<std::string, std::map<std::string, std::string>>> _skills;
  std::vector<std::string> _refused;
  std::vector<nlohmann::ordered_json> _scan_logs;
  std::atomic<Mode> _sync_mode{Mode::normal};
  std::vector<nlohmann::ordered_json> _journal_syncs;
  int _issued = 0;
  // Last, so that it stops (and no handler runs) before the state above is gone.
  FakeHttpServer _http;
};

}  // namespace zetrona::testing
