// The model half of the stock and crypto scan: the prompt built from the enriched candidates,
// the model call with its one retry, and the corrections that turn the model's ranking into the
// engine's candidate. Only scanned tickers ever leave this file as a candidate, an approval
// candidate or a watchlist entry: a name the model made up is dropped with its reason printed.
#include "analysis/daily_context.hpp"
#include "brokers/bitunix/bitunix_manager.hpp"
#include "brokers/ibkr/ibkr_manager.hpp"
#include "core/claude_client.hpp"
#include "core/config_manager.hpp"
#include "core/cost_counter.hpp"
#include "platform/numbers.hpp"
#include "platform/paths.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"
#include "selection/jorvane_scan.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <typeinfo>

namespace zetrona::selection {

using platform::format_fixed;
using platform::format_number;
using platform::format_signed;
using platform::print_line;
using platform::round_to;

namespace {

namespace fs = std::filesystem;

constexpr int MAX_TOKENS = 6000;
constexpr long long TRUNCATION_WARN_TOKENS = 5900;

// ---- tolerant readers of the model's entries --------------------------------------------------

std::optional<double> read_num(const Json& e, const char* key) { return platform::get_number(e, key); }
double num(const Json& e, const char* key, double fallback) { return read_num(e, key).value_or(fallback); }

std::string text(const Json& e, const char* key, const std::string& fallback = "") {
  if (!e.is_object() || !e.contains(key)) return fallback;
  const Json& v = e[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number()) return format_number(v.get<double>());
  return fallback;
}

Json list(const Json& e, const char* key) {
  return e.is_object() && e.contains(key) && e[key].is_array() ? e[key] : Json::array();
}

// A ticker named by the model: a non-empty text, trimmed.
std::optional<std::string> named_ticker(const Json& e, const char* key) {
  if (!e.is_object() || !e.contains(key) || !e[key].is_string()) return std::nullopt;
  std::string t = platform::trim(e[key].get<std::string>());
  if (t.empty()) return std::nullopt;
  return t;
}

// A profile value as the prompt shows it: texts as they are, numbers in their shortest form.
std::string value_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
  if (v.is_number()) return format_number(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return v.dump();
}

bool has_value(const Json& p, const char* key) {
  if (!p.is_object() || !p.contains(key) || p[key].is_null()) return false;
  return !(p[key].is_string() && p[key].get<std::string>().empty());
}

std::string profile_text(const Json& p, const char* key, const std::string& fallback) {
  return has_value(p, key) ? value_text(p[key]) : fallback;
}

long long profile_int(const Json& p, const char* key, long long fallback) {
  auto v = read_num(p, key);
  return v ? static_cast<long long>(std::trunc(*v)) : fallback;
}

std::string lower_trim(const std::string& s) { return platform::to_lower_ascii(platform::trim(s)); }

// "long", "short" or "both" (any other value allows both, as the prompt says).
std::string allowed_direction(const Json& p) {
  const std::string d = lower_trim(platform::str_or(p, "jv_direction", "both"));
  return d == "long" || d == "short" ? d : "both";
}

std::string direction_text(const std::string& d) {
  if (d == "long") return "LONG seulement 📈";
  if (d == "short") return "SHORT seulement 📉";
  return "LONG et SHORT 📈📉";
}

std::string volume_text(double v) {
  if (v >= 1e6) return format_fixed(v / 1e6, 1) + "M";
  if (v >= 1e3) return format_fixed(v / 1e3, 0) + "K";
  return format_number(v);
}

// ---- the prompt --------------------------------------------------------------------------------

std::string profile_block(const Json& p, bool crypto) {
  if (!has_value(p, "capital") && !has_value(p, "risk") && !has_value(p, "style")) return "";
  const std::string capital = has_value(p, "capital") ? "$" + value_text(p["capital"]) : "N/D";
  const std::string risk = has_value(p, "risk") ? value_text(p["risk"]) + "%" : "N/D";
  const std::string rr = profile_text(p, "rr", "2");
  std::string s = "\n\n";
  if (!crypto) {
    const std::string max_price = profile_text(p, "max_price", "any");
    s += "## PROFIL TRADER JORVANE\n";
    s += "Capital: " + capital + " | Risque/trade: " + risk + " | R/R minimum: " + rr + "\n";
    s += "Style: " + profile_text(p, "style", "N/D") + " | Float préféré: " + profile_text(p, "float", "N/D") +
         " | Prix max: " + (lower_trim(max_price) == "any" ? std::string("Tous les prix") : "< $" + max_price);
    if (has_value(p, "notes")) s += "\nNotes/restrictions: " + value_text(p["notes"]);
    return s;
  }
  s += "## PROFIL TRADER JORVANE — CRYPTO FUTURES\n";
  s += "Capital: " + capital + " | Risque/trade: " + risk + " | R/R minimum: " + rr + "\n";
  s += "Style: " + profile_text(p, "style", "N/D") + " | Levier: " + std::to_string(profile_int(p, "jv_leverage", 5)) +
       "x | Marge: " + platform::to_upper_ascii(profile_text(p, "jv_margin_mode", "isolated")) + "\n";
  s += "Direction autorisée: " + direction_text(allowed_direction(p)) + "\n";
  s += "TP1 partiel: " + std::to_string(profile_int(p, "jv_tp1_pct", 50)) + "% de la position | Runner: trail EMA9";
  return s;
}

std::string instruction_suffix(const ScanCandidates& c, const Json& p) {
  const bool crypto = c.broker_mode == "crypto";
  const std::string capital = has_value(p, "capital") ? "$" + value_text(p["capital"]) : "N/D";
  const std::string risk = has_value(p, "risk") ? value_text(p["risk"]) + "%" : "N/D";
  const std::string rr = profile_text(p, "rr", "2");
  std::string s = "---\n## INSTRUCTION JORVANE 🦅 — MODE SÉLECTION AUTONOME\n";
  s += "Tu es le moteur de sélection de Zetrona AI : parmi les candidats ci-dessous, tu choisis LE meilleur pour un "
       "trade intraday en paper trading.\n";
  s += "HEURE : " + c.scan_time + "\nDATE : " + c.date_text + "\n";
  s += c.is_premarket ? "⚠️ PRÉ-MARKET ACTIF — privilégier catalyseurs confirmés\n"
                      : "MARCHÉ OUVERT — momentum et volume confirmés requis\n";
  s += "\nPour chaque candidat : recherche web du récit du catalyseur et de la structure corporate (dilution, equity "
       "lines, reverse splits, émetteur étranger) ; ne cherche PAS le float, le short interest ni le borrow, le bloc "
       "candidat les donne. Score de conviction de 1 à 5 selon le skill ; entrée, stop, target et quantité selon le "
       "profil et le score. Retourne UNIQUEMENT le JSON du skill.\n";
  s += "\nRègles JSON strictes : la réponse commence par { et finit par } sans aucun texte autour ; aucun guillemet "
       "droit \" dans les valeurs texte (apostrophe ou « » à la place) ; aucun retour à la ligne dans une valeur ; "
       "champs d'analyse et de raison de 200 caractères au plus ; une virgule entre deux paires, aucune avant } ou ].\n";
  s += profile_block(p, crypto) + "\n\n";
  s += "Capital max par trade : " + capital + "\nRisque max par trade : " + risk + "\nR/R minimum : " + rr + "\n";
  s += "Sizing par score : 1★ 0 % (qty 0, NOTRADE) · 2★ 40 % · 3★ 60 % · 4★ 80 % · 5★ 100 % du risque max.\n";
  s += "qty = floor(risque autorisé ÷ (entry − stop)), risque autorisé = capital par trade × risque % × part du score × "
       "réductions automatiques, plafonnée à floor(capital par trade ÷ entry).\n";
  s += "Niveaux : entry ≤ prix actuel × 1.05 ; stop sous l'entrée pour un long, au-dessus pour un short, à 5 à 8 % au "
       "plus ; target ≥ entry + (entry − stop) × R/R (long) ou ≤ entry − (stop − entry) × R/R (short), R/R = " +
       rr + ".\n";
  if (crypto) {
    s += "\nCRYPTO : direction autorisée " + platform::to_upper_ascii(allowed_direction(p)) + " ; levier " +
         std::to_string(profile_int(p, "jv_leverage", 5)) + "x en marge isolée ; qty crypto = floor(risque autorisé ÷ "
         "(|entry − stop| × levier)) ; TP1 partiel " + std::to_string(profile_int(p, "jv_tp1_pct", 50)) +
         " % puis trail EMA9 sur le runner ; un volume en déclin de plus de " +
         format_number(num(p, "jv_vol_dead_pct", 30.0)) +
         " % force notrade ; symboles écrits comme BTCUSDT.\n";
  }
  s += "\nSélection : winner = verdict go ou scalp avec score ≥ 4 et confidence ≥ 60 ; non-winner tradeable = score ≥ " +
       format_number(c.profile.jv_min_score) +
       " et confidence ≥ 55 ; aucun winner éligible → winner null.\n";
  s += "Un drop depuis le HOD de 30 % ou plus force notrade avec la raison « Move terminé — dump confirmé ». Un prix "
       "sous son EMA9 5 min force notrade quelle que soit la pente de l'EMA9, et c'est la SEULE raison de notrade : "
       "structure corporate, reverse split, shelf ou ATM et absence de catalyseur officiel ne le sont jamais (un pump "
       "sans catalyseur au momentum intact se scalpe avec des protections momentum seules).\n";
  s += "Contexte daily : si la prochaine marche dense de l'escalier est à environ 6 à 8 % de l'entrée, le trade n'a pas "
       "de place (baisse le score et note « attendre le break confirmé du niveau ») ; un couloir d'air jusqu'à un mur "
       "lointain est de la place ; la target se pose sur une marche réaliste sous le prochain mur dense. Cette règle "
       "change le score et la target, jamais le verdict.\n";
  s += "Entry ≤ prix live × 1.05, jamais un prix lu dans un article.";
  if (c.lang == "en")
    s += "\n\n⚠️ LANGUAGE OVERRIDE: Respond ENTIRELY in English. All JSON text fields must be in English.";
  return s;
}

std::string user_message(size_t n, const std::string& block) {
  std::string s = "JORVANE — Analyse et sélection parmi " + std::to_string(n) + " candidats :\n\n" + block + "\n\n";
  s += "Pour chaque ticker, fais une recherche web du récit du catalyseur (news, dépôt SEC, communiqué) et de la "
       "structure corporate.\n";
  s += "Rappels :\n"
       "- Les reverse splits sont du carburant de squeeze et ne disqualifient jamais : l'horizon du trade est de 3 à 8 "
       "minutes, la dilution se joue sur des jours.\n"
       "- Aucun élément de structure seul ne donne notrade : il module la taille et l'agressivité de la sortie.\n"
       "- Float, short interest et borrow viennent du programme ; un short interest absent signifie inconnu.\n\n";
  s += "Classe les candidats du meilleur au moins bon. Retourne le JSON uniquement.";
  return s;
}

// ---- the raw answers kept after a failed parse ----------------------------------------------

std::atomic<unsigned long long> g_dump_counter{0};

// Writes `raw` to a new file jv_raw_<epoch>_<n>.txt (0600) in `dir` (0700). Answers the path, or
// empty when nothing could be written.
std::string dump_raw(const fs::path& dir, const std::string& raw, long long epoch) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!fs::is_directory(dir, ec)) return "";
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const unsigned long long n = ++g_dump_counter;
    const fs::path file = dir / ("jv_raw_" + std::to_string(epoch) + "_" + std::to_string(n) + ".txt");
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return "";
    }
    size_t done = 0;
    bool ok = true;
    while (done < raw.size()) {
      const ssize_t w = ::write(fd, raw.data() + done, raw.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += static_cast<size_t>(w);
    }
    ::close(fd);
    return ok ? file.string() : "";
  }
  return "";
}

