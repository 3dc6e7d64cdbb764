// The call to the Anthropic Messages API, its retries and model fallback, and call pricing.
#include "core/claude_client.hpp"

#include "core/cache.hpp"
#include "core/config_manager.hpp"
#include "platform/atomic_file.hpp"
#include "platform/http_client.hpp"
#include "platform/numbers.hpp"
#include "platform/paths.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"

#include <cmath>

namespace zetrona::core {

using platform::print_line;

// ---------------------------------------------------------------------------------------------
// Configuration

namespace {

struct ClientState {
  std::mutex mu;
  ClaudeClientConfig config;
};

ClientState& client_state() {
  static auto* s = new ClientState();
  return *s;
}

struct Endpoint {
  std::string base_url;
  std::chrono::milliseconds connect_timeout;
  std::chrono::milliseconds total_timeout;
};

std::chrono::milliseconds seconds_setting(const Json& cfg, const char* key, double fallback) {
  double s = platform::num_or(cfg, key, fallback);
  if (!(s > 0)) s = fallback;
  return std::chrono::milliseconds(static_cast<long long>(s * 1000));
}

Endpoint endpoint() {
  ClaudeClientConfig c;
  {
    std::lock_guard g(client_state().mu);
    c = client_state().config;
  }
  Endpoint e;
  if (c.base_url && c.connect_timeout && c.total_timeout) {
    e.base_url = *c.base_url;
    e.connect_timeout = *c.connect_timeout;
    e.total_timeout = *c.total_timeout;
  } else {
    Json cfg = load_config();
    std::string base = platform::str_or(cfg, "anthropic_base_url", "");
    e.base_url = c.base_url ? *c.base_url : (base.empty() ? std::string(ANTHROPIC_BASE_URL) : base);
    e.connect_timeout = c.connect_timeout ? *c.connect_timeout : seconds_setting(cfg, "claude_connect_timeout_s", 10);
    e.total_timeout = c.total_timeout ? *c.total_timeout : seconds_setting(cfg, "claude_timeout_s", 300);
  }
  while (!e.base_url.empty() && e.base_url.back() == '/') e.base_url.pop_back();
  return e;
}

// One Messages API request: the key, the version and JSON both ways, the endpoint's time-outs.
platform::HttpRequest messages_request(const Endpoint& ep, const std::string& key, const Json& body) {
  platform::HttpRequest req;
  req.method = "POST";
  req.path = "/v1/messages";
  req.headers = {{"x-api-key", key},
                 {"anthropic-version", ANTHROPIC_VERSION},
                 {"content-type", "application/json"},
                 {"accept", "application/json"}};
  req.body = platform::dump_compact(body);
  req.connect_timeout = ep.connect_timeout;
  req.total_timeout = ep.total_timeout;
  return req;
}

}  // namespace

std::string claude_base_url() { return endpoint().base_url; }

platform::Clock& claude_clock() {
  std::lock_guard g(client_state().mu);
  return client_state().config.clock ? *client_state().config.clock : platform::system_clock();
}

void configure_claude_client(ClaudeClientConfig config) {
  std::lock_guard g(client_state().mu);
  client_state().config = std::move(config);
}

std::string _get_model() {
  ConfigRead r = read_config();
  if (r.state != ConfigState::ok && r.state != ConfigState::missing) return DEFAULT_MODEL;
  auto it = r.value.find("claude_model");
  if (it == r.value.end() || !it->is_string()) return CLAUDE_MODEL_DEFAULT;
  const auto& m = it->get_ref<const std::string&>();
  return m.empty() ? std::string(DEFAULT_MODEL) : m;
}

// ---------------------------------------------------------------------------------------------
// Pricing

namespace {

struct PricingState {
  std::mutex mu;
  std::optional<std::map<std::string, ModelRates>> file_rates;
};

PricingState& pricing_state() {
  static auto* s = new PricingState();
  return *s;
}

std::map<std::string, ModelRates> read_pricing_file() {
  std::map<std::string, ModelRates> out;
  try {
    platform::JsonFile f = platform::read_json_file(ROOT() / "models.json", false);
    if (f.state != platform::JsonFileState::ok || !f.value.is_object()) return out;
    auto models = f.value.find("models");
    if (models == f.value.end() || !models->is_array()) return out;
    for (const auto& m : *models) {
      if (!m.is_object()) continue;
      std::string id = platform::str_or(m, "value", "");
      auto p = m.find("pricing");
      if (id.empty() || p == m.end() || !p->is_object()) continue;
      ModelRates r;
      r.input = platform::num_or(*p, "input", 3.0);
      r.output = platform::num_or(*p, "output", 15.0);
      r.cache_read = platform::num_or(*p, "cache_read", 0.3);
      r.cache_write = platform::num_or(*p, "cache_write", 3.75);
      out[platform::to_lower_ascii(id)] = r;
    }
  } catch (...) {
    out.clear();
  }
  return out;
}

double count_of(const Json& usage, const char* key) {
  if (!usage.is_object()) return 0;
  auto it = usage.find(key);
  if (it == usage.end() || !it->is_number()) return 0;
  double v = it->get<double>();
  return std::isfinite(v) ? v : 0;
}

}  // namespace

void reload_pricing() {
  std::lock_guard g(pricing_state().mu);
  pricing_state().file_rates.reset();
}

ModelRates _model_rates(const std::string& model) {
  std::string id = platform::to_lower_ascii(model);
  {
    std::unique_lock lk(pricing_state().mu);
    if (!pricing_state().file_rates) {
      lk.unlock();
      auto rates = read_pricing_file();  // read outside the lock; two readers get the same result
      lk.lock();
      if (!pricing_state().file_rates) pricing_state().file_rates = std::move(rates);
    }
    auto& file = *pricing_state().file_rates;
    if (auto it = file.find(id); it != file.end()) return it->second;
  }
  for (const auto& f : PRICING_FALLBACK)
    if (id.find(f.family) != std::string::npos) return f.rates;
  return PRICING_FALLBACK[1].rates;
}

double estimate_cost(const Json& usage, const std::string& model) {
  try {
    ModelRates r = _model_rates(model);
    double cost = (count_of(usage, "input") * r.input + count_of(usage, "output") * r.output +
                   count_of(usage, "cache_read") * r.cache_read + count_of(usage, "cache_write") * r.cache_write) /
                      1'000'000.0 +
                  count_of(usage, "web_searches") * WEB_SEARCH_COST;
    return std::isfinite(cost) ? platform::round_to(cost, 6) : 0.0;
  } catch (...) {
    return 0.0;
  }
}

Json TokenStats::to_json(int cost_decimals) const {
  Json j = Json::object();
  if (usage != Usage::absent) {
    j["input"] = input;
    j["output"] = output;
    j["cache_read"] = cache_read;
    j["cache_write"] = cache_write;
    j["web_searches"] = web_searches;
  }
  j["model"] = model;
  j["cost_usd"] = platform::round_to(cost_usd, cost_decimals);
  if (usage == Usage::estimated) j["estimated"] = true;
  return j;
}

// ---------------------------------------------------------------------------------------------
// Errors

MissingApiKeyError::MissingApiKeyError()
    : ClaudeError("⛔ Clé API Anthropic manquante.\nConfigure ta clé dans Settings → API (ou variable ANTHROPIC_API_KEY).") {}

DeprecatedModelError::DeprecatedModelError(const std::string& configured_model)
    : ClaudeError(std::string("⛔ Modèle Claude non disponible (déprécié).\nMets à jour Zetrona depuis ") + DOWNLOAD_PAGE +
                  " pour continuer.\n(Modèle configuré : " + configured_model + " · Fallback : " + FALLBACK_MODEL + ")") {}

ClaudeOverloadedError::ClaudeOverloadedError() : ClaudeError("Serveur Anthropic surchargé — réessaie dans 1 minute.") {}

ClaudeApiError::ClaudeApiError(int status, std::string type, const std::string& text)
    : ClaudeError(text), _status(status), _type(std::move(type)) {}

DeprecatedModelError _deprecated_model_error(const std::string& configured_model) {
  return DeprecatedModelError(configured_model);
}

// ---------------------------------------------------------------------------------------------
// The call

namespace {

// Removes every copy of the key from a text (peer messages may echo a request).
std::string redact(std::string text, const std::string& key) {
  if (key.size() < 4) return text;
  for (size_t p = text.find(key); p != std::string::npos; p = text.find(key, p + 3)) text.replace(p, key.size(), "***");
  return text;
}

std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000);
  return platform::format_number(static_cast<double>(d.count()) / 1000.0);
}

