#include "selection/jorvane_scan_forex.hpp"

#include "brokers/adapter.hpp"
#include "core/claude_client.hpp"
#include "core/config_manager.hpp"
#include "platform/numbers.hpp"
#include "platform/print.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <set>
#include <typeinfo>

namespace zetrona::selection {

using platform::WallTime;

namespace {

constexpr int CLOSE_MINUTE = 21 * 60;  // Friday close and Sunday open, UTC
constexpr int FRIDAY = 4, SATURDAY = 5, SUNDAY = 6;

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

std::string zone_start_text(const KillZone& z) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d", z.start_h, z.start_m);
  return z.name + " " + buf + " UTC";
}

}  // namespace

double forex_pip_size(const std::string& pair) {
  if (contains(pair, "JPY") || pair == "XAUUSD") return 0.01;
  if (pair == "XAGUSD") return 0.001;
  return 0.0001;
}

UtcParts _utc_parts(WallTime t) {
  UtcParts p;
  p.zoned = platform::utc_parts(t);
  p.weekday_mon0 = (p.zoned.weekday + 6) % 7;
  return p;
}

WallTime _utc_now(const platform::Clock& clock) { return clock.now(); }

std::optional<KillZone> _get_active_kill_zone(WallTime dt_utc) {
  const int m = _utc_parts(dt_utc).minute_of_day();
  for (const KillZone& z : KILL_ZONES)
    if (m >= z.start_minute() && m < z.end_minute()) return z;
  return std::nullopt;
}

bool _is_market_closed_forex(WallTime dt_utc) {
  const UtcParts p = _utc_parts(dt_utc);
  const int m = p.minute_of_day();
  if (p.weekday_mon0 == FRIDAY) return m >= CLOSE_MINUTE;
  if (p.weekday_mon0 == SATURDAY) return true;
  if (p.weekday_mon0 == SUNDAY) return m < CLOSE_MINUTE;
  return false;
}

namespace {

const KillZone* later_zone_today(int minute) {
  for (const KillZone& z : KILL_ZONES)
    if (z.start_minute() > minute) return &z;
  return nullptr;
}

}  // namespace

std::string _get_next_kill_zone(WallTime dt_utc) {
  const KillZone& first = KILL_ZONES.front();
  if (_is_market_closed_forex(dt_utc)) return zone_start_text(first) + " (lundi)";
  const UtcParts p = _utc_parts(dt_utc);
  if (const KillZone* z = later_zone_today(p.minute_of_day())) return zone_start_text(*z);
  if (p.weekday_mon0 == FRIDAY) return zone_start_text(first) + " (lundi)";
  return zone_start_text(first) + " (demain)";
}

int _minutes_to_next_kz(WallTime dt_utc) {
  const UtcParts p = _utc_parts(dt_utc);
  const int m = p.minute_of_day();
  const int first_start = KILL_ZONES.front().start_minute();
  const bool closed = _is_market_closed_forex(dt_utc);
  if (!closed) {
    if (const KillZone* z = later_zone_today(m)) return z->start_minute() - m;
  }
  if (closed || p.weekday_mon0 == FRIDAY) {
    int days = (7 - p.weekday_mon0) % 7;
    if (days == 0) days = 7;
    return days * 1440 - m + first_start;
  }
  return 1440 - m + first_start;
}

double _mid_rate(const Json& quotes, const std::string& sym) {
  if (!quotes.is_object() || !quotes.contains(sym) || !quotes[sym].is_object()) return 0;
  const Json& q = quotes[sym];
  for (const char* key : {"last", "mid"}) {
    const auto v = platform::get_number(q, key);
    if (v && *v > 0) return *v;
  }
  const auto bid = platform::get_number(q, "bid");
  const auto ask = platform::get_number(q, "ask");
  if (bid && ask) return (*bid + *ask) / 2;
  return 0;
}

