#include "app/scanner_commands.hpp"

#include "app/research_engine.hpp"
#include "app/scanner_funcs.hpp"
#include "core/cache.hpp"
#include "core/claude_client.hpp"
#include "core/cost_counter.hpp"
#include "core/journal.hpp"
#include "core/scan_cache.hpp"
#include "platform/numbers.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"


#include <cmath>
#include <cstdlib>
#include <exception>
#include <memory>
#include <regex>
#include <typeinfo>

namespace zetrona::app {

namespace {

using platform::print_line;
constexpr const char* ND = "N/D";

std::string answer(const Json& v) { return platform::dump_compact(v); }

// A value worth showing or copying: a non-empty text or list, a number other than 0, true.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty() && !(v.is_string() && v.get<std::string>().empty());
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  return true;
}

// The card's value as text, `fallback` when it is missing or empty.
std::string field(const Json& card, const char* key, const std::string& fallback = ND) {
  if (!card.is_object() || !card.contains(key) || !truthy(card[key])) return fallback;
  const Json& v = card[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) return platform::format_number(v.get<double>());
  return platform::dump_compact(v);
}

bool has(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

bool known_mode(const std::string& mode) {
  for (const char* m : SCAN_MODES)
    if (mode == m) return true;
  return false;
}

std::string language_line(const std::string& lang) {
  return lang == "en" ? "Respond ONLY in English. All JSON text fields must be in English."
                      : "Réponds UNIQUEMENT en JSON valide, sans texte avant ni après, sans markdown.";
}

Json stats_record(const core::TokenStats& s, double cost) {
  return {{"input", s.input},
          {"output", s.output},
          {"cache_read", s.cache_read},
          {"cache_write", s.cache_write},
          {"web_searches", s.web_searches},
          {"cost_usd", platform::round_to(cost, 5)}};
}

// The score of a card as an integer: a number (its whole part) or a text holding a whole number;
// 0 otherwise.
long long whole_score(const Json& card) {
  if (!card.is_object() || !card.contains("squeeze_score")) return 0;
  const Json& v = card["squeeze_score"];
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    return std::isfinite(d) && std::fabs(d) < 1e15 ? static_cast<long long>(d) : 0;
  }
  if (v.is_string()) {
    static const std::regex whole(R"(\s*[+-]?\d{1,15}\s*)");
    if (std::regex_match(v.get<std::string>(), whole)) return std::stoll(v.get<std::string>());
  }
  return 0;
}

// ---- the news refresh ----

std::string refresh_instruction(const Json& card, const std::string& ticker, const std::string& lang) {
  const Json tpl = {{"type", "update_result"},
                    {"ticker", ticker},
                    {"new_news_found", "true/false"},
                    {"news_date", "date de la news"},
                    {"news_src", "source"},
                    {"news_summary", "20 mots max"},
                    {"news_full", "3 à 5 phrases"},
                    {"news_url", "URL ou N/D"},
                    {"stars", field(card, "stars", "")},
                    {"score_detail", field(card, "score_detail", "")},
                    {"verdict_class", field(card, "verdict_class", "notrade")},
                    {"verdict_title", field(card, "verdict_title", "")},
                    {"verdict_sub", field(card, "verdict_sub", "")},
                    {"signals", Json::array()},
                    {"squeeze_score", card.contains("squeeze_score") && !card["squeeze_score"].is_null() ? card["squeeze_score"] : Json(0)},
                    {"sizing", field(card, "sizing", "")},
                    {"sizing_reason", field(card, "sizing_reason", "")}};
  std::string m = "Tu es un assistant de trading intraday. ";
  m += lang == "en" ? "Respond ENTIRELY in English." : "Réponds UNIQUEMENT en français.";
  m += "\n\nTICKER : " + ticker + "\n\nDONNÉES DU SCAN PRÉCÉDENT :\n";
  m += "- News précédente : " + field(card, "news_summary") + "\n";
  m += "- Score précédent : " + field(card, "stars") + " (" + field(card, "score_detail") + ")\n";
  m += "- Verdict : " + field(card, "verdict_title") + " — " + field(card, "verdict_sub") + "\n";
  m += "- Prix : " + field(card, "price") + " | Float : " + field(card, "float") + " | MCap : " + field(card, "mcap") + "\n";
  m += "- Squeeze score : " + field(card, "squeeze_score") + "/10\n\n";
  m += "MISSION : cherche avec la web search les NOUVELLES news sur " + ticker +
       " des dernières heures, compare-les avec la news précédente et, s'il y a une nouvelle news, réévalue le "
       "score de conviction.\n\n";
  m += "Retourne UNIQUEMENT ce JSON :\n" + tpl.dump(2) + "\n\n";
  m += "RÈGLES :\n"
       "- Aucune nouvelle news : garde le score, le verdict et les stars, new_news_found = false.\n"
       "- Nouvelle news : réévalue le score (+0.5 pour un catalyseur positif, -0.5 pour un négatif), ajuste le "
       "verdict si besoin, new_news_found = true.\n"
       "- signals : liste les changements trouvés.\n"
       "- Max 3 web searches — c'est un refresh léger, pas un scan complet";
  return m;
}

constexpr const char* kRefreshCopied[] = {"news_summary", "news_full",     "news_url",      "news_date",
                                          "news_src",     "stars",         "score_detail",  "verdict_class",
                                          "verdict_title", "verdict_sub",  "signals",       "squeeze_score",
                                          "sizing",       "sizing_reason"};

Json news_refresh(const std::shared_ptr<Json>& seen, const std::string& skill, const std::string& ticker,
                  const std::string& mode, const std::string& lang) {
  print_line("🔄 UPDATE " + ticker + " — recherche news fraîches...");
  std::optional<double> cost;
  try {
    core::ClaudeCallOptions o;
    o.max_web_searches = 3;
    o.max_tokens = 2048;
    auto [raw, stats] = core::_call_claude(skill, refresh_instruction(*seen, ticker, lang), o);
    cost = _scan_cost(stats);
    core::_accumulate_cost("cost_scan", *cost);  // paid whatever follows
    Json result = core::_extract_json(raw);
    if (!result.is_object()) throw std::runtime_error("la réponse du modèle n'est pas un objet JSON");
    Json card = *seen;  // a copy: a scan may replace the cached record at the same time
    const bool found = result.contains("new_news_found") && truthy(result["new_news_found"]);
    if (found) {
      for (const char* key : kRefreshCopied)
        if (result.contains(key) && truthy(result[key])) card[key] = result[key];
      print_line("✅ UPDATE " + ticker + " — nouvelle news trouvée, cache mis à jour | ~$" + platform::format_fixed(*cost, 5));
    } else {
      print_line("✅ UPDATE " + ticker + " — aucune nouvelle news | ~$" + platform::format_fixed(*cost, 5));
    }
    card["type"] = "update_result";
    card["new_news_found"] = result.contains("new_news_found") ? result["new_news_found"] : Json(false);
    card["token_stats"] = stats_record(stats, *cost);
    if (!core::_cache_set_if_same(mode, ticker, seen, card))
      print_line("⚠️ UPDATE " + ticker + " — le card a changé pendant le refresh : le cache garde le plus récent");
    return card;
  } catch (const std::exception& e) {
    print_line(std::string("❌ UPDATE erreur : ") + e.what());
    return {{"error", std::string("Erreur update : ") + e.what()}};
  }
}

// ---- the model instructions ----

std::string card_summary(const Json& card) {
  std::string signals;
  if (card.contains("signals") && card["signals"].is_array())
    for (const Json& s : card["signals"])
      if (s.is_object()) signals += (signals.empty() ? "" : ", ") + field(s, "label", "");
  return "Ticker: " + field(card, "ticker") + " | Prix: " + field(card, "price") + " | Pre-mkt: " + field(card, "premk") +
         " | Float: " + field(card, "float") + " | MCap: " + field(card, "mcap") + " | Score: " + field(card, "stars") +
         " | Verdict: " + field(card, "verdict_title") + " | News: " + field(card, "news_summary") + " | Signals: " + signals;
}

std::string squeeze_instruction(const std::string& ticker) {
  return "Commande : squeeze check " + ticker + "\nAucun cache — évalue le profil squeeze via web search.\n"
         "Retourne ce JSON exactement :\n" +
         answer({{"type", "squeeze"}, {"ticker", ticker}, {"score", "X/10"}, {"status", "string profil"},
                 {"details", "string checklist"}});
}

std::string continuation_instruction(const Json& card, bool has_card, const std::string& ticker, const std::string& lang) {
  return "Commande : continuation check " + ticker + "\n" +
         (lang == "en" ? "Respond ONLY in English." : "Réponds UNIQUEMENT en français.") + "\n" +
         "Données du dernier scan : " + (has_card ? card_summary(card) : "Aucun scan — utilise web search pour évaluer.") +
         "\n\nÉvalue brièvement les trois fenêtres de continuation, une ligne chacune, au format strict :\n"
         "AH → Pre-mkt   : [🟢/🟡/🔴] — [raison courte 5 mots max]\n"
         "Pre-mkt → Open : [🟢/🟡/🔴] — [raison courte 5 mots max]\n"
         "Overnight      : [🟢 Viable / 🟡 Risqué / 🔴 Interdit] — [raison courte 5 mots max]\n"
         "💰 Sizing overnight : [X% du capital ou INTERDIT]\n\n"
         "Retourne ce JSON exactement :\n" +
         answer({{"type", "info"}, {"ticker", ticker}, {"content", "les quatre lignes ci-dessus"}});
}

std::string alpha_instruction(const std::string& command, const platform::Clock& clock) {
  return "Commande : " + command + "\nDate et heure actuelles : " + english_date(clock.local(), "%A %d %B %Y %H:%M") +
         "\nExécute la commande selon les règles du SKILL alpha-board.";
}

std::string free_instruction(const std::string& command, const std::string& cached, const std::string& ticker) {
  return "Commande : " + command + "\nDonnées disponibles : " + cached + "\nRetourne ce JSON exactement :\n" +
         answer({{"type", "info"}, {"ticker", ticker}, {"content", "string réponse"}});
}

}  // namespace