bool names_missing_model(const std::string& text) {
  std::string t = platform::to_lower_ascii(text);
  for (const char* w : {"model_not_found", "not_found", "no such model", "unknown model"})
    if (t.find(w) != std::string::npos) return true;
  return false;
}

long long usage_count(const Json& usage, const char* key) {
  auto it = usage.find(key);
  if (it == usage.end() || it->is_null()) return 0;
  if (!it->is_number()) throw std::runtime_error(std::string(key) + " n'est pas un nombre");
  double v = it->get<double>();
  if (!std::isfinite(v)) throw std::runtime_error(std::string(key) + " n'est pas fini");
  return static_cast<long long>(v);
}

long long lenient_count(const Json& usage, const char* key) {
  try {
    return usage.is_object() ? usage_count(usage, key) : 0;
  } catch (...) {
    return 0;
  }
}

std::string answer_text(const Json& answer) {
  std::vector<std::string> pieces;
  auto content = answer.find("content");
  if (content != answer.end() && !content->is_null()) {
    if (!content->is_array()) {
      print_line("⚠️ [claude_client] content iter erreur: type_error: le contenu n'est pas une liste");
    } else {
      for (const auto& block : *content) {
        if (!block.is_object() || platform::str_or(block, "type", "") != "text") continue;
        auto text = block.find("text");
        if (text == block.end() || text->is_null()) {
          print_line("⚠️ [claude_client] b.text raise (text): texte absent");
          continue;
        }
        if (text->is_string()) {
          pieces.push_back(text->get<std::string>());
        } else if (text->is_array()) {
          for (const auto& item : *text) {
            if (item.is_string()) {
              pieces.push_back(item.get<std::string>());
            } else if (item.is_object()) {
              auto t = item.find("text");
              if (t != item.end() && t->is_string()) pieces.push_back(t->get<std::string>());
              else if (t != item.end() && !t->is_null()) pieces.push_back(platform::dump_compact(*t));
            }
          }
        } else {
          pieces.push_back(platform::dump_compact(*text));
        }
      }
    }
  }
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) joined += (i ? "\n" : "") + pieces[i];
  return platform::trim(platform::make_valid_utf8(joined));
}