double _calc_pip_value(const std::string& pair, double current_rate, const Json* quotes) {
  constexpr double UNKNOWN_JPY = 0.000065, UNKNOWN_OTHER = 0.000085;
  const bool known = current_rate > 0 && std::isfinite(current_rate);
  if (pair == "XAUUSD") return 0.01;
  if (pair == "XAGUSD") return 0.001;
  const std::string base = pair.substr(0, 3);
  const std::string quote = pair.size() >= 6 ? pair.substr(3, 3) : std::string();
  // A USD-quoted pip is 0.0001 USD per unit whatever the rate: the rate is never needed.
  if (quote == "USD") return 0.0001;
  if (pair == "USDJPY") return known ? platform::round_to(0.01 / current_rate, 8) : UNKNOWN_JPY;
  if (base == "USD") return known ? platform::round_to(0.0001 / current_rate, 8) : UNKNOWN_OTHER;
  if (quote == "JPY") {
    if (!known) return UNKNOWN_JPY;
    const double usdjpy = quotes ? _mid_rate(*quotes, "USDJPY") : 0;
    return usdjpy > 0 ? platform::round_to(0.01 / usdjpy, 8) : UNKNOWN_JPY;
  }
  if (quote == "CAD") {
    if (!known) return UNKNOWN_OTHER;
    const double usdcad = quotes ? _mid_rate(*quotes, "USDCAD") : 0;
    return usdcad > 0 ? platform::round_to(0.0001 / usdcad, 8) : UNKNOWN_OTHER;
  }
  return UNKNOWN_OTHER;
}

double _score_pct_from_score(double score) {
  if (!(score >= 6.0)) return 0;
  if (score < 7.0) return 0.5;
  if (score < 8.0) return 0.75;
  if (score < 9.0) return 0.9;
  return 1.0;
}

long long forex_unit_step(const std::string& pair) { return pair == "XAUUSD" || pair == "XAGUSD" ? 1 : 1000; }

long long _calc_units(double capital, double risk_pct, double score_pct, double sl_pips, double pip_value,
                      double reductions, long long max_units, long long unit_step) {
  if (!(capital > 0) || !(risk_pct > 0) || !(sl_pips > 0) || !(pip_value > 0) || !(score_pct > 0) ||
      !(reductions > 0) || unit_step <= 0)
    return 0;
  const double risk_amount = capital * risk_pct / 100.0 * score_pct * reductions;
  // Cut at 1e-9 steps first: a stop of 10.00 over a pip of 0.01 is 1000 pips, not the 999.99...
  // of its binary quotient, and 100 ounces must not come out as 99.
  const double steps = platform::round_to(risk_amount / (sl_pips * pip_value) / static_cast<double>(unit_step), 9);
  if (!std::isfinite(steps) || steps >= 9e15) return 0;
  long long units = static_cast<long long>(std::floor(steps)) * unit_step;
  if (units < unit_step) return 0;
  if (max_units > 0) {
    units = std::min(units, (max_units / unit_step) * unit_step);
    if (units < unit_step) return 0;
  }
  return units;
}

}  // namespace zetrona::selection

// ---------------------------------------------------------------------------------------------
// The scan


namespace zetrona::selection {

namespace {

using platform::format_fixed;
using platform::get_number;
using platform::round_to;

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json string_list(const Json& v) {
  Json out = Json::array();
  if (v.is_array())
    for (const Json& e : v)
      if (e.is_string()) out.push_back(e);
  return out;
}

std::string bracketed(const std::vector<std::string>& names) {
  std::string s = "[";
  for (size_t i = 0; i < names.size(); ++i) s += (i ? ", '" : "'") + names[i] + "'";
  return s + "]";
}

std::string join(const std::vector<std::string>& v, const std::string& sep) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? sep : "") + v[i];
  return s;
}

