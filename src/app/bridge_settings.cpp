#include "app/bridge_settings.hpp"

#include "app/scanner_api.hpp"
#include "app/startup.hpp"
#include "core/cache.hpp"
#include "core/claude_client.hpp"
#include "core/config_manager.hpp"
#include "core/telegram_notify.hpp"
#include "platform/http_client.hpp"
#include "platform/numbers.hpp"
#include "platform/paths.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <exception>
#include <fstream>
#include <sstream>

namespace zetrona::app {

namespace {

constexpr size_t kLogValueMax = 200;  // code points of one trader's word in a log line

// A page's text in a log line: one line, cut.
std::string log_text(std::string text) {
  text = platform::utf8_cut(text, kLogValueMax);
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

// A value in a log line: one line, cut, "null" when absent.
std::string log_value(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || obj[key].is_null()) return "null";
  const Json& v = obj[key];
  if (v.is_string()) return log_text(v.get<std::string>());
  if (v.is_number_float()) return log_text(platform::format_number(v.get<double>()));
  return log_text(platform::dump_compact(v));
}

std::string saved_or_error(bool saved) { return saved ? std::string(OK_ANSWER) : error_answer(SAVE_FAILED_ERROR); }

// One setting stored as given.
std::string save_one(const char* key, const Json& value) {
  return saved_or_error(core::update_config([&](Json& c) { c[key] = value; }));
}

// A number of the budget: a JSON number or a numeric text; null or absent is 0.
std::optional<double> budget_number(const Json& state, const char* key) {
  if (!state.contains(key) || state[key].is_null()) return 0.0;
  const Json& v = state[key];
  if (v.is_boolean()) return std::nullopt;
  return platform::get_number(state, key);
}

Json read_models_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("lecture impossible");
  std::stringstream buf;
  buf << in.rdbuf();
  std::string error;
  auto parsed = platform::parse_json(buf.str(), &error);
  if (!parsed) throw std::runtime_error(error);
  return *parsed;
}

}  // namespace

std::string effective_anthropic_key() {
  auto env = platform::env_var("ANTHROPIC_API_KEY");
  if (env && !env->empty()) return *env;
  return platform::str_or(core::load_config(), "anthropic_api_key", "");
}

bool anthropic_key_usable(const std::string& key) { return platform::trim(key).size() > 10; }

Json builtin_models() {
  return Json::array({
      {{"value", "claude-opus-4-8"}, {"label", "claude-opus-4-8 (puissant)"}, {"recommended", false}},
      {{"value", "claude-sonnet-4-6"}, {"label", "claude-sonnet-4-6"}, {"recommended", true}},
      {{"value", "claude-sonnet-4-5"}, {"label", "claude-sonnet-4-5"}},
      {{"value", "claude-haiku-4-5-20251001"}, {"label", "claude-haiku-4-5 (rapide — moins précis)"}},
      {{"value", "claude-opus-4-6"}, {"label", "claude-opus-4-6"}},
  });
}

Json models_from_listing(const Json& listing) {
  std::vector<std::string> ids;
  if (listing.is_object() && listing.contains("data") && listing["data"].is_array())
    for (const Json& m : listing["data"])
      if (auto id = platform::get_string(m, "id"); id && platform::contains(*id, "claude-")) ids.push_back(*id);
  std::sort(ids.begin(), ids.end(), std::greater<>());
  Json out = Json::array();
  for (const auto& id : ids) {
    bool recommended = platform::contains(id, "sonnet") &&
                       (platform::contains(id, "4-6") || platform::contains(id, "4-7") ||
                        platform::contains(id, "4-8") || platform::contains(id, "4-9"));
    out.push_back({{"value", id}, {"label", id}, {"recommended", recommended}});
  }
  return out;
}