std::string command_lower(const std::string& command) {
  std::string out = platform::to_lower_ascii(command);
  // Latin-1 capitals (U+00C0 to U+00DE but U+00D7) are C3 80..9E: their small forms are 0x20 on.
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    const auto lead = static_cast<unsigned char>(out[i]);
    const auto next = static_cast<unsigned char>(out[i + 1]);
    if (lead == 0xC3 && next >= 0x80 && next <= 0x9E && next != 0x97) {
      out[i + 1] = static_cast<char>(next + 0x20);
      ++i;
    }
  }
  return out;
}

Json squeeze_card(const Json& card, const std::string& ticker) {
  const long long score = whole_score(card);
  const std::string status = score >= 8   ? "🚀 PROFIL GAMMA — exécution immédiate si GO"
                             : score >= 5 ? "⚡ PARTIEL — move possible, amplitude limitée"
                                          : "⚪ NON — pas le bon profil squeeze";
  std::string lines;
  if (card.contains("signals") && card["signals"].is_array())
    for (const Json& s : card["signals"])
      if (s.is_object())
        lines += (lines.empty() ? "" : "\n") + field(s, "icon", "") + " " + field(s, "label", "") + " — " + field(s, "detail", "");
  if (lines.empty()) lines = "Aucun signal détecté";
  const std::string details = "Float     : " + field(card, "float") + "\nMCap      : " + field(card, "mcap") +
                              "\nScore     : " + std::to_string(score) + "/10\nVerdict   : " + field(card, "verdict_title") +
                              "\n\nSignaux actifs :\n" + lines + "\n\n" + field(card, "score_detail");
  return {{"type", "squeeze"},
          {"ticker", ticker},
          {"score", std::to_string(score) + "/10"},
          {"status", status},
          {"details", details}};
}