TokenStats answer_stats(const Json& answer, const std::string& text, const std::string& model) {
  TokenStats st;
  auto u = answer.find("usage");
  if (u != answer.end() && !u->is_null()) {
    try {
      if (!u->is_object()) throw std::runtime_error("usage n'est pas un objet");
      st.input = usage_count(*u, "input_tokens");
      st.output = usage_count(*u, "output_tokens");
      st.cache_read = usage_count(*u, "cache_read_input_tokens");
      st.cache_write = usage_count(*u, "cache_creation_input_tokens");
      auto stu = u->find("server_tool_use");
      if (stu != u->end() && !stu->is_null()) {
        if (!stu->is_object()) throw std::runtime_error("server_tool_use n'est pas un objet");
        st.web_searches = usage_count(*stu, "web_search_requests");
      }
      st.usage = TokenStats::Usage::reported;
    } catch (const std::exception& e) {
      print_line(std::string("⚠️ [claude_client] usage_dict erreur: ValueError: ") + e.what());
      st = TokenStats{};
      st.usage = TokenStats::Usage::estimated;
      st.output = static_cast<long long>(std::floor(static_cast<double>(platform::utf8_length(text)) / 3.5));
      if (st.output > 0)
        print_line("⚠️ [claude_client] usage estimé (output≈" + std::to_string(st.output) +
                   " tok) — coût réel partiellement inconnu pour cet appel");
    }
  }
  st.model = model;
  Json rec = st.to_json();
  st.cost_usd = estimate_cost(rec, model);
  return st;
}

