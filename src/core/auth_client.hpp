// Client of the account backend: keeps the bearer-token record (protected for the user, written
// whole and atomically), hands a usable access token to the modules that call the backend,
// refreshes it (one refresh in flight at a time, so a refresh token is never spent twice) and
// downloads the skill texts into a cache for the session. Never throws except `save_tokens`
// on a write failure; no token ever reaches a printed line or an error text.
#pragma once

#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/secret_store.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zetrona::core {

inline constexpr const char* BACKEND_BASE_URL = "https://api.zetrona.ai";
inline constexpr const char* API_PREFIX = "/api/v1";
inline constexpr const char* API_BASE = "https://api.zetrona.ai/api/v1";
inline constexpr const char* CLIENT_VERSION = "1.0.2";
inline constexpr const char* MAKER_SITE = "https://zetrona.ai";
// The secret-store item holding the token record.
inline constexpr const char* TOKEN_SECRET_KEY = "auth_token_record";

// The setting `backend_url` (a trailing "/" removed), BACKEND_BASE_URL when absent or empty. The
// journal sync and the scan logs use it; the skill download and the refresh use the built-in one.
std::string backend_url();

// Where an older clear token record may sit: `auth_token.json` beside the executable, or in `dist`
// under the project root in a development run.
std::filesystem::path auth_token_path();

// Outcome of a skill download.
struct SkillDownload {
  enum class Kind { text, nothing, failed };
  Kind kind = Kind::nothing;
  std::string text;   // when text
  std::string error;  // when failed: the transport or decoding failure (French)
};

struct AuthClientOptions {
  std::string base_url = BACKEND_BASE_URL;          // API_PREFIX is appended
  std::filesystem::path token_file;                 // empty: auth_token_path()
  std::shared_ptr<platform::SecretStore> secrets;   // null: the process's secret store
  platform::Clock* clock = nullptr;                 // null: the system clock
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds refresh_timeout{8000};
  std::chrono::milliseconds skill_timeout{10000};
};

class AuthClient {
 public:
  explicit AuthClient(AuthClientOptions options = {});

  // The record (`access_token`, `refresh_token`, `saved_at`, `user`), or an empty object.
  Json load_tokens() const;
  // Stores a new record whole. Throws std::runtime_error when it cannot be written.
  void save_tokens(const std::string& access_token, const std::string& refresh_token,
                   const Json& user_info = nullptr);
  // True when the token's `exp` is at most `margin_sec` away. The signature is not checked.
  bool token_is_expiring(const std::string& token, int margin_sec = 120) const;
  // The access token to send (refreshed first when about to expire), or an empty text.
  std::string get_token();
  // True when a new pair was stored (by this call or by a refresh already in flight).
  bool refresh_access_token();
  SkillDownload get_skill_from_server(const std::string& skill_name, const std::vector<std::string>& ref_files = {});
  void clear_skills_cache();

 private:
  bool refresh_from(const std::string& seen_refresh_token);
  bool do_refresh(const Json& record);
  platform::SecretStore& secrets() const;
  platform::Clock& clock() const;

  AuthClientOptions _opt;
  std::mutex _mu;
  std::condition_variable _refresh_done;
  bool _refreshing = false;
  unsigned long long _refresh_gen = 0;
  bool _last_refresh_ok = false;
  std::mutex _cache_mu;
  std::map<std::string, std::string> _downloads;
};

// The process's client (built-in address) unless one was installed.
std::shared_ptr<AuthClient> auth_client();
void set_auth_client(std::shared_ptr<AuthClient> client);

// The same operations on the process's client.
Json load_tokens();
void save_tokens(const std::string& access_token, const std::string& refresh_token, const Json& user_info = nullptr);
bool _token_is_expiring(const std::string& token, int margin_sec = 120);
std::string get_token();
bool refresh_access_token();
SkillDownload get_skill_from_server(const std::string& skill_name, const std::vector<std::string>& ref_files = {});
void clear_skills_cache();

// Cache key of a download: the name, or the name, "::" and the sorted reference names.
std::string _skill_server_cache_key(const std::string& skill_name, const std::vector<std::string>& ref_files);

}  // namespace zetrona::core