fs::path default_dump_dir() { return platform::home_dir() / ".zetrona" / "raw_fails"; }

// ---- cost -------------------------------------------------------------------------------------

void add_stats(core::TokenStats& into, const core::TokenStats& first) {
  into.input += first.input;
  into.output += first.output;
  into.cache_read += first.cache_read;
  into.cache_write += first.cache_write;
  into.web_searches += first.web_searches;
  into.cost_usd += first.cost_usd;
  if (first.estimated()) into.usage = core::TokenStats::Usage::estimated;
  else if (into.usage == core::TokenStats::Usage::absent) into.usage = first.usage;
}

double call_cost(const core::TokenStats& t) {
  if (t.cost_usd != 0) return t.cost_usd;
  return (t.input * 3.0 + t.output * 15.0 + t.cache_read * 0.3 + t.cache_write * 3.75) / 1'000'000.0 +
         t.web_searches * 0.01;
}

Json stats_json(const core::TokenStats& t) {
  Json j = t.to_json(5);
  j["input"] = t.input;
  j["output"] = t.output;
  j["cache_read"] = t.cache_read;
  j["cache_write"] = t.cache_write;
  j["web_searches"] = t.web_searches;
  j["cost_usd"] = round_to(call_cost(t), 5);
  return j;
}

// ---- corrections ------------------------------------------------------------------------------

