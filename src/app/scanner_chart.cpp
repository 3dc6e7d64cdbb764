#include "app/scanner_chart.hpp"

#include "app/research_engine.hpp"
#include "app/scanner_funcs.hpp"
#include "core/claude_client.hpp"
#include "core/cost_counter.hpp"
#include "platform/numbers.hpp"
#include "platform/paths.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"


#include <cstdlib>
#include <exception>
#include <typeinfo>

namespace zetrona::app {

namespace {

using platform::print_line;

std::string answer(const Json& v) { return platform::dump_compact(v); }

std::string api_key() { return platform::env_var("ANTHROPIC_API_KEY").value_or(""); }

std::string chart_skill(const std::string& lang) {
  std::string skill;
  try {
    skill = core::_load_skill_file("chart-analyzer");
  } catch (const std::exception&) {
    skill.clear();  // no skill anywhere: the built-in instruction
  }
  if (skill.empty()) skill = CHART_BUILTIN_SKILL;
  if (lang == "en") skill += "\n\n[LANG:en] — Respond ENTIRELY in English.";
  return skill;
}

Json image_block(const Json& image) {
  return {{"type", "image"},
          {"source",
           {{"type", "base64"}, {"media_type", platform::str_or(image, "mime", "")}, {"data", platform::str_or(image, "b64", "")}}}};
}

std::string macro_language(const std::string& lang) {
  return lang == "en" ? "Respond ONLY in English. All JSON text fields must be in English."
                      : "Réponds UNIQUEMENT en JSON valide, sans texte avant ni après, sans markdown.";
}

std::string macro_user_message(const std::string& date) {
  const Json tpl = {
      {"type", "macro"},
      {"events",
       Json::array({{{"emoji", "🏦"}, {"label", "Réunion FOMC"}, {"detail", "Décision de taux mercredi 14h ET"}, {"severity", "high"}},
                    {{"emoji", "📊"}, {"label", "CPI"}, {"detail", "Inflation US jeudi 8h30 ET"}, {"severity", "medium"}},
                    {{"emoji", "⚔️"}, {"label", "Tensions géopolitiques"}, {"detail", "Conflit, sanctions, pétrole"}, {"severity", "high"}}})},
      {"summary", "Une phrase de résumé de la semaine macro."}};
  return "Date d'aujourd'hui : " + date +
         "\n\nTrouve avec la web search :\n"
         "1. Les événements macro majeurs de cette semaine (réunions Fed, CPI, NFP, GDP, FOMC, décisions de taux)\n"
         "2. Les événements géopolitiques en cours qui affectent les marchés US (conflits, sanctions, pétrole...)\n"
         "3. Tout événement exceptionnel du jour même imprévu (message présidentiel qui fait bouger les marchés, "
         "incident géopolitique...)\n\n"
         "Retourne ce JSON exact :\n" +
         tpl.dump(2) +
         "\n\nseverity : \"high\" (rouge), \"medium\" (orange), \"low\" (vert)\n"
         "Maximum 5 événements.\n"
         "Sans événement majeur : events = [] et summary = \"" +
         MACRO_CALM_SUMMARY + "\"";
}

}  // namespace

std::string run_chart_analysis(const Json& images_in, const std::string& question, const std::string& lang) {
  const std::string key = api_key();
  if (key.empty()) return answer({{"type", "chart_error"}, {"content", "Clé API manquante."}});
  const Json images = images_in.is_array() ? images_in : Json::array();
  const size_t n = images.size();
  // A request without any chart would be paid for nothing.
  if (n == 0) return answer({{"type", "chart_error"}, {"content", "Aucune image lisible — choisis un ou deux charts."}});

  const std::string skill = chart_skill(lang);
  Json content = Json::array();
  if (n >= 2) content.push_back({{"type", "text"}, {"text", "[" + std::to_string(n) + " charts fournis — analyse multi-timeframe]"}});
  for (size_t i = 0; i < n && i < 2; ++i) {
    if (n >= 2) content.push_back({{"type", "text"}, {"text", "Chart " + std::to_string(i + 1) + " :"}});
    content.push_back(image_block(images[i]));
  }
  const std::string q = platform::trim(question);
  content.push_back({{"type", "text"}, {"text", !q.empty() ? q : (n >= 2 ? "Analyse ces charts." : "Analyse ce chart.")}});

  try {
    const std::string model = core::_get_model();
    Json body = {{"model", model},
                 {"max_tokens", 3000},
                 {"system", Json::array({{{"type", "text"}, {"text", skill}, {"cache_control", {{"type", "ephemeral"}}}}})},
                 {"messages", Json::array({{{"role", "user"}, {"content", content}}})}};
    Json msg = core::_claude_request_once(body, key);
    std::string text = "Aucune réponse.";
    const Json& blocks = msg.contains("content") ? msg["content"] : Json();
    if (blocks.is_array() && !blocks.empty()) {
      const Json& first = blocks[0];
      if (!first.is_object() || platform::str_or(first, "type", "") != "text" || !first.contains("text") ||
          !first["text"].is_string())
        throw core::ClaudeResponseError("le premier bloc de la réponse n'est pas du texte (" +
                                        platform::utf8_cut(platform::str_or(first, "type", "?"), 40) + ")");
      text = platform::make_valid_utf8(first["text"].get<std::string>());
    }
    const core::TokenStats st = core::_message_usage(msg, text, model);
    const double cost = platform::round_to(st.cost_usd, 5);
    core::_accumulate_cost("cost_chart", cost);
    return answer({{"type", "chart"},
                   {"content", text},
                   {"token_stats",
                    {{"input", st.input},
                     {"output", st.output},
                     {"cache_read", st.cache_read},
                     {"cache_write", st.cache_write},
                     {"total", st.input + st.output},
                     {"cost_usd", cost},
                     {"charts", n}}}});
  } catch (const std::exception& e) {
    print_line("❌ CHART ERREUR : " + type_name(e) + " : " + e.what());
    return answer({{"type", "chart_error"}, {"content", std::string("Erreur : ") + e.what()}});
  }
}

std::string run_macro_check(const std::string& lang, const MacroOptions& options) {
  const std::string key = api_key();
  if (key.empty()) return answer({{"type", "macro_error"}, {"summary", "Clé API manquante."}});
  const platform::Clock& clock = options.clock ? *options.clock : platform::system_clock();
  const std::string date = english_date(clock.local(), "%A %d %B %Y");
  const std::string system =
      "Tu es un assistant macro-économique pour des traders actifs sur les marchés US. Tu surveilles les réunions et "
      "décisions de taux de la Fed (FOMC), les publications majeures (CPI, PPI, NFP, GDP, PCE), les événements "
      "géopolitiques qui font bouger les marchés (conflits, sanctions, décisions de l'OPEP) et tout ce qui peut créer "
      "une forte volatilité sur les marchés US cette semaine.\n\n" +
      macro_language(lang);
  try {
    const std::string model = core::_get_model();
    Json body = {{"model", model},
                 {"max_tokens", 1024},
                 {"system", system},
                 {"tools", Json::array({{{"type", "web_search_20250305"}, {"name", "web_search"}}})},
                 {"messages", Json::array({{{"role", "user"}, {"content", macro_user_message(date)}}})}};
    Json msg = core::_claude_request_once(body, key);
    std::string text;
    if (msg.contains("content") && msg["content"].is_array())
      for (const Json& b : msg["content"])
        if (b.is_object() && platform::str_or(b, "type", "") == "text" && b.contains("text") && b["text"].is_string())
          text += (text.empty() ? "" : "\n") + b["text"].get<std::string>();
    text = platform::trim(platform::make_valid_utf8(text));
    Json result = core::_extract_json(text);
    if (!result.is_object()) throw core::ClaudeResponseError("la réponse n'est pas un objet JSON");
    // The searches the service ran are paid too: they are in the cost.
    const core::TokenStats st = core::_message_usage(msg, text, model);
    result["token_stats"] = {{"input", st.input},
                             {"output", st.output},
                             {"total", st.input + st.output},
                             {"web_searches", st.web_searches},
                             {"cost_usd", platform::round_to(st.cost_usd, 5)}};
    return answer(result);
  } catch (const std::exception& e) {
    print_line("❌ MACRO ERREUR : " + type_name(e) + " : " + e.what());
    return answer({{"type", "macro_error"}, {"summary", std::string("Erreur : ") + e.what()}});
  }
}

}  // namespace zetrona::app