Json _load_available_models() {
  try {
    const fs::path file = core::data_file("models.json");
    std::error_code ec;
    if (fs::exists(file, ec)) {
      try {
        Json doc = read_models_file(file);
        if (doc.is_object() && doc.contains("models") && doc["models"].is_array() && !doc["models"].empty()) {
          platform::print_line("📋 Modèles depuis models.json (" + std::to_string(doc["models"].size()) + ")");
          return doc["models"];
        }
      } catch (const std::exception& e) {
        platform::print_line(std::string("⚠️ models.json : ") + e.what());
      }
    }
    if (!core::is_frozen()) {
      // Only a development run asks the account; without a key there is nothing to ask with.
      std::string key = platform::str_or(core::load_config(), "anthropic_api_key", "");
      if (key.empty()) key = platform::env_var("ANTHROPIC_API_KEY").value_or("");
      if (!key.empty()) {
        try {
          platform::HttpClient http(core::claude_base_url());
          platform::HttpRequest req;
          req.path = "/v1/models?limit=1000";
          req.headers = {{"x-api-key", key}, {"anthropic-version", core::ANTHROPIC_VERSION}};
          req.connect_timeout = std::chrono::milliseconds(5000);
          req.total_timeout = std::chrono::milliseconds(10000);
          platform::HttpResponse res = http.send(req);
          if (!res.transport_ok()) throw std::runtime_error(res.error);
          if (res.status != 200) throw std::runtime_error("HTTP " + std::to_string(res.status));
          auto listing = platform::parse_json(res.body);
          if (!listing) throw std::runtime_error("réponse illisible");
          Json models = models_from_listing(*listing);
          if (!models.empty()) {
            platform::print_line("🤖 Modèles depuis Anthropic API (" + std::to_string(models.size()) + ")");
            return models;
          }
        } catch (const std::exception& e) {
          platform::print_line(std::string("⚠️ Anthropic models API : ") + e.what());
        }
      }
    }
  } catch (const std::exception& e) {
    platform::print_line(std::string("⚠️ _load_available_models erreur globale : ") + e.what());
  }
  platform::print_line("📋 Modèles hardcodés (fallback)");
  return builtin_models();
}

Json settings_payload(const Json& s, const Json& models, const std::string& local_ip) {
  auto text = [&](const char* key, const char* fallback) { return platform::str_or(s, key, fallback); };
  auto value = [&](const char* key, Json fallback) -> Json {
    return s.is_object() && s.contains(key) && !s[key].is_null() ? s[key] : fallback;
  };
  auto record = [&](const char* key) -> Json {
    Json v = value(key, Json::object());
    return v.is_object() ? v : Json::object();
  };
  auto cost = [&](const char* key, const char* older) -> Json {
    if (s.contains(key) && s[key].is_number()) return s[key];
    if (s.contains(older) && s[older].is_number()) return s[older];
    return 0;
  };
  Json p = Json::object();
  p["api_key"] = "";
  p["lang"] = text("lang", "fr");
  p["theme"] = text("theme", "dark");
  p["trader_profile"] = record("trader_profile");
  p["trader_profile_intraday"] = record("trader_profile_intraday");
  p["trader_profile_crypto"] = record("trader_profile_crypto");
  p["trader_profile_forex"] = record("trader_profile_forex");
  Json wl = value("watchlist", Json::array());
  p["watchlist"] = wl.is_array() ? wl : Json::array();
  p["budget"] = value("budget", 0);
  p["cost_scan"] = value("cost_scan", 0);
  p["cost_chart"] = value("cost_chart", 0);
  p["cost_jv"] = cost("cost_jv", "cost_cmd");
  p["cost_alpha"] = cost("cost_alpha", "cost_watch");
  p["claude_model"] = text("claude_model", core::CLAUDE_MODEL_DEFAULT);
  p["mobile_api_key"] = "";
  p["mobile_api_port"] = value("mobile_api_port", 8748);
  p["local_ip"] = local_ip;
  p["available_models"] = models;
  p["ibkr_host"] = text("ibkr_host", "127.0.0.1");
  p["ibkr_port"] = value("ibkr_port", 7497);
  p["bitunix_api_key"] = "";
  p["bitunix_api_secret"] = "";
  p["kraken_api_key"] = "";
  p["kraken_api_secret"] = "";
  p["oanda_api_key"] = "";
  p["oanda_account_id"] = text("oanda_account_id", "");
  p["oanda_practice"] = platform::bool_or(s, "oanda_practice", true);
  p["auto_reload"] = platform::bool_or(s, "auto_reload", false);
  p["default_mode"] = text("default_mode", "intraday");
  p["telegram_bot_token"] = "";
  p["telegram_chat_id"] = text("telegram_chat_id", "");
  // Secrets: only whether one is stored.
  for (const char* key : core::SECRET_KEYS)
    p[std::string(key) + "_set"] = !platform::str_or(s, key, "").empty();
  return p;
}