double score_share(long long score) {
  switch (std::min<long long>(score, 5)) {
    case 2: return 0.4;
    case 3: return 0.6;
    case 4: return 0.8;
    case 5: return 1.0;
    default: return 0.0;
  }
}

const ScanCandidate* find_scanned(const std::vector<ScanCandidate>& cs, const std::string& ticker) {
  for (const auto& c : cs)
    if (c.ticker == ticker) return &c;
  return nullptr;
}

// The form the scan used for a ticker the model named: the ticker itself when scanned; for crypto
// pairs, else the one scanned pair with the same canonical key (a key shared by two scanned pairs
// is never resynchronised); unchanged when unknown. Stock tickers are never resynchronised: the
// canonical key strips venue suffixes ("ACAD" would read as "A"), and a stock is its exact ticker.
class Resync {
 public:
  Resync(const std::vector<ScanCandidate>& cs, bool crypto) : _crypto(crypto) {
    for (const auto& c : cs) {
      _scanned.insert(c.ticker);
      const std::string key = _canon_ticker(c.ticker);
      auto [it, fresh] = _by_key.emplace(key, c.ticker);
      if (!fresh && it->second != c.ticker) _shared.insert(key);
    }
  }
  std::string operator()(const std::string& t) const {
    if (_scanned.count(t) || !_crypto) return t;
    const std::string key = _canon_ticker(t);
    if (_shared.count(key)) return t;
    auto it = _by_key.find(key);
    if (it == _by_key.end()) return t;
    print_line("🔤 JORVANE — ticker resynchronisé : " + t + " → " + it->second);
    return it->second;
  }
  bool scanned(const std::string& t) const { return _scanned.count(t) > 0; }

 private:
  bool _crypto;
  std::set<std::string> _scanned, _shared;
  std::map<std::string, std::string> _by_key;
};