struct ServiceError {
  std::string type;
  std::string message;
};

ServiceError service_error(const std::string& body) {
  ServiceError e;
  if (auto j = platform::parse_json(body); j && j->is_object()) {
    auto err = j->find("error");
    if (err != j->end() && err->is_object()) {
      e.type = platform::str_or(*err, "type", "");
      e.message = platform::str_or(*err, "message", "");
    }
  }
  e.message = platform::utf8_cut(platform::make_valid_utf8(e.message), 400);
  return e;
}

}  // namespace

TokenStats _message_usage(const Json& message, const std::string& text, const std::string& model) {
  return message.is_object() ? answer_stats(message, text, model) : answer_stats(Json::object(), text, model);
}

Json _claude_request_once(const Json& body, const std::string& key) {
  if (key.empty()) throw MissingApiKeyError();
  const Endpoint ep = endpoint();
  platform::HttpClient http(ep.base_url);
  platform::HttpRequest req = messages_request(ep, key, body);
  platform::HttpResponse res = http.send(req);
  if (!res.transport_ok()) {
    std::string text = res.timed_out
                           ? "Délai dépassé : le service Anthropic n'a pas répondu en " + seconds_text(ep.total_timeout) + " s."
                           : "Connexion au service Anthropic impossible (" + res.error + ").";
    throw ClaudeConnectionError(redact(text, key), res.timed_out);
  }
  if (res.status >= 200 && res.status < 300) {
    std::optional<Json> answer = platform::parse_json(res.body);
    if (!answer || !answer->is_object())
      throw ClaudeResponseError("Réponse Anthropic illisible (statut " + std::to_string(res.status) + ").");
    return *answer;
  }
  ServiceError se = service_error(res.body);
  std::string text = "Erreur API Anthropic " + std::to_string(res.status) +
                     (se.type.empty() ? std::string() : " (" + se.type + ")") +
                     (se.message.empty() ? std::string() : " : " + se.message);
  throw ClaudeApiError(res.status, se.type, redact(text, key));
}

std::pair<std::string, TokenStats> _call_claude(const std::string& skill_text, const std::string& user_message,
                                                const std::string& instruction_suffix) {
  ClaudeCallOptions o;
  o.instruction_suffix = instruction_suffix;
  return _call_claude(skill_text, user_message, o);
}