std::string run_command(const std::string& command, const std::string& ticker, const std::string& mode,
                        const std::string& lang, const CommandOptions& options) {
  const platform::Clock& clock = options.clock ? *options.clock : platform::system_clock();
  if (!known_mode(mode))
    return answer({{"error", "❌ Mode inconnu : " + platform::utf8_cut(mode, 40) + " (intraday, crypto, forex ou alpha-board)"}});

  // Preparation.
  const std::string cmd = command_lower(command);
  std::shared_ptr<Json> seen;
  try {
    seen = core::_cache_get(mode, ticker);
  } catch (const std::exception&) {
    seen = std::make_shared<Json>(Json::object());
  }
  const Json card = *seen;  // the shared record is never changed here
  const bool has_card = card.is_object() && !card.empty();
  const std::string cached = has_card ? platform::utf8_cut(platform::dump_compact(card), 500) : "Aucun scan en cache";
  const std::string lang_line = language_line(lang);

  bool ab = mode == "alpha-board";
  for (const char* w : AB_COMMANDS) ab = ab || has(cmd, w);

  std::string skill;
  if (ab) {
    skill = core::_skill_cache().get("alpha-board");
    if (skill.empty()) {
      try {
        skill = core::_load_skill_file("alpha-board");
        core::_skill_cache().set("alpha-board", skill);
        print_line("✅ SKILL [alpha-board] chargé à la demande : " + std::to_string(platform::utf8_length(skill)) + " chars");
      } catch (const std::exception&) {
        skill.clear();
      }
      if (skill.empty()) {
        print_line("❌ SKILL alpha-board introuvable — _ROOT=" + core::ROOT().string());
        return answer({{"type", "info"}, {"content", "⚠️ SKILL alpha-board introuvable."}});
      }
    }
  } else {
    skill = core::_skill_cache().contains(mode) ? core::_skill_cache().get(mode) : core::_skill_cache().get("intraday");
  }
  const std::string system = ab ? "Tu es le moteur Zavaz Aroru de Zetrona AI. " + lang_line +
                                      "\nSuis exactement les instructions du SKILL alpha-board.\n"
                                      "Retourne du texte formaté (pas de JSON) sauf si la commande le demande explicitement."
                                : "Tu es un analyste intraday small caps. " + lang_line +
                                      "\nRetourne UNIQUEMENT du JSON valide, sans texte avant ni après.\n"
                                      "Ne jamais inventer de données — N/D si manquant.";

  // Commands answered from the cache.
  if (has(cmd, "load_cache")) {
    if (has_card) return answer(card);
    for (const Json& e : core::_load_history_raw(mode)) {
      if (!e.is_object() || platform::str_or(e, "ticker", "") != ticker) continue;
      if (!e.contains("data") || !e["data"].is_object()) break;
      core::_cache_set(mode, ticker, e["data"]);
      return answer(e["data"]);
    }
    return answer({{"error", "Aucune donnée en cache pour " + ticker + " — relance un scan"}});
  }
  if (has(cmd, "détail news") || has(cmd, "detail news"))
    return answer({{"type", "news"},
                   {"ticker", ticker},
                   {"content", field(card, "news_full", field(card, "news_summary"))},
                   {"url", field(card, "news_url")}});
  if ((has(cmd, "détail score") || has(cmd, "detail score")) && has_card)
    return answer({{"type", "info"},
                   {"ticker", ticker},
                   {"content", "Score : " + field(card, "stars") + "\n" + field(card, "score_detail") + "\n\nSizing : " +
                                   field(card, "sizing") + "\n" + field(card, "sizing_reason", "") + "\n\nVerdict : " +
                                   field(card, "verdict_title") + "\n" + field(card, "verdict_sub")}});
  if (has(cmd, "update")) {
    if (!has_card) return answer({{"error", "Aucun scan en cache pour " + ticker + " — lance un scan d'abord"}});
    return answer(news_refresh(seen, skill, ticker, mode, lang));
  }
  if (has(cmd, "squeeze") && has_card) return answer(squeeze_card(card, ticker));

  // A model call.
  const bool continuation = has(cmd, "continuation");
  std::string instruction;
  if (has(cmd, "squeeze")) instruction = squeeze_instruction(ticker);
  else if (continuation) instruction = continuation_instruction(card, has_card, ticker, lang);
  else if (ab) instruction = alpha_instruction(command, clock);
  else instruction = free_instruction(command, cached, ticker);

  core::ClaudeCallOptions o;
  o.instruction_suffix = system;
  if (ab) {
    bool light = false;
    for (const char* w : ALPHA_LIGHT) light = light || has(cmd, w);
    o.max_web_searches = light ? 5 : 15;
    o.max_tokens = 8192;
  } else {
    o.max_web_searches = continuation ? 2 : 5;
    o.max_tokens = 4096;
  }
  try {
    auto [raw, stats] = core::_call_claude(skill, instruction, o);
    const double cost = _scan_cost(stats);
    stats.cost_usd = cost;
    // Every paid call is counted, so the budget panel sees what the chat spends.
    core::_accumulate_cost(ab ? "cost_alpha" : "cost_scan", cost);
    const Json token_stats = stats.to_json(5);
    print_line("🔍 CMD RAW: " + platform::utf8_cut(raw, 300));
    if (!ab) return answer(core::_extract_json(raw));
    if (raw.empty()) {
      print_line("⚠️ Zavaz Aroru : réponse vide.");
      return answer({{"type", "alpha"}, {"cmd", "error"}, {"error", "Réponse vide — relance la commande."}, {"token_stats", token_stats}});
    }
    try {
      Json result = core::_extract_json(raw);
      if (!result.is_object()) throw core::JsonDecodeError("la réponse n'est pas un objet JSON", 0);
      result["token_stats"] = token_stats;
      return answer(result);
    } catch (const core::JsonDecodeError& e) {
      print_line(std::string("⚠️ Zavaz Aroru parse error : ") + e.what() + " — retour texte brut");
      return answer({{"type", "alpha"},
                     {"cmd", "error"},
                     {"error", std::string("Parse JSON échoué : ") + e.what()},
                     {"raw", platform::utf8_cut(raw, 500)},
                     {"token_stats", token_stats}});
    }
  } catch (const std::exception& e) {
    print_line("❌ CMD ERREUR : " + type_name(e) + " : " + e.what());
    if (ab) return answer({{"type", "alpha"}, {"content", std::string("❌ Erreur : ") + e.what()}});
    return answer({{"type", "info"}, {"content", std::string("Erreur : ") + e.what()}});
  }
}

}  // namespace zetrona::app
