#include "fakes/fake_account_backend.hpp"

#include <openssl/evp.h>

#include <sstream>

namespace zetrona::testing {

using J = nlohmann::ordered_json;

namespace {
std::string b64url(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : (c == '/' ? '_' : c);
  return out;
}

ScriptedAnswer json_answer(int status, const J& body) {
  ScriptedAnswer a;
  a.status = status;
  a.body = body.dump();
  return a;
}
}  // namespace

FakeAccountBackend::FakeAccountBackend(std::function<double()> now) : _now(std::move(now)) {
  _http.on("POST", "/api/v1/auth/refresh", [this](const RecordedRequest& r) { return refresh(r); });
  _http.on("POST", "/api/v1/bug_reports", [this](const RecordedRequest& r) { return bug_report(r); });
  _http.on("POST", "/api/v1/scan-logs", [this](const RecordedRequest& r) { return scan_log(r); });
  _http.on("POST", "/api/v1/trade-journal/sync", [this](const RecordedRequest& r) { return journal_sync(r); });
}

std::string FakeAccountBackend::make_jwt(double exp, const std::string& subject) {
  J payload = {{"sub", subject}, {"exp", static_cast<long long>(exp)}, {"iat", static_cast<long long>(exp) - 3600}};
  return b64url(R"({"alg":"HS256","typ":"JWT"})") + "." + b64url(payload.dump()) + "." + b64url("not-a-real-signature");
}

void FakeAccountBackend::set_pair(const std::string& access, const std::string& refresh) {
  std::lock_guard g(_mu);
  _access = access;
  _refresh = refresh;
}

std::string FakeAccountBackend::access_token() const {
  std::lock_guard g(_mu);
  return _access;
}

std::string FakeAccountBackend::refresh_token() const {
  std::lock_guard g(_mu);
  return _refresh;
}

void FakeAccountBackend::set_refresh_user(J user) {
  std::lock_guard g(_mu);
  _user = std::move(user);
}

std::vector<std::string> FakeAccountBackend::refused() const {
  std::lock_guard g(_mu);
  return _refused;
}

void FakeAccountBackend::add_skill(const std::string& name, const std::string& content,
                                   std::map<std::string, std::string> refs) {
  {
    std::lock_guard g(_mu);
    _skills[name] = {content, std::move(refs)};
  }
  _http.on("GET", "/api/v1/skills/" + name, [this, name](const RecordedRequest& r) { return skill(name, r); });
}

std::optional<ScriptedAnswer> FakeAccountBackend::failure(Mode m) {
  ScriptedAnswer a;
  switch (m) {
    case Mode::normal: return std::nullopt;
    case Mode::unauthorized: return json_answer(401, {{"detail", "Not authenticated"}});
    case Mode::server_error: return json_answer(503, {{"detail", "Service Unavailable"}});
    case Mode::not_json:
      a.status = 200;
      a.content_type = "text/html";
      a.body = "<html><body>502 Bad Gateway</body></html>";
      return a;
    case Mode::drop:
      a.drop = true;
      return a;
    case Mode::stall:
      a.hold = true;
      return a;
    case Mode::plain_500:
      a.status = 500;
      a.content_type = "text/plain";
      a.body = "Internal Server Error";
      return a;
  }
  return std::nullopt;
}

std::vector<FakeAccountBackend::BugReport> FakeAccountBackend::bug_reports() const {
  std::lock_guard g(_mu);
  return _bug_reports;
}

ScriptedAnswer FakeAccountBackend::bug_report(const RecordedRequest& req) {
  if (auto f = failure(_bug_mode.load())) return *f;
  J body = J::parse(req.body, nullptr, false);
  std::lock_guard g(_mu);
  if (req.header("Content-Type").rfind("application/json", 0) != 0 || !body.is_object()) {
    _refused.push_back("bug_report: not JSON");
    return json_answer(422, {{"detail", "JSON body required"}});
  }
  for (const char* k : {"description", "log_tail", "version", "broker_mode", "os_info"})
    if (!body.contains(k) || !body[k].is_string()) {
      _refused.push_back(std::string("bug_report: missing ") + k);
      return json_answer(422, {{"detail", std::string("field required: ") + k}});
    }
  _bug_reports.push_back({req.header("Authorization"), body});
  return json_answer(201, {{"id", "br-" + std::to_string(_bug_reports.size())}, {"status", "received"}});
}

ScriptedAnswer FakeAccountBackend::refresh(const RecordedRequest& req) {
  if (auto d = _refresh_delay.load(); d.count() > 0) std::this_thread::sleep_for(d);
  if (auto f = failure(_refresh_mode.load())) return *f;
  J body = J::parse(req.body, nullptr, false);
  std::lock_guard g(_mu);
  if (req.header("Content-Type").rfind("application/json", 0) != 0 || !body.is_object() ||
      !body.contains("refresh_token") || !body["refresh_token"].is_string()) {
    _refused.push_back("refresh: bad body");
    return json_answer(422, {{"detail", "refresh_token required"}});
  }
  if (body["refresh_token"].get<std::string>() != _refresh || _refresh.empty()) {
    _refused.push_back("refresh: unknown or spent refresh token");
    return json_answer(401, {{"detail", "Invalid refresh token"}});
  }
  ++_issued;
  _access = make_jwt(_now() + _lifetime.load(), "user-1-" + std::to_string(_issued));
  _refresh = "rt-rotated-" + std::to_string(_issued) + "-Zx81Qm";
  J reply = {{"access_token", _access}, {"refresh_token", _refresh}, {"token_type", "bearer"}};
  if (!_user.is_null()) reply["user"] = _user;
  return json_answer(200, reply);
}

ScriptedAnswer FakeAccountBackend::skill(const std::string& name, const RecordedRequest& req) {
  if (auto f = failure(_skill_mode.load())) return *f;
  std::lock_guard g(_mu);
  if (req.header("User-Agent") != "Zetrona/1.0.2") {
    _refused.push_back("skill: user-agent " + req.header("User-Agent"));
    return json_answer(400, {{"detail", "unknown client"}});
  }
  if (auto refused = check_bearer("skill", req)) return *refused;

  const auto& [content, refs] = _skills.at(name);
  std::string text = content;
  J included = J::array(), missing = J::array();
  auto it = req.params.find("refs");
  if (it != req.params.end() && !it->second.empty()) {
    std::stringstream ss(it->second);
    std::string ref;
    while (std::getline(ss, ref, ',')) {
      if (auto r = refs.find(ref); r != refs.end()) {
        text += "\n\n---\n\n" + r->second;
        included.push_back(ref);
      } else {
        missing.push_back(ref);
      }
    }
  }
  return json_answer(200, {{"name", name}, {"content", text}, {"refs_included", included}, {"refs_missing", missing}});
}

std::optional<ScriptedAnswer> FakeAccountBackend::check_bearer(const char* route, const RecordedRequest& req) {
  std::string auth = req.header("Authorization");
  if (auth.rfind("Bearer ", 0) != 0 || auth.substr(7) != _access || _access.empty()) {
    _refused.push_back(std::string(route) + ": bad bearer");
    return json_answer(401, {{"detail", "Invalid token"}});
  }
  // The access token's own expiry.
  std::string payload = _access.substr(_access.find('.') + 1);
  payload = payload.substr(0, payload.find('.'));
  for (char& c : payload) c = c == '-' ? '+' : (c == '_' ? '/' : c);
  while (payload.size() % 4) payload += '=';
  std::string decoded(payload.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                          reinterpret_cast<const unsigned char*>(payload.data()), static_cast<int>(payload.size()));
  decoded.resize(n > 0 ? static_cast<size_t>(n) : 0);
  while (!decoded.empty() && decoded.back() == '\0') decoded.pop_back();
  J claims = J::parse(decoded, nullptr, false);
  if (claims.is_object() && claims.contains("exp") && claims["exp"].get<double>() <= _now())
    return json_answer(401, {{"detail", "Token expired"}});
  return std::nullopt;
}

ScriptedAnswer FakeAccountBackend::scan_log(const RecordedRequest& req) {
  if (auto f = failure(_scan_log_mode.load())) return *f;
  std::lock_guard g(_mu);
  if (auto refused = check_bearer("scan-log", req)) return *refused;
  J body = J::parse(req.body, nullptr, false);
  if (req.header("Content-Type").rfind("application/json", 0) != 0 || !body.is_object() ||
      !body.contains("ticker") || !body["ticker"].is_string() || !body.contains("mode") ||
      !body.contains("timestamp_utc")) {
    _refused.push_back("scan-log: bad body");
    return json_answer(422, {{"detail", "ticker, mode and timestamp_utc required"}});
  }
  _scan_logs.push_back(body);
  return json_answer(201, {{"ok", true}, {"id", static_cast<long long>(_scan_logs.size())}});
}

std::vector<J> FakeAccountBackend::scan_logs() const {
  std::lock_guard g(_mu);
  return _scan_logs;
}

ScriptedAnswer FakeAccountBackend::journal_sync(const RecordedRequest& req) {
  if (auto f = failure(_sync_mode.load())) return *f;
  std::lock_guard g(_mu);
  if (auto refused = check_bearer("trade-journal-sync", req)) return *refused;
  J body = J::parse(req.body, nullptr, false);
  bool ok = req.header("Content-Type").rfind("application/json", 0) == 0 && body.is_object() &&
            body.contains("trades") && body["trades"].is_array();
  if (ok)
    for (const auto& t : body["trades"])
      ok = ok && t.is_object() && t.contains("local_id") && t.contains("ticker") && t["ticker"].is_string();
  if (!ok) {
    _refused.push_back("trade-journal-sync: bad body");
    return json_answer(422, {{"detail", "trades: list of records with local_id and ticker required"}});
  }
  _journal_syncs.push_back(body);
  const auto n = static_cast<long long>(body["trades"].size());
  return json_answer(200, {{"synced", n}, {"total", n}});
}

std::vector<J> FakeAccountBackend::journal_syncs() const {
  std::lock_guard g(_mu);
  return _journal_syncs;
}

}  // namespace zetrona::testing