std::string with_thousands(long long n) {
  std::string digits = std::to_string(n < 0 ? -n : n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return (n < 0 ? "-" : "") + out;
}

std::string lower_trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  s = s.substr(i);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

struct Profile {
  double capital = 0, risk = 1.0, rr = 2.0, spread_max = 2.0;
  std::string direction = "both";
  long long tp1_pct = 50;
  std::vector<std::string> pairs = FOREX_PAIRS;
  std::vector<std::string> sessions = {"London", "New York"};
  long long max_units = 0;
  std::optional<std::string> notes;
};

std::vector<std::string> names_or(const Json& p, const char* key, const std::vector<std::string>& fallback) {
  if (!p.contains(key) || !p[key].is_array()) return fallback;
  std::vector<std::string> out;
  for (const Json& e : p[key])
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

Profile read_profile() {
  Json settings = core::load_config();
  Json p = Json::object();
  if (settings.is_object()) {
    if (settings.contains("trader_profile_forex") && settings["trader_profile_forex"].is_object())
      p = settings["trader_profile_forex"];
    else if (settings.contains("trader_profile") && settings["trader_profile"].is_object())
      p = settings["trader_profile"];
  }
  Profile out;
  out.capital = platform::num_or(p, "capital", 0);
  out.risk = platform::num_or(p, "risk", 1.0);
  out.rr = platform::num_or(p, "rr", 2.0);
  out.spread_max = platform::num_or(p, "forex_spread_max", 2.0);
  out.direction = lower_trim(platform::str_or(p, "jv_direction", "both"));
  out.tp1_pct = static_cast<long long>(platform::num_or(p, "jv_tp1_pct", 50));
  out.pairs = names_or(p, "forex_pairs", FOREX_PAIRS);
  out.sessions = names_or(p, "forex_sessions", out.sessions);
  out.max_units = static_cast<long long>(platform::num_or(p, "forex_max_units", 0));
  if (auto n = platform::get_string(p, "notes"); n && !n->empty()) out.notes = *n;
  return out;
}

Json closed_answer(const std::string& message, const std::optional<KillZone>& zone, WallTime now) {
  Json r = Json::object();
  r["status"] = "no_trade";
  r["kill_zone_active"] = zone.has_value();
  r["kill_zone_name"] = zone ? Json(zone->name) : Json(nullptr);
  r["candidate"] = nullptr;
  r["ranked"] = Json::array();
  r["scanned"] = 0;
  r["message"] = message;
  r["next_kill_zone"] = _get_next_kill_zone(now);
  r["minutes_to_next_kz"] = _minutes_to_next_kz(now);
  return r;
}

Json zone_answer(const char* status, const KillZone& zone, const std::string& message, size_t scanned) {
  Json r = Json::object();
  r["status"] = status;
  r["kill_zone_active"] = true;
  r["kill_zone_name"] = zone.name;
  r["message"] = message;
  r["candidate"] = nullptr;
  r["ranked"] = Json::array();
  r["scanned"] = scanned;
  return r;
}

std::string fmt_zone_hours(const KillZone& z) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d:%02d–%02d:%02d UTC", z.start_h, z.start_m, z.end_h, z.end_m);
  return buf;
}

std::string pair_block(const std::string& pair, const Json& q, const Profile& prof, bool forced) {
  const auto last = get_number(q, "last"), bid = get_number(q, "bid"), ask = get_number(q, "ask");
  const double price = last && *last > 0 ? *last : ask ? *ask : bid ? *bid : 0;
  const double spread = platform::num_or(q, "spread_pips", 0);
  const auto atr = get_number(q, "atr_h1_pips");
  const double high = platform::num_or(q, "high_24h", 0), low = platform::num_or(q, "low_24h", 0);
  std::string s = "--- " + pair + " ---\n";
  s += "Paire : " + pair + "\n";
  s += "Prix actuel : " + format_fixed(price, 5) + "\n";
  s += "Bid : " + format_fixed(bid.value_or(0), 5) + " | Ask : " + format_fixed(ask.value_or(0), 5) + "\n";
  s += "Spread : " + format_fixed(spread, 1) + " pips";
  if (spread > prof.spread_max) s += " | ⚠️ SPREAD ÉLEVÉ > " + platform::format_number(prof.spread_max) + " pips";
  s += "\n";
  s += atr && *atr > 0 ? "ATR H1 (pips) : " + format_fixed(*atr, 1) + "\n" : std::string("ATR H1 (pips) : N/D\n");
  s += high > 0 ? "High 24h : " + format_fixed(high, 5) + " | Low 24h : " + format_fixed(low, 5) + "\n"
                : std::string("High/Low 24h : N/D\n");
  s += "Data tier : TIER_1";
  if (forced) s += " | 🔓 PAIRE FORCÉE";
  return s;
}

std::string profile_block(const Profile& p) {
  const std::string dir = p.direction == "long"    ? "LONG seulement 📈"
                          : p.direction == "short" ? "SHORT seulement 📉"
                                                   : "LONG et SHORT 📈📉";
  std::string s = "\n## PROFIL TRADER JORVANE — FOREX\n";
  s += "Capital : $" + platform::format_number(p.capital) + " | Risque/trade : " + platform::format_number(p.risk) +
       "% | R/R minimum : " + platform::format_number(p.rr) + "\n";
  s += "Spread max toléré : " + platform::format_number(p.spread_max) + " pips | Direction autorisée : " + dir + "\n";
  s += "Sessions actives : " + join(p.sessions, ", ") + "\n";
  s += "TP1 partiel : " + std::to_string(p.tp1_pct) + "% de la position | Runner : trail EMA9\n";
  s += "Paires autorisées : " + join(p.pairs, ", ");
  if (p.notes) s += "\nNotes/restrictions : " + *p.notes;
  return s;
}

std::string instruction_suffix(const Profile& p, const KillZone& zone, const std::string& time_utc,
                               const std::string& date_str, int budget, const std::string& lang) {
  std::string s = "---\n## INSTRUCTION JORVANE 🦅 — MODE FOREX AUTONOME\n";
  s += "Tu es le moteur de sélection forex de Zetrona AI : tu analyses les paires par la méthode ICT des trois "
       "sessions et tu retournes LE meilleur setup.\n";
  s += "HEURE UTC : " + time_utc + "\nDATE : " + date_str + "\n";
  s += "KILL ZONE ACTIVE : " + zone.name + " (" + fmt_zone_hours(zone) + ")\nDATA TIER : TIER_1\n\n";
  s += "Pour chaque paire : recherche web du biais daily (structure H4/daily), des FVG H4 actifs, de l'order block "
       "H4 et du calendrier économique ; score ICT de 0 à 10 selon le skill ; entrée, stop, target et unités selon "
       "le profil et le score.\n";
  s += "Budget de recherche : une recherche par paire plus une recherche globale du calendrier, " +
       std::to_string(budget) + " recherches au total.\n";
  s += "Retourne UNIQUEMENT le JSON du skill.\n";
  s += profile_block(p) + "\n\n";
  s += "Sizing par score : < 6.0 → unités 0 et NOTRADE ; 6.0–6.9 → 50 % ; 7.0–7.9 → 75 % ; 8.0–8.9 → 90 % ; "
       "≥ 9.0 → 100 % du risque max.\n";
  s += "Règles : un événement HIGH impact dans les 30 minutes élimine la paire (verdict notrade) ; un spread > " +
       format_fixed(p.spread_max * 2, 1) +
       " pips élimine la paire ; FVG uniquement en H4 ou daily, jamais en M5, M15 ou M30 ; un MSS H1 confirmé est "
       "requis pour tout verdict go ou caution ; winner uniquement dans la direction autorisée (" +
       upper(p.direction) + ") ; le R/R minimum n'est qu'un guide, le programme applique le R/R du profil.";
  if (lang == "en")
    s += "\n\n⚠️ LANGUAGE OVERRIDE: Respond ENTIRELY in English. All JSON text fields (rationale, verdict_sub, "
         "no_trade_reason) must be in English.";
  return s;
}

std::string user_message(const std::vector<std::string>& blocks) {
  std::string s = "JORVANE FOREX — Analyse et sélection parmi " + std::to_string(blocks.size()) + " paires :\n\n";
  s += join(blocks, "\n\n") + "\n\n";
  s += "Pour chaque paire, vérifie :\n"
       "1. Biais daily depuis la structure H4/daily (HH/HL ou LH/LL) — recherche web obligatoire\n"
       "2. FVG H4 actif non comblé dans le sens du trade\n"
       "3. Order block H4 en confluence avec le FVG\n"
       "4. MSS H1 confirmé\n"
       "5. Événements calendrier HIGH ou MEDIUM impact dans les 2 prochaines heures\n\n";
  s += "Classe les paires du meilleur setup ICT au moins bon. Retourne le JSON uniquement.";
  return s;
}

double forex_cost(const core::TokenStats& t) {
  return (t.input * 3.0 + t.output * 15.0 + t.cache_read * 0.3 + t.cache_write * 3.75) / 1'000'000.0 +
         t.web_searches * 0.01;
}

Json stats_json(const core::TokenStats& t) {
  core::TokenStats priced = t;
  priced.cost_usd = forex_cost(t);
  return priced.to_json(5);
}

Json or_null(const Json& entry, const char* key) {
  return entry.contains(key) && !entry[key].is_null() ? entry[key] : Json(nullptr);
}

}  // namespace