std::pair<std::string, TokenStats> _call_claude(const std::string& skill_text, const std::string& user_message,
                                                const ClaudeCallOptions& options) {
  std::string key = platform::env_var("ANTHROPIC_API_KEY").value_or("");
  if (key.empty()) {
    key = get_api_key();
    if (!key.empty()) platform::set_env_var("ANTHROPIC_API_KEY", key);
  }
  if (key.empty()) throw MissingApiKeyError();

  const Endpoint ep = endpoint();
  platform::HttpClient http(ep.base_url);
  platform::Clock& clock = claude_clock();

  Json system = Json::array();
  if (!skill_text.empty())
    system.push_back({{"type", "text"}, {"text", skill_text}, {"cache_control", {{"type", "ephemeral"}}}});
  if (!options.instruction_suffix.empty()) system.push_back({{"type", "text"}, {"text", options.instruction_suffix}});

  const std::string configured = options.model_override ? *options.model_override : _get_model();
  std::string model = configured;
  bool switched = false;
  const int tries = options.max_retries;

  auto switch_model = [&](const char* why) -> bool {
    if (switched || model == FALLBACK_MODEL) return false;
    switched = true;
    model = FALLBACK_MODEL;
    if (std::string(why) == "404")
      print_line("⚠️ [claude_client] Modèle '" + configured + "' déprécié (404) → fallback " + model);
    else
      print_line("⚠️ [claude_client] Modèle introuvable → fallback " + model);
    return true;
  };
  // With a bound on the whole call: what is left of it.
  const platform::SteadyTime deadline =
      options.timeout ? clock.steady_now() + *options.timeout : platform::SteadyTime::max();
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.steady_now());
  };
  // Waits before the next attempt; false on the last one.
  auto wait_or_give_up = [&](int attempt, const std::string& what) -> bool {
    if (attempt < tries - 1 && (!options.timeout || left() > std::chrono::seconds(20 * (attempt + 1)))) {
      int wait = 20 * (attempt + 1);
      print_line("⚠️ " + what + " — attente " + std::to_string(wait) + "s (tentative " + std::to_string(attempt + 1) +
                 "/" + std::to_string(tries) + ")");
      clock.sleep_for(std::chrono::seconds(wait));
      return true;
    }
    if (attempt < tries - 1)
      print_line("⚠️ " + what + " — abandon (délai de l'appel épuisé)");
    else
      print_line("⚠️ " + what + " — abandon après " + std::to_string(tries) + " tentatives");
    return false;
  };

  for (int attempt = 0; attempt < tries; ++attempt) {
    Json tools = Json::array();
    if (options.max_web_searches > 0)
      tools.push_back({{"type", "web_search_20250305"}, {"name", "web_search"}, {"max_uses", options.max_web_searches}});
    Json body = Json::object();
    body["model"] = model;
    body["max_tokens"] = options.max_tokens;
    if (!system.empty()) body["system"] = system;
    body["tools"] = tools;
    body["messages"] = Json::array({{{"role", "user"}, {"content", user_message}}});

    platform::HttpRequest req = messages_request(ep, key, body);
    if (options.timeout) {
      const auto rest = left();
      if (rest <= std::chrono::milliseconds(0))
        throw ClaudeConnectionError(
            "Délai dépassé : le service Anthropic n'a pas répondu en " + seconds_text(*options.timeout) + " s.", true);
      req.connect_timeout = std::min(req.connect_timeout, rest);
      req.total_timeout = std::min(req.total_timeout, rest);
    }
    platform::HttpResponse res = http.send(req);

    if (!res.transport_ok()) {
      std::string text =
          res.timed_out
              ? "Délai dépassé : le service Anthropic n'a pas répondu en " +
                    seconds_text(options.timeout ? std::min(*options.timeout, ep.total_timeout) : ep.total_timeout) +
                    " s."
              : "Connexion au service Anthropic impossible (" + res.error + ").";
      text = redact(text, key);
      if (names_missing_model(text) && switch_model("other")) continue;
      throw ClaudeConnectionError(text, res.timed_out);
    }
    const int status = res.status;
    if (status >= 200 && status < 300) {
      std::optional<Json> answer = platform::parse_json(res.body);
      if (!answer || !answer->is_object()) {
        std::string text = "Réponse Anthropic illisible (statut " + std::to_string(status) + ").";
        if (names_missing_model(text) && switch_model("other")) continue;
        throw ClaudeResponseError(text);
      }
      auto u = answer->find("usage");
      if (u != answer->end() && !u->is_null())
        print_line("📊 Cache — write:" + std::to_string(lenient_count(*u, "cache_creation_input_tokens")) +
                   " read:" + std::to_string(lenient_count(*u, "cache_read_input_tokens")) +
                   " input:" + std::to_string(lenient_count(*u, "input_tokens")));
      std::string text = answer_text(*answer);
      TokenStats stats = answer_stats(*answer, text, model);
      return {std::move(text), std::move(stats)};
    }
    ServiceError se = service_error(res.body);
    if (status == 429) {
      if (wait_or_give_up(attempt, "429 Rate limit")) continue;
      break;
    }
    if (status == 500 || status == 503 || status == 529) {
      if (wait_or_give_up(attempt, "Serveur surchargé (" + std::to_string(status) + ")")) continue;
      break;
    }
    if (status == 404) {
      if (switch_model("404")) continue;
      throw _deprecated_model_error(configured);
    }
    std::string text = "Erreur API Anthropic " + std::to_string(status) +
                       (se.type.empty() ? std::string() : " (" + se.type + ")") +
                       (se.message.empty() ? std::string() : " : " + se.message);
    throw ClaudeApiError(status, se.type, redact(text, key));
  }
  throw ClaudeOverloadedError();
}

}  // namespace zetrona::core
