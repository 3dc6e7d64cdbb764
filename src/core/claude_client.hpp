// The model client: skill texts (account backend first, then the local skill folders and the
// older single files), the one call to the Anthropic Messages API with its retries and model
// fallback, call pricing, and the repair of the model's JSON answers.
// Unlike the rest of the program this module throws: every error derives from `ClaudeError`,
// `SkillNotFoundError`, `SkillReadError` or `JsonDecodeError` and carries a French text meant for
// the trader. No error text ever holds the API key or a bearer token.
#pragma once

#include "platform/clock.hpp"
#include "platform/json.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zetrona::core {

// ---------------------------------------------------------------------------------------------
// Model names and prices

inline constexpr const char* DEFAULT_MODEL = "claude-sonnet-4-5";   // empty or unreadable setting
inline constexpr const char* FALLBACK_MODEL = "claude-sonnet-4-6";  // the one switch after a 404
inline constexpr const char* MICRO_MODEL = "claude-sonnet-4-6";     // short calls (model_override)
inline constexpr double WEB_SEARCH_COST = 0.01;                     // US dollars per search request
inline constexpr const char* ANTHROPIC_BASE_URL = "https://api.anthropic.com";
inline constexpr const char* ANTHROPIC_VERSION = "2023-06-01";
inline constexpr const char* DOWNLOAD_PAGE = "https://zetrona.ai/telecharger";

// US dollars per million tokens.
struct ModelRates {
  double input = 3.0;
  double output = 15.0;
  double cache_read = 0.3;
  double cache_write = 3.75;
  bool operator==(const ModelRates&) const = default;
};

struct FamilyRates {
  const char* family;  // substring of the model id
  ModelRates rates;
};
// Searched in this order.
inline constexpr FamilyRates PRICING_FALLBACK[] = {
    {"haiku", {1.0, 5.0, 0.1, 1.25}},  {"sonnet", {3.0, 15.0, 0.3, 3.75}}, {"opus", {5.0, 25.0, 0.5, 6.25}},
    {"fable", {10.0, 50.0, 1.0, 12.5}}, {"mythos", {10.0, 50.0, 1.0, 12.5}},
};

// Rates of a model: the pricing file's entry for exactly that id, else the first family of the
// table contained in the id, else the sonnet rates. The file (`models.json` in the asset folder)
// is read once per process.
ModelRates _model_rates(const std::string& model);
// Cost of a usage record (`input`, `output`, `cache_read`, `cache_write`, `web_searches`; a
// missing, null or non-numeric value counts 0) in US dollars, rounded to 6 decimals. Never throws.
double estimate_cost(const Json& usage, const std::string& model);
// Forgets the pricing file read earlier (tests, or after the file changed).
void reload_pricing();

// ---------------------------------------------------------------------------------------------
// Usage and cost of one call

struct TokenStats {
  enum class Usage { reported, estimated, absent };
  Usage usage = Usage::absent;
  long long input = 0;
  long long output = 0;
  long long cache_read = 0;
  long long cache_write = 0;
  long long web_searches = 0;
  std::string model;
  double cost_usd = 0.0;

  bool estimated() const { return usage == Usage::estimated; }
  // The record as the callers store it under `token_stats`: only `model` and `cost_usd` when the
  // answer had no usage, `estimated` true when the counts were estimated. `cost_decimals` rounds
  // the cost (most callers keep 5).
  Json to_json(int cost_decimals = 6) const;
};

// ---------------------------------------------------------------------------------------------
// Errors