struct Sizing {
  double capital = 0, risk_pct = 2, max_risk_usd = 0, rr = 2.0;
  long long leverage = 1;
  bool crypto = false, market_hours = true;
};

// A share count from a quotient of prices: cut at 1e-9 first, so that 16 ÷ (2.00 − 1.90) gives 160
// shares and not the 159 of its binary value.
double units_of(double q, bool crypto) { return _qty_unit(std::isfinite(q) ? round_to(q, 9) : q, crypto); }

// The quantity by score; answers false when no recomputation applies.
bool size_candidate(Json& cand, const Sizing& z) {
  const double entry = num(cand, "entry", 0), stop = num(cand, "stop", 0);
  auto raw_score = read_num(cand, "score");
  long long score = raw_score ? static_cast<long long>(std::trunc(*raw_score)) : 0;
  if (score == 0) score = 5;
  const double share = score_share(score);
  if (!(z.capital > 0) || !(entry > 0) || !(share > 0)) return false;
  double reduction = num(cand, "risk_reduction_pct", 100) / 100.0;
  if (!z.crypto && !z.market_hours) reduction /= 2;
  const double lev = z.crypto ? static_cast<double>(z.leverage) : 1.0;
  const double ceiling = z.max_risk_usd > 0 ? z.max_risk_usd : z.capital;
  const double by_pos = units_of(ceiling * share * reduction * lev / entry, z.crypto);
  double qty = by_pos;
  std::string side = "pos(no-stop)";
  if (stop > 0 && stop != entry) {
    const double by_risk =
        units_of(z.capital * (z.risk_pct / 100.0) * share * reduction / std::fabs(entry - stop), z.crypto);
    side = by_risk < by_pos ? "risk$" : "pos";
    qty = std::min(by_pos, by_risk);
  }
  qty = std::min(qty, units_of(z.capital * lev / entry, z.crypto));
  const std::string model_qty = text(cand, "qty", "?");
  cand["qty"] = z.crypto ? Json(qty) : Json(static_cast<long long>(qty));
  print_line("  📐 JORVANE qty [" + side + "] : modèle " + model_qty + " → " +
             (z.crypto ? format_number(qty) : std::to_string(static_cast<long long>(qty))) + " (capital $" +
             format_number(z.capital) + " · risque " + format_number(z.risk_pct) + "% · score " + std::to_string(score) +
             " → " + format_number(share * 100) + "% · réduction " + format_number(reduction * 100) + "% · levier " +
             format_number(lev) + "x · entry $" + format_number(entry) + " · stop $" + format_number(stop) +
             " · plafond $" + format_number(ceiling) + ")");
  return true;
}

Json build_candidate(const Json& e, const ScanCandidate& sc, const std::string& rationale) {
  Json c = Json::object();
  c["ticker"] = sc.ticker;
  c["score"] = e.contains("score") && e["score"].is_number() ? e["score"] : Json(num(e, "score", 0));
  c["squeeze_score"] = e.contains("squeeze_score") && e["squeeze_score"].is_number() ? e["squeeze_score"]
                                                                                       : Json(num(e, "squeeze_score", 0));
  c["verdict_class"] = text(e, "verdict_class");
  c["verdict_sub"] = text(e, "verdict_sub");
  const std::string dir = lower_trim(text(e, "direction"));
  c["direction"] = dir.empty() ? "long" : dir;
  c["flags"] = list(e, "flags");
  c["signals"] = list(e, "signals");
  c["entry"] = num(e, "entry", 0);
  c["stop"] = num(e, "stop", 0);
  c["target"] = num(e, "target", 0);
  c["qty"] = e.contains("qty") && e["qty"].is_number() ? e["qty"] : Json(num(e, "qty", 0));
  c["sizing"] = text(e, "sizing");
  c["risk_reduction_pct"] = num(e, "risk_reduction_pct", 100);
  c["rationale"] = rationale;
  c["volume"] = sc.volume;
  c["relvol"] = sc.relvol;
  c["float_str"] = sc.float_str.empty() ? std::string("N/D") : sc.float_str;
  c["float"] = sc.float_shares;
  c["high_of_day"] = sc.high_of_day;
  c["low_of_day"] = sc.low_of_day;
  c["price"] = sc.price;
  const std::string catalyst = text(e, "catalyst");
  c["catalyst"] = catalyst.empty() ? text(e, "news_summary") : catalyst;
  c["score_detail"] = text(e, "score_detail");
  c["stars"] = text(e, "stars");
  c["news_summary"] = text(e, "news_summary");
  return c;
}