void register_settings_methods(ScannerAPI& api, const BridgeContext&) {
  api.add_method("get_config", [](const Json&) {
    Json models = _load_available_models();
    return platform::dump_compact(settings_payload(core::load_config(), models, _get_local_ip()));
  });
  // The phone's access key, which the trader types on the phone: shown only when asked for.
  api.add_method("get_mobile_api_key", [](const Json&) {
    return platform::dump_compact(Json{{"mobile_api_key", platform::str_or(core::load_config(), "mobile_api_key", "")}});
  });
  api.add_method("get_anthropic_status", [](const Json&) {
    std::string key = effective_anthropic_key();
    return platform::dump_compact(Json{{"ok", anthropic_key_usable(key)}, {"key_len", platform::utf8_length(key)}});
  });
  api.add_method("save_lang", [](const Json& args) { return save_one("lang", arg_text(args, 0)); });
  api.add_method("save_theme", [](const Json& args) { return save_one("theme", arg_text(args, 0)); });
  api.add_method("save_default_mode", [](const Json& args) { return save_one("default_mode", arg_text(args, 0)); });
  api.add_method("save_api_key", [](const Json& args) {
    // An empty field keeps the stored key: the page never holds it, so it sends "" when untouched.
    std::string key = arg_text(args, 0);
    if (platform::trim(key).empty()) return std::string(OK_ANSWER);
    platform::set_env_var("ANTHROPIC_API_KEY", key);
    return save_one("anthropic_api_key", key);
  });
  api.add_method("save_claude_model", [](const Json& args) {
    std::string model = platform::trim(arg_text(args, 0));
    if (model.empty()) return std::string(OK_ANSWER);
    std::string answer = save_one("claude_model", model);
    platform::print_line("🤖 Modèle Claude mis à jour : " + log_text(model));
    return answer;
  });
  api.add_method("save_telegram", [](const Json& args) {
    std::string token = platform::trim(arg_text(args, 0));
    std::string chat = platform::trim(arg_text(args, 1));
    return saved_or_error(core::update_config([&](Json& c) {
      if (!token.empty()) c["telegram_bot_token"] = token;  // empty: the stored token stays
      c["telegram_chat_id"] = chat;
    }));
  });
  api.add_method("test_telegram", [](const Json&) {
    try {
      Json r = core::send_test_alert();
      if (r.is_object()) return platform::dump_compact(r);
      bool truth = r.is_boolean() ? r.get<bool>() : !(r.is_null() || (r.is_number() && r.get<double>() == 0));
      return platform::dump_compact(Json{{"ok", truth}});
    } catch (const std::exception& e) {
      return error_answer(e.what());
    }
  });
  api.add_method("save_trader_profile", [](const Json& args) {
    std::string mode = arg_text(args, 1, "intraday");
    std::string error;
    auto profile = platform::parse_json(arg_text(args, 0), &error);
    if (!profile) return error_answer(error);
    if (!profile->is_object()) return error_answer("un profil est un objet JSON");
    bool saved = core::update_config([&](Json& c) {
      c[mode.empty() ? std::string("trader_profile") : "trader_profile_" + mode] = *profile;
      if (mode.empty() || mode == "intraday") c["trader_profile"] = *profile;
    });
    if (!saved) return error_answer(SAVE_FAILED_ERROR);
    platform::print_line("👤 Profil trader [" + log_text(mode) + "] sauvegardé : capital=" + log_value(*profile, "capital") +
                         " risk=" + log_value(*profile, "risk") + "% rr=" + log_value(*profile, "rr") +
                         " style=" + log_value(*profile, "style"));
    return std::string(OK_ANSWER);
  });
  api.add_method("save_watchlist", [](const Json& args) {
    std::string error;
    auto list = platform::parse_json(arg_text(args, 0), &error);
    if (!list) return error_answer(error);
    return save_one("watchlist", list->is_array() ? *list : Json::array());
  });
  api.add_method("save_budget_state", [](const Json& args) {
    std::string error;
    auto state = platform::parse_json(arg_text(args, 0), &error);
    if (!state) return error_answer(error);
    if (!state->is_object()) return error_answer("l'état du budget est un objet JSON");
    Json values = Json::object();
    for (const char* key : {"budget", "cost_scan", "cost_chart", "cost_jv", "cost_alpha"}) {
      auto v = budget_number(*state, key);
      if (!v) return error_answer(std::string(key) + " n'est pas un nombre");
      // A budget or a spent amount below 0 is no amount: refused, nothing saved.
      if (*v < 0) return error_answer(std::string(key) + " est négatif (" + platform::format_number(*v) + ") : un montant positif ou 0 est requis");
      values[key] = *v;
    }
    values["auto_reload"] = platform::bool_or(*state, "auto_reload", false);
    return saved_or_error(core::update_config([&](Json& c) {
      for (auto it = values.begin(); it != values.end(); ++it) c[it.key()] = it.value();
    }));
  });
}

}  // namespace zetrona::app