// Every failure of `_call_claude`.
class ClaudeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// No key in the environment nor in the settings.
class MissingApiKeyError : public ClaudeError {
 public:
  MissingApiKeyError();
};
// Neither the configured model nor the fallback exists any more.
class DeprecatedModelError : public ClaudeError {
 public:
  explicit DeprecatedModelError(const std::string& configured_model);
};
// Rate-limited or overloaded on every attempt.
class ClaudeOverloadedError : public ClaudeError {
 public:
  ClaudeOverloadedError();
};
// Any other HTTP status answered by the service (authentication, bad request...): not retried.
class ClaudeApiError : public ClaudeError {
 public:
  ClaudeApiError(int status, std::string type, const std::string& text);
  int status() const { return _status; }
  const std::string& type() const { return _type; }  // the service's error type ("authentication_error")

 private:
  int _status;
  std::string _type;
};
// The service could not be reached or did not answer in time.
class ClaudeConnectionError : public ClaudeError {
 public:
  ClaudeConnectionError(const std::string& text, bool timed_out) : ClaudeError(text), _timed_out(timed_out) {}
  bool timed_out() const { return _timed_out; }

 private:
  bool _timed_out;
};
// A 2xx answer that is not a readable message.
class ClaudeResponseError : public ClaudeError {
 public:
  using ClaudeError::ClaudeError;
};

// The error raised when neither the configured model nor the fallback answers.
DeprecatedModelError _deprecated_model_error(const std::string& configured_model);

// ---------------------------------------------------------------------------------------------
// The call

struct ClaudeCallOptions {
  std::string instruction_suffix;  // second, uncached system block
  int max_retries = 3;
  int max_web_searches = 10;       // 0: the search tool is not offered
  int max_tokens = 4096;
  std::optional<std::string> model_override;
  // A bound on the whole call, attempts and retry waits included: each attempt's connect and
  // total time-outs are cut to what is left, and a retry whose wait would pass it is not made.
  // Unset: the configured time-outs per attempt.
  std::optional<std::chrono::milliseconds> timeout;
};

// Sends one user message with `skill_text` as the cached system block. Retries rate-limited
// (429) and overloaded (500, 503, 529) answers after 20 s, then 40 s; switches once to
// FALLBACK_MODEL when the model does not exist. Answers the text of the answer's text blocks
// and its usage. Throws a `ClaudeError` on failure. Blocks the calling thread.
std::pair<std::string, TokenStats> _call_claude(const std::string& skill_text, const std::string& user_message,
                                                const ClaudeCallOptions& options = {});
std::pair<std::string, TokenStats> _call_claude(const std::string& skill_text, const std::string& user_message,
                                                const std::string& instruction_suffix);

// One request to the Messages API with a body the caller builds (image blocks, a search tool
// without a use limit): the address, headers and time-outs of `_call_claude`, one attempt, no
// retry and no model switch. Answers the service's message (a JSON object). Throws a
// `ClaudeError` whose text never holds `api_key`: `ClaudeApiError` for any status but 2xx (the
// service's own error type and message), `ClaudeConnectionError`, `ClaudeResponseError`.
Json _claude_request_once(const Json& body, const std::string& api_key);
// The usage of a message as `_call_claude` reads it (`text` serves the estimate when the usage
// is unreadable), priced for `model`.
TokenStats _message_usage(const Json& message, const std::string& text, const std::string& model);

// Where the service is and how long a call may take. Unset fields come from the settings
// (`anthropic_base_url`, `claude_connect_timeout_s`, `claude_timeout_s`; defaults
// https://api.anthropic.com, 10 s and 300 s). `clock` serves every wait and time reading of this
// module (attempt waits, the skill loader's retries and down-window).
struct ClaudeClientConfig {
  std::optional<std::string> base_url;
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> total_timeout;
  platform::Clock* clock = nullptr;  // null: the system clock
};
void configure_claude_client(ClaudeClientConfig config);
platform::Clock& claude_clock();
// The service's base address as the calls use it (no trailing slash).
std::string claude_base_url();

// The configured model (`claude_model`): the stored value when not empty; CLAUDE_MODEL_DEFAULT
// when the key is absent; DEFAULT_MODEL when it is empty or the settings cannot be read.
std::string _get_model();

// ---------------------------------------------------------------------------------------------
// JSON answers