bool empty_or_zero(const Json& e, const char* key) {
  if (!e.contains(key) || e[key].is_null()) return true;
  const Json& v = e[key];
  if (v.is_string()) return v.get<std::string>().empty();
  if (v.is_number()) return v.get<double>() == 0;
  return false;
}

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json error_answer(const std::string& message, int scanned) {
  Json r = Json::object();
  r["status"] = "error";
  r["message"] = message;
  r["candidate"] = nullptr;
  r["ranked"] = Json::array();
  r["scanned"] = scanned;
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string _candidate_line(int number, const ScanCandidate& c, bool crypto,
                            const std::optional<std::string>& daily_context) {
  std::string s = std::to_string(number) + ". " + c.ticker + " — $" + format_number(c.price) +
                  " | Move: " + format_signed(c.change_pct, 1) + "% (vs close $" + format_number(c.prev_close) + ")" +
                  " | MCap: $" + format_fixed(c.mcap / 1e6, 1) + "M" + " | Float: " + c.float_str +
                  " | Vol: " + volume_text(static_cast<double>(c.volume)) + " (TWS 4h cumulé)";
  if (!crypto) s += " | RelVol: " + format_number(c.relvol) + "x";
  s += " | Spread: " + format_fixed(c.spread_pct, 2) + "% | Bid: $" + format_number(c.bid) + " Ask: $" +
       format_number(c.ask) + " | High of Day: $" + format_number(c.high_of_day) + " | Low of Day: $" +
       format_number(c.low_of_day) + " | Drop depuis HOD: " + format_fixed(c.drop_from_high, 1) + "%" +
       " | Secteur: " + c.sector + " | Exchange: " + c.exchange;
  if (c.ema9_5m > 0 && c.ema9_5m_slope) {
    const double dist = c.ext_above_ema9_pct ? *c.ext_above_ema9_pct : (c.price - c.ema9_5m) / c.ema9_5m * 100.0;
    s += " | EMA9(5min): $" + format_number(c.ema9_5m) + " · pente " + *c.ema9_5m_slope + " · prix " +
         format_signed(dist, 1) + "% vs EMA9";
    if (*c.ema9_5m_slope == "falling" && dist < 0) s += "  🔴 PRIX SOUS EMA9 DESCENDANTE — fade structurel";
    else if (dist > 6) s += "  ⚠️ EXTENSION FORTE au-dessus EMA9 — risque top-buy";
  }
  if (c.pmh > 0) s += " | PMH: $" + format_number(c.pmh) + " (pre-market high 4h-9h30 ET — niveau clé breakout/fakeout)";
  if (c.pml > 0) s += " | PML: $" + format_number(c.pml) + " (pre-market low 4h-9h30 ET — plancher)";
  if (c.vwap_4h > 0) s += " | VWAP(4h ET): $" + format_number(c.vwap_4h);
  if (c.ema26_5m > 0) s += " | EMA26(5m): $" + format_number(c.ema26_5m);
  if (c.ema200_5m > 0) s += " | EMA200(5m): $" + format_number(c.ema200_5m);
  if (c.below_regime)
    s += " | RÉGIME: 🔴 SOUS (" + c.regime_note + ") — ré-entrée INTERDITE tant que le prix n'est pas repassé au-dessus";
  if (c.magnet) {
    s += " | AIMANT EMA9: " + *c.magnet;
    if (*c.magnet == "EXTENDED") s += "  ⚠️ EXTENSION FORTE — risque top-buy, entrée en plein milieu du range";
    else if (*c.magnet == "GLUED") s += "  ✅ COLLÉ À L'EMA9 — zone d'entrée saine";
  }
  if (c.stack_order) {
    s += " | STACK: " + *c.stack_order + " (propreté " + format_number(c.clean_score) + ")";
    if (*c.stack_order == "TANGLED") s += "  ⚠️ EMA ENTREMÊLÉES — marché CHOPPY, setup peu lisible";
  }
  if (c.psy_support > 0) {
    const double room = c.dist_support_pct.value_or(0.0);
    s += " | SUPPORT PSY: $" + format_number(c.psy_support) + " (force " + std::to_string(c.psy_support_str) +
         "/3) — prix à +" + format_fixed(room, 1) + "% au-dessus";
    if (room > 8.0) s += "  ⚠️ TROP LOIN DU SUPPORT — mauvais R/R, attendre un pullback propre vers le niveau";
  }
  if (c.relvol_intraday > 0) {
    s += " | RelVol intraday (session du jour seule): " + format_number(c.relvol_intraday) + "x";
    if (c.relvol >= 3 * c.relvol_intraday) s += " ⚠️ RelVol TOTAL GONFLÉ PAR AH (veille) — utiliser l'intraday pour le scoring";
  }
  if (c.spread_pct > 1.0) s += " | ⚠️ SPREAD LARGE > 1% — stop mental seulement";
  if (!c.is_fresh_runner) s += " | ⚰️ VOLUME DECAY — move mort, runner épuisé";
  if (c.drop_from_high >= 15) s += " | 💀 MOVE EN DÉCLIN — chute " + format_fixed(c.drop_from_high, 0) + "% depuis HOD";
  if (c.ah_origin == "ah_continuation" || c.ah_origin == "fresh_catalyst") s += " | 🌅 ORIGINE AH: " + c.ah_origin_note;
  if (daily_context) {
    std::string ctx;
    for (char ch : *daily_context) ctx += ch == '\n' ? std::string("\n   ") : std::string(1, ch);
    s += "\n   📶 " + ctx;
  }
  if (!crypto) {
    s += " | 🗓️ NEWS < 8j: AUCUNE — ne crédite pas de catalyseur sans le confirmer via web search (régime C/pur flow par "
         "défaut)";
    s += " | 🩳 SI: N/D — squeeze NON vérifiable par SI";
    if (c.has_borrow) {
      const bool htb = c.hard_to_borrow.is_boolean() && c.hard_to_borrow.get<bool>();
      s += htb ? " | 🔒 BORROW TWS live: HARD-TO-BORROW ⚡ (carburant squeeze présent)"
               : " | 🔒 BORROW TWS live: easy-to-borrow (pas de carburant short → penche pump)";
      if (c.shortable_shares.is_number()) s += " [" + format_fixed(c.shortable_shares.get<double>(), 0) + " sh dispo]";
    }
  }
  return s;
}

Json scan_model_half(ScanCandidates& cands, const JorvaneScanArgs& args, const ScanSeams& seams) {
  platform::Clock& clock = seams.clock ? *seams.clock : platform::system_clock();
  const bool crypto = cands.broker_mode == "crypto";
  const int scanned = cands.scanned;
  const auto& list_c = cands.candidates;

  // The profile, read again from the settings.
  Json settings = Json::object();
  try {
    settings = seams.load_settings ? seams.load_settings() : core::load_config();
  } catch (...) {
  }
  const Json prof = read_scan_profile(settings, cands.broker_mode).raw;

  // The skill text.
  const std::string skill_name = crypto ? "jorvane-crypto" : "jorvane";
  std::string skill = core::_skill_cache().get(skill_name);
  if (skill.empty()) {
    try {
      skill = core::_load_skill_file(skill_name);
      core::_skill_cache().set(skill_name, skill);
      print_line("✅ SKILL [" + skill_name + "] chargé : " + std::to_string(skill.size()) + " caractères");
    } catch (const core::SkillNotFoundError&) {
      print_line("⚠️ SKILL " + skill_name + " introuvable — fallback intraday");
      skill = core::_skill_cache().get("intraday");
      if (skill.empty()) {
        try {
          skill = core::_load_skill_file("intraday-scanner-smallcaps");
          core::_skill_cache().set("intraday", skill);
        } catch (const std::exception& e) {
          return error_answer(e.what(), 0);
        }
      }
    } catch (const std::exception& e) {
      return error_answer(e.what(), 0);
    }
  }

  // The prompt, with the daily ladder of each stock when the broker is connected.
  std::string block;
  for (size_t i = 0; i < list_c.size(); ++i) {
    std::optional<std::string> ctx;
    if (!crypto && cands.broker && cands.broker->connected()) {
      try {
        const auto& c = list_c[i];
        auto dc = analysis::build_daily_context(*cands.broker, c.ticker,
                                                c.price > 0 ? std::optional<double>(c.price) : std::nullopt, false, clock);
        if (dc.available) ctx = analysis::format_for_prompt(dc, 3);
      } catch (const std::exception& e) {
        print_line("  ⚠️ " + list_c[i].ticker + " — contexte daily : " + e.what());
      }
    }
    block += (i ? "\n" : "") + _candidate_line(static_cast<int>(i) + 1, list_c[i], crypto, ctx);
  }
  const std::string message = user_message(list_c.size(), block);
  const std::string suffix = instruction_suffix(cands, prof);

  std::optional<core::TokenStats> stats;
  bool booked = false;
  auto book = [&](double cost) {
    if (booked) return;
    booked = true;
    core::_accumulate_cost("cost_jv", cost);
  };
  try {
    core::ClaudeCallOptions call;
    call.instruction_suffix = suffix;
    call.max_tokens = MAX_TOKENS;
    call.max_web_searches = crypto ? 1 : std::max(2, static_cast<int>(list_c.size()));
    auto parse = [](const std::string& raw) {
      Json j = core::_extract_json(raw);
      if (!j.is_object()) throw core::JsonDecodeError("la réponse n'est pas un objet JSON", 0);
      return j;
    };
    auto [raw, ts] = core::_call_claude(skill, message, call);
    stats = ts;
    print_line("🦅 JORVANE réponse : " + platform::utf8_cut(raw, 300));
    Json result;
    try {
      result = parse(raw);
    } catch (const core::JsonDecodeError& je) {
      const fs::path dir = seams.raw_dump_dir ? *seams.raw_dump_dir : default_dump_dir();
      const std::string path = dump_raw(dir, raw, static_cast<long long>(clock.epoch()));
      print_line(std::string("🧾 JORVANE — parse échoué (") + je.what() + ") — brut dumpé : " +
                 (path.empty() ? std::string("(écriture impossible)") : path));
      if (ts.output >= TRUNCATION_WARN_TOKENS)
        print_line("⚠️ JORVANE — réponse probablement TRONQUÉE (" + std::to_string(ts.output) + "/6000 output tokens)");
      print_line("🔁 JORVANE — retry immédiat de l'appel Claude (1×)");
      auto [raw2, ts2] = core::_call_claude(skill, message, call);
      add_stats(ts2, ts);
      stats = ts2;
      print_line("🦅 JORVANE réponse (retry) : " + platform::utf8_cut(raw2, 300));
      result = parse(raw2);
    }

    // Resynchronised tickers and the ranked touch-ups.
    const Resync resync(list_c, crypto);
    Json ranked = Json::array();
    for (const Json& e0 : list(result, "ranked")) {
      if (!e0.is_object()) continue;
      Json e = e0;
      if (auto t = named_ticker(e, "ticker")) {
        e["ticker"] = resync(*t);
        if (const ScanCandidate* sc = find_scanned(list_c, e["ticker"].get<std::string>())) {
          if (empty_or_zero(e, "volume")) e["volume"] = sc->volume;
          if (empty_or_zero(e, "relvol")) e["relvol"] = sc->relvol;
          if (empty_or_zero(e, "float_str")) e["float_str"] = sc->float_str;
        }
      }
      ranked.push_back(std::move(e));
    }
    auto entry_of = [&](const std::string& t) -> const Json* {
      for (const Json& e : ranked)
        if (named_ticker(e, "ticker") == t) return &e;
      return nullptr;
    };

    // The winner, else (only when none is named) the approval candidate.
    Json candidate = nullptr;
    const ScanCandidate* sc = nullptr;
    std::string winner_ticker = "None";
    auto pick = [&](const std::optional<std::string>& named, const char* what) -> const Json* {
      if (!named) return nullptr;
      const std::string t = resync(*named);
      if (!resync.scanned(t)) {
        print_line("  ❌ JORVANE — " + std::string(what) + " " + t + " hors des tickers scannés → aucun candidat");
        return nullptr;
      }
      const Json* e = entry_of(t);
      if (!e) print_line("  ❌ JORVANE — " + std::string(what) + " " + t + " absent du classement → aucun candidat");
      return e;
    };
    const auto winner_named = named_ticker(result, "winner");
    if (winner_named) {
      if (const Json* e = pick(winner_named, "winner")) {
        sc = find_scanned(list_c, (*e)["ticker"].get<std::string>());
        candidate = build_candidate(*e, *sc, text(result, "winner_rationale"));
      }
    } else if (const Json* e = pick(named_ticker(result, "approval_candidate"), "approval_candidate")) {
      sc = find_scanned(list_c, (*e)["ticker"].get<std::string>());
      const std::string why = text(result, "approval_rationale");
      candidate = build_candidate(*e, *sc, why.empty() ? text(*e, "verdict_sub") : why);
      candidate["pending_approval"] = true;
      candidate["approval_rationale"] = why;
    }

    if (candidate.is_object()) {
      const std::string dir = candidate["direction"].get<std::string>();
      const std::string allowed = allowed_direction(prof);
      if (dir != "long" && dir != "short") {
        print_line("  ❌ JORVANE notrade — " + sc->ticker + " direction inconnue (" + dir + ")");
        candidate = nullptr;
      } else if (allowed != "both" && dir != allowed) {
        print_line("  ❌ JORVANE notrade — " + sc->ticker + " direction " + dir + " non autorisée (profil : " + allowed +
                   ")");
        candidate = nullptr;
      }
    }

    if (candidate.is_object()) {
      const std::string dir = candidate["direction"].get<std::string>();
      // Entry cap against the scanned price (a forced row may have none: no cap then). The stop
      // moves with the entry by the same distance: the plan's risk per share is kept, and a stop
      // left where it was could sit on the wrong side of the new entry.
      const double planned = candidate["entry"].get<double>();
      double entry = planned;
      const double ref = sc->price > 0 ? sc->price : sc->ask;
      if (ref > 0 && dir == "long" && entry > ref * 1.05) {
        print_line("⚠️ JORVANE CORR — LONG entry $" + format_number(entry) + " > last $" + format_number(ref) +
                   " ×1.05 — corrigé");
        entry = round_to(sc->ask > 0 ? sc->ask : ref, 4);
      } else if (ref > 0 && dir == "short" && entry < ref * 0.95) {
        print_line("⚠️ JORVANE CORR — SHORT entry $" + format_number(entry) + " < last $" + format_number(ref) +
                   " ×0.95 — corrigé");
        entry = round_to(sc->bid > 0 ? sc->bid : ref, 4);
      }
      candidate["entry"] = entry;
      const double planned_stop = candidate["stop"].get<double>();
      if (entry != planned && planned_stop > 0) {
        const double moved = round_to(planned_stop + (entry - planned), 4);
        print_line("⚠️ JORVANE CORR — stop $" + format_number(planned_stop) + " décalé avec l'entry → $" +
                   format_number(moved) + " (risque/action conservé)");
        candidate["stop"] = moved;
      }

      // Target at least the profile's reward-to-risk.
      const double stop = candidate["stop"].get<double>();
      const double rr = num(prof, "rr", 2.0);
      if (entry > 0 && stop > 0) {
        const double risk = std::fabs(entry - stop);
        const double min_tgt = dir == "long" ? entry + risk * rr : entry - risk * rr;
        const double target = candidate["target"].get<double>();
        if ((dir == "long" && target < min_tgt) || (dir == "short" && target > min_tgt)) {
          print_line("⚠️ JORVANE CORR — target $" + format_number(target) + " hors R:R " + format_number(rr) +
                     "× → corrigé à $" + format_fixed(min_tgt, 4));
          candidate["target"] = round_to(min_tgt, 4);
        }
      }

      // A plan out of order for its direction never reaches the engine.
      if (!plan_in_order(dir, entry, stop, candidate["target"].get<double>())) {
        print_line("  ❌ JORVANE notrade — " + sc->ticker + " plan incohérent (" + dir + " : entry $" +
                   format_number(entry) + " · stop $" + format_number(stop) + " · target $" +
                   format_number(candidate["target"].get<double>()) + ") — aucun candidat");
        candidate = nullptr;
      }
    }

    if (candidate.is_object()) {
      const std::string dir = candidate["direction"].get<std::string>();
      Sizing z;
      z.capital = num(prof, "capital", 0);
      z.risk_pct = num(prof, "risk", 2);
      z.max_risk_usd = num(prof, "max_risk_usd", 0);
      z.crypto = crypto;
      z.market_hours = cands.market_hours;
      z.leverage = profile_int(prof, "jv_leverage", 5);
      size_candidate(candidate, z);

      if (crypto) {
        candidate["jv_leverage"] = z.leverage;
        candidate["jv_margin_mode"] = profile_text(prof, "jv_margin_mode", "isolated");
        candidate["jv_direction"] = dir;
        candidate["jv_tp1_pct"] = profile_int(prof, "jv_tp1_pct", 50);
      }
      winner_ticker = sc->ticker;
    }

    // Cost.
    const double cost = call_cost(*stats);
    book(cost);
    print_line("🦅 JORVANE résultat — winner: " + winner_ticker + " | candidats: " + std::to_string(ranked.size()) +
               " | ws:" + std::to_string(stats->web_searches) + " ~$" + format_fixed(cost, 4));

    // Scan log of the retained candidate.
    if (candidate.is_object() && seams.post_scan_log) {
      try {
        Json rec = Json::object();
        rec["verdict_title"] = "";
        const std::string vc = text(candidate, "verdict_class");
        rec["verdict_class"] = vc.empty() ? "go" : vc;
        rec["score_detail"] = "= " + text(candidate, "score", "0");
        seams.post_scan_log(winner_ticker, "jorvane", rec);
      } catch (...) {
      }
    }

    // The watchlist takes the tradeable scanned names when nothing was retained.
    if (candidate.is_null() && !ranked.empty() && args.watchlist_cb) {
      for (const Json& e : ranked) {
        const auto t = named_ticker(e, "ticker");
        const double score = num(e, "score", 0);
        const std::string vc = text(e, "verdict_class");
        if (!t || !resync.scanned(*t) || std::trunc(score) < 3 || vc == "notrade" || vc == "disqualified") continue;
        const std::string catalyst = text(e, "catalyst");
        Json wl = Json::object();
        wl["reason"] = "jv_scan_caution";
        wl["score"] = score;
        wl["catalyst"] = catalyst.empty() ? text(e, "news_summary") : catalyst;
        wl["min_relvol"] = 3.0;
        args.watchlist_cb(*t, wl);
      }
    }

    Json r = Json::object();
    r["status"] = candidate.is_object() ? "ok" : "no_candidate";
    r["candidate"] = candidate;
    r["ranked"] = ranked;
    r["scanned"] = scanned;
    r["filtered"] = list_c.size();
    r["scan_time"] = cands.scan_time;
    r["is_premarket"] = cands.is_premarket;
    r["token_stats"] = stats_json(*stats);
    return r;
  } catch (const std::exception& e) {
    print_line(std::string("❌ JORVANE ERREUR : ") + typeid(e).name() + ": " + e.what());
    Json r = error_answer(std::string("Erreur analyse Claude : ") + e.what(), scanned);
    // Paid calls reach the cost counter and the engine's cap even when the scan fails after them.
    if (stats) {
      book(call_cost(*stats));
      r["token_stats"] = stats_json(*stats);
    }
    return r;
  }
}

std::string run_jorvane_scan(const JorvaneScanArgs& args, const ScanSeams& seams) {
  try {
    ScanSeams s = seams;
    if (!s.default_broker)
      s.default_broker = [](const std::string& mode) -> brokers::BrokerAdapter* {
        if (mode == "crypto") return &brokers::_bitunix();
        return &brokers::_ibkr();
      };
    CandidateHalf half = collect_scan_candidates(args, s);
    if (auto* early = std::get_if<Json>(&half)) return dump(*early);
    return dump(scan_model_half(std::get<ScanCandidates>(half), args, s));
  } catch (const std::exception& e) {
    print_line(std::string("❌ JORVANE ERREUR : ") + typeid(e).name() + ": " + e.what());
    return dump(error_answer(std::string("Erreur scan : ") + e.what(), 0));
  }
}

}  // namespace zetrona::selection