std::string run_jorvane_scan_forex(const ForexScanOptions& o) {
  platform::Clock& clock = o.clock ? *o.clock : platform::system_clock();
  const WallTime now = _utc_now(clock);
  const UtcParts parts = _utc_parts(now);
  const std::string time_utc = parts.zoned.format("%H:%M UTC");
  const std::string date_str = parts.zoned.format("%B %d %Y");
  platform::print_line("🦅 JORVANE FOREX scan démarré — " + time_utc + " — " + date_str);

  if (_is_market_closed_forex(now))
    return dump(closed_answer("Marché forex fermé (week-end) — prochaine: " + _get_next_kill_zone(now), std::nullopt,
                              now));
  const auto zone = _get_active_kill_zone(now);
  if (!zone)
    return dump(closed_answer("Hors Kill Zone (" + time_utc + ") — prochaine: " + _get_next_kill_zone(now),
                              std::nullopt, now));
  const Profile prof = read_profile();
  if (std::find(prof.sessions.begin(), prof.sessions.end(), zone->name) == prof.sessions.end())
    return dump(closed_answer("Session " + zone->name + " désactivée dans le profil trader", zone, now));

  // Pairs to scan, in the profile's order.
  const std::set<std::string> rejected(o.rejected_pairs.begin(), o.rejected_pairs.end());
  std::vector<std::string> pairs;
  for (const std::string& p : prof.pairs)
    if (std::find(FOREX_PAIRS.begin(), FOREX_PAIRS.end(), p) != FOREX_PAIRS.end() && !rejected.count(p) &&
        std::find(pairs.begin(), pairs.end(), p) == pairs.end())
      pairs.push_back(p);
  if (o.forced_pair && std::find(pairs.begin(), pairs.end(), *o.forced_pair) == pairs.end())
    pairs.insert(pairs.begin(), *o.forced_pair);

  // Quotes.
  Json quotes = Json::object();
  std::vector<std::string> with_data, without_data;
  const bool live = o.broker && o.broker->connected();
  if (!live) platform::print_line("⚠️ JORVANE FOREX — IBKR non connecté → TIER_2 (données approximatives)");
  for (const std::string& pair : pairs) {
    Json q = Json::object();
    if (live) {
      try {
        q = o.broker->get_forex_quote(pair);
      } catch (const std::exception& e) {
        platform::print_line("  ⚠️ JORVANE FOREX quote " + pair + " : " + e.what());
        q = Json::object();
      }
    }
    const bool usable = q.is_object() && !q.empty() && !q.contains("error") && get_number(q, "bid") &&
                        get_number(q, "ask");
    if (live && q.is_object() && !q.empty() && !q.contains("error") && !usable)
      platform::print_line("  ⚠️ JORVANE FOREX " + pair +
                           " : bid/ask absent — abonnement CFD manquant ? Paire exclue du scan");
    if (usable) {
      quotes[pair] = q;
      with_data.push_back(pair);
    } else {
      without_data.push_back(pair);
    }
  }
  if (!without_data.empty() && !with_data.empty())
    platform::print_line("  ⚠️ JORVANE FOREX — paires sans données (abonnement CFD/TWS ?) : " + bracketed(without_data));
  if (with_data.empty())
    return dump(zone_answer("no_trade", *zone,
                            "Aucune donnée valide — paires sans abonnement : " + bracketed(without_data), 0));
  const int budget = std::min(static_cast<int>(with_data.size()) + 1, 8);

  std::vector<std::string> blocks;
  for (const std::string& p : with_data) blocks.push_back(pair_block(p, quotes[p], prof, o.forced_pair == p));
  const std::string suffix = instruction_suffix(prof, *zone, time_utc, date_str, budget, o.lang);
  const std::string message = user_message(blocks);

  // Skill.
  std::string skill = core::_skill_cache().get("jorvane-forex");
  if (skill.empty()) {
    try {
      skill = core::_load_skill_file("jorvane-forex");
      core::_skill_cache().set("jorvane-forex", skill);
    } catch (const core::SkillNotFoundError&) {
      return dump(zone_answer("error", *zone, "SKILL_jorvane_forex.md introuvable — placer dans le dossier skills", 0));
    } catch (const std::exception& e) {
      return dump(zone_answer("error", *zone,
                              std::string("Erreur chargement SKILL jorvane-forex : ") + typeid(e).name() + ": " +
                                  e.what(),
                              0));
    }
  }

  std::optional<core::TokenStats> stats;
  try {
    core::ClaudeCallOptions call;
    call.instruction_suffix = suffix;
    call.max_web_searches = budget;
    call.max_tokens = 6000;
    auto [raw, ts] = core::_call_claude(skill, message, call);
    stats = ts;
    Json result = core::_extract_json(raw);
    if (!result.is_object()) throw std::runtime_error("réponse JSON non objet");
    Json ranked = result.contains("ranked") && result["ranked"].is_array() ? result["ranked"] : Json::array();

    // Winner validation.
    Json candidate = nullptr;
    std::optional<std::string> winner;
    if (auto w = platform::get_string(result, "winner"); w && !w->empty()) winner = *w;
    Json* entry = nullptr;
    auto cancel = [&](const std::string& why) {
      platform::print_line("  ❌ JORVANE FOREX winner " + winner.value_or("?") + " : " + why);
      winner.reset();
    };
    if (winner) {
      if (std::find(with_data.begin(), with_data.end(), *winner) == with_data.end()) {
        cancel("hors des paires scannées → rejeté");
      } else {
        for (Json& e : ranked)
          if (e.is_object() && platform::str_or(e, "pair", "") == *winner) {
            entry = &e;
            break;
          }
        if (!entry) cancel("absent du classement → rejeté");
      }
    }
    const Json q = winner ? quotes[*winner] : Json::object();
    const double pip = winner ? forex_pip_size(*winner) : 0.0001;
    std::string direction;
    if (winner) {
      direction = lower_trim(platform::str_or(*entry, "direction", ""));
      if (direction == "buy") direction = "long";
      if (direction == "sell") direction = "short";
      if (direction != "long" && direction != "short") {
        cancel("direction invalide (" + platform::str_or(*entry, "direction", "") + ")");
      } else {
        (*entry)["direction"] = direction;
        if (prof.direction != "both" && direction != prof.direction) cancel("direction " + direction + " non autorisée");
      }
    }
    const double spread = platform::num_or(q, "spread_pips", 0);
    if (winner && spread > prof.spread_max * 2) cancel("spread " + format_fixed(spread, 1) + " pips trop élevé");
    double entry_px = 0, stop = 0, target = 0;
    const auto atr = get_number(q, "atr_h1_pips");
    const auto last = get_number(q, "last"), bid = get_number(q, "bid"), ask = get_number(q, "ask");
    if (winner) {
      entry_px = platform::num_or(*entry, "entry", 0);
      stop = platform::num_or(*entry, "stop", 0);
      target = platform::num_or(*entry, "target", 0);
      const double ref = last && *last > 0 ? *last : ask.value_or(0);
      if (ref > 0) {
        const double tol = atr && *atr > 0 ? *atr * pip : ref * 0.003;
        if (direction == "long" && entry_px > ref + tol) entry_px = round_to(ask && *ask > 0 ? *ask : ref, 5);
        if (direction == "short" && entry_px < ref - tol) entry_px = round_to(bid && *bid > 0 ? *bid : ref, 5);
      }
      if (entry_px > 0 && stop > 0) {
        const double risk = std::fabs(entry_px - stop);
        const double min_target = direction == "long" ? entry_px + risk * prof.rr : entry_px - risk * prof.rr;
        if ((direction == "long" && target < min_target) || (direction == "short" && target > min_target))
          target = round_to(min_target, 5);
      }
      const bool ok = direction == "long" ? stop < entry_px && entry_px < target
                                          : target < entry_px && entry_px < stop;
      if (!ok) cancel("bracket incohérent");
    }

    // Sizing.
    if (winner) {
      const double model_sl = platform::num_or(*entry, "sl_pips", 0);
      double sl_pips = entry_px > 0 && stop > 0 ? std::fabs(entry_px - stop) / pip
                       : atr && *atr > 0       ? 1.5 * *atr
                                               : model_sl;
      if (model_sl > 0 && sl_pips > 0 && std::fabs(model_sl - sl_pips) / sl_pips > 0.2)
        platform::print_line("  ⚠️ JORVANE FOREX sl_pips modèle " + format_fixed(model_sl, 1) + " vs calculé " +
                             format_fixed(sl_pips, 1));
      const double rate = entry_px > 0 ? entry_px : last.value_or(0);
      const double pip_value = _calc_pip_value(*winner, rate, &quotes);
      const double confidence = platform::num_or(*entry, "confidence", 0);
      double red = 1.0;
      if (confidence < 45) red *= 0.5;
      else if (confidence < 55) red *= 0.75;
      const Json flags = entry->contains("flags") ? string_list((*entry)["flags"]) : Json::array();
      if (std::find(flags.begin(), flags.end(), Json("data_incomplete")) != flags.end()) red *= 0.5;
      if (spread > prof.spread_max * 1.5) red *= 0.5;
      red = std::max(red, 0.25);
      const double score = platform::num_or(*entry, "score", 0);
      const double share = _score_pct_from_score(score);
      const long long units = _calc_units(prof.capital, prof.risk, share, sl_pips, pip_value, red, prof.max_units,
                                            forex_unit_step(*winner));
      if (units == 0) {
        cancel("units=0 — sizing refusé");
      } else {
        const double sl1 = round_to(sl_pips, 1);
        const double tp2 = round_to(sl_pips * prof.rr, 1);
        const double risk_usd = round_to(static_cast<double>(units) * sl_pips * pip_value, 2);
        Json c = Json::object();
        c["pair"] = *winner;
        c["direction"] = direction;
        c["score"] = score;
        c["confidence"] = static_cast<long long>(std::llround(confidence));
        c["verdict_class"] = platform::str_or(*entry, "verdict_class", "caution");
        c["verdict_sub"] = platform::str_or(*entry, "verdict_sub", "");
        c["entry"] = entry_px;
        c["stop"] = stop;
        c["target"] = target;
        c["sl_pips"] = sl1;
        c["tp1_pips"] = sl1;
        c["tp2_pips"] = tp2;
        c["rr_tp1"] = round_to(sl1 / std::max(sl1, 0.001), 2);
        c["rr_tp2"] = round_to(tp2 / std::max(sl1, 0.001), 2);
        c["units"] = units;
        c["pip_value_per_unit"] = round_to(pip_value, 7);
        c["risk_amount_usd"] = risk_usd;
        c["sizing"] = with_thousands(units) + " units @ " + format_fixed(entry_px, 5) + " · SL " +
                      format_fixed(sl_pips, 1) + " pips · risk $" + format_fixed(risk_usd, 2) + " (" +
                      format_fixed(share * 100, 0) + "% du max)";
        c["rationale"] = platform::str_or(result, "winner_rationale", "");
        c["spread_pips"] = spread;
        c["atr_h1_pips"] = atr.value_or(0);
        c["fvg"] = or_null(*entry, "fvg");
        c["order_block"] = or_null(*entry, "order_block");
        c["mss_confirmed"] = platform::bool_or(*entry, "mss_confirmed", false);
        c["mss_level"] = or_null(*entry, "mss_level");
        c["session_bias"] = platform::str_or(*entry, "session_bias", "neutral");
        c["daily_bias"] = platform::str_or(*entry, "daily_bias", "neutral");
        c["signals"] = entry->contains("signals") ? string_list((*entry)["signals"]) : Json::array();
        c["score_detail"] = entry->contains("score_detail") ? (*entry)["score_detail"] : Json("");
        c["flags"] = flags.empty() ? Json::array({"none"}) : flags;
        c["data_tier"] = "TIER_1";
        c["kill_zone"] = zone->name;
        c["jv_tp1_pct"] = prof.tp1_pct;
        c["jv_direction"] = direction;
        c["swap_pips_per_day"] = platform::num_or(*entry, "swap_pips_per_day", 0.0);
        c["asia_range"] = or_null(result, "asia_range");
        c["quote_ts"] = static_cast<long long>(platform::to_epoch(clock.now()));
        candidate = c;
        platform::print_line("  ✅ JORVANE FOREX candidat " + *winner + " " + direction + " — " +
                             c["sizing"].get<std::string>());
      }
    }

    Json r = Json::object();
    r["status"] = candidate.is_null() ? "no_trade" : "ok";
    r["kill_zone_active"] = true;
    r["kill_zone_name"] = zone->name;
    r["candidate"] = candidate;
    r["ranked"] = ranked;
    r["scanned"] = with_data.size();
    r["scan_time_utc"] = time_utc;
    r["asia_range"] = or_null(result, "asia_range");
    r["no_trade_reason"] = candidate.is_null() ? or_null(result, "no_trade_reason") : Json("");
    r["next_kill_zone"] = or_null(result, "next_kill_zone");
    r["token_stats"] = stats_json(*stats);
    return dump(r);
  } catch (const std::exception& e) {
    platform::print_line(std::string("❌ JORVANE FOREX ERREUR : ") + typeid(e).name() + ": " + e.what());
    Json r = zone_answer("error", *zone, std::string("Erreur analyse Claude : ") + e.what(), with_data.size());
    // A paid call that failed later still has to reach the cost accounting.
    if (stats) r["token_stats"] = stats_json(*stats);
    return dump(r);
  }
}

}  // namespace zetrona::selection