class JsonDecodeError : public std::runtime_error {
 public:
  JsonDecodeError(std::string msg, size_t pos);
  const std::string& msg() const { return _msg; }
  size_t pos() const { return _pos; }  // in characters (code points)

 private:
  std::string _msg;
  size_t _pos;
};

// Where and why a JSON text fails to parse.
struct JsonSyntaxError {
  enum class Kind {
    expecting_value,
    expecting_property_name,
    expecting_comma,   // "," expected between items
    expecting_colon,   // ":" expected after a key
    unterminated_string,
    invalid_control_character,
    invalid_escape,
    extra_data,
  };
  Kind kind;
  size_t offset;  // byte offset of the failure
  std::string message() const;  // French
  bool delimiter_expected() const { return kind == Kind::expecting_comma || kind == Kind::expecting_colon; }
};

// Checks `text` as one JSON document (surrounding white space allowed). Answers nothing when it
// is well formed, else the first failure.
std::optional<JsonSyntaxError> scan_json(std::string_view text);

// The JSON value of a model answer: the whole text when it parses, else its outermost braces,
// else the code fence's block (closed by a fence outside any JSON string, so "voir ```ici```" in a
// value does not end it) from its first "{" to its last "}"; then repairs of missing and trailing
// commas, stray quotes and a cut-off end. A repaired value must hold every key the answer's text
// names ("key": ...): one that lost a key is refused, never answered short. Throws
// `JsonDecodeError` (after printing the failure and the cut text) when nothing parses.
Json _extract_json(const std::string& raw);
// The part of a model answer that `_extract_json` reads before any repair: the first of the whole
// text, its outermost braces and the fence's block that parses, else that block.
std::string json_answer_text(const std::string& raw);
// Turns a double quote inside a string value that cannot close it into an apostrophe.
std::string _repair_unescaped_quotes(const std::string& text);

// ---------------------------------------------------------------------------------------------
// Skill texts

inline constexpr double SRV_DOWN_COOLDOWN = 300.0;  // seconds the backend stays marked down

// No skill by that name on the backend nor in the local files.
class SkillNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A local or legacy skill file exists but cannot be read.
class SkillReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The skill text (trimmed), from the loader cache, the backend, the local `skills/<name>/SKILL.md`
// with its references, or the older single file. Throws SkillNotFoundError or SkillReadError.
std::string _load_skill_file(const std::string& skill_name, const std::vector<std::string>& ref_files = {});
// The reference files of the intraday scan for a context record (`full_scan`, `is_cn`,
// `is_us_pump`, `move_pct`, `has_rsplit`, `needs_ownership`, `compliance_risk`).
std::vector<std::string> _infer_intraday_refs(const Json& ticker_context);
// Listing-compliance risk from the research base record, its news record and the whole record.
bool _detect_compliance_risk(const Json& base, const Json& news, const Json& raw_data);
// Loads the four mode skills into `_skill_cache`; true when at least one loaded.
bool preload_all_skills();
bool preload_skill();
// Empties the loader cache and the download cache, clears the backend-down mark, then preloads.
void clear_skill_cache();

// The shared map from mode or skill name to skill text that the scans read and fill. It starts
// with "intraday", "crypto", "forex" and "alpha-board" holding empty texts (not loaded yet).
class SkillTextMap {
 public:
  SkillTextMap();
  std::string get(const std::string& key) const;  // empty when absent or not loaded
  void set(const std::string& key, std::string text);
  bool contains(const std::string& key) const;
  std::map<std::string, std::string> snapshot() const;

 private:
  mutable std::mutex _mu;
  std::map<std::string, std::string> _texts;
};
SkillTextMap& _skill_cache();

// Forgets the loader cache and the down mark without preloading (tests).
void reset_skill_loader();
// Seconds since the epoch when the backend was last found unreachable, 0 when it is not marked.
double _srv_down_ts();

}  // namespace zetrona::core
