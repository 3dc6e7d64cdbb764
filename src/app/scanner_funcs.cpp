#include "app/scanner_funcs.hpp"

#include "brokers/adapter.hpp"
#include "brokers/ibkr/ibkr_manager.hpp"
#include "core/company_info.hpp"
#include "core/config_manager.hpp"
#include "core/cost_counter.hpp"
#include "core/journal.hpp"
#include "core/scan_cache.hpp"
#include "core/scanner_funcs.hpp"
#include "platform/http_client.hpp"
#include "platform/numbers.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"

#include <cxxabi.h>

#include <cmath>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <typeinfo>

namespace zetrona::app {

namespace {

using platform::print_line;
constexpr const char* ND = "N/D";

// ---------------------------------------------------------------------------------------------
// Value texts

// The text of a record value as the prompt shows it: texts as they are, numbers in their shortest
// form, anything missing (absent, null, empty) as `fallback`.
std::string vtext(const Json& obj, const char* key, const std::string& fallback = ND) {
  if (!obj.is_object() || !obj.contains(key)) return fallback;
  const Json& v = obj[key];
  if (v.is_string()) return v.get<std::string>().empty() ? fallback : v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
  if (v.is_number_float()) return platform::format_number(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return fallback;
}

bool has_value(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key)) return false;
  const Json& v = obj[key];
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get<std::string>().empty();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_boolean()) return v.get<bool>();
  return !v.empty();
}

std::string num_text(const std::optional<double>& v) { return v ? platform::format_number(*v) : "None"; }

// A number out of a price text ("$1,234.5" -> 1234.5).
std::optional<double> loose_price(const Json& v) {
  if (v.is_number()) {
    double d = v.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  if (!v.is_string()) return std::nullopt;
  std::string s;
  for (char c : v.get<std::string>())
    if (c != '$' && c != ',') s += c;
  return platform::parse_number(platform::trim(s));
}

Json error_record(const std::string& text) { return Json{{"error", text}}; }

bool known_mode(const std::string& mode) {
  for (const char* m : SCAN_MODES)
    if (mode == m) return true;
  return false;
}

// ---------------------------------------------------------------------------------------------
// Keys asked of the model, per mode (the example form of each).

struct AskedKey {
  const char* key;
  const char* intraday;
  const char* crypto;
  const char* forex;
};

constexpr AskedKey kAskedKeys[] = {
    {"ticker", "symbole", "symbole", "paire"},
    {"market", "NASDAQ/NYSE/OTC", "exchange de trading", "Forex / FX"},
    {"company", "nom de la société", "nom du token ou du projet", "les deux devises"},
    {"sector", "secteur", "DeFi, L1, memecoin...", "majeure, mineure, exotique"},
    {"country", "🇺🇸 ou 🇨🇳", "décentralisé ou pays", "les deux drapeaux"},
    {"mcap", "$12.4M", "market cap", "N/D"},
    {"float", "1.2M actions", "supply en circulation", "N/D"},
    {"price", "prix", "prix", "taux"},
    {"premk", "variation pré-market ou N/D", "variation 24h", "variation de la session"},
    {"range52", "range 52 semaines", "range 52 semaines", "range 52 semaines"},
    {"earnings", "prochains earnings ou N/D", "N/D", "N/D"},
    {"news_date", "date de la dernière news", "date de la dernière news", "date de la dernière news"},
    {"news_src", "source de la dernière news", "source de la dernière news", "source de la dernière news"},
    {"news_summary", "20 mots max", "20 mots max", "20 mots max"},
    {"signals", "[{\"icon\": \"🔴|⚠️|✅\", \"label\": \"...\", \"detail\": \"...\"}]",
     "[{\"icon\": \"🔴|⚠️|✅\", \"label\": \"...\", \"detail\": \"...\"}]",
     "[{\"icon\": \"🔴|⚠️|✅\", \"label\": \"...\", \"detail\": \"...\"}]"},
    {"stars", "★★★☆☆", "★★★☆☆", "★★★☆☆"},
    {"score_detail", "brut 3 · +0.5 R/S · -0.5 macro = 3.0", "brut 3 · +0.5 R/S · -0.5 macro = 3.0",
     "brut 3 · +0.5 R/S · -0.5 macro = 3.0"},
    {"sizing", "0.5% du capital", "0.5% du capital", "0.5% du capital (lot éventuel)"},
    {"sizing_reason", "pourquoi", "pourquoi", "pourquoi"},
    {"squeeze_score", "5", "0", "0"},
    {"verdict_class", "go|caution|notrade|fade|scalp", "go|caution|notrade|fade|scalp", "go|caution|notrade|fade|scalp"},
    {"verdict_title", "⚠️ CAUTION", "⚠️ CAUTION", "⚠️ CAUTION"},
    {"verdict_sub", "15 mots max", "15 mots max", "15 mots max"},
    {"news_full", "la news en 3 à 5 phrases", "la news en 3 à 5 phrases", "macro des deux devises"},
    {"news_url", "URL source ou N/D", "URL source ou N/D", "URL source ou N/D"},
};

std::string output_rule(const std::string& mode) {
  std::string keys;
  for (const AskedKey& k : kAskedKeys) {
    const char* form = mode == "crypto" ? k.crypto : (mode == "forex" ? k.forex : k.intraday);
    const std::string key = k.key;
    const bool raw = key == "signals" || key == "squeeze_score";  // a list and an integer
    keys += "  \"" + key + "\": " + (raw ? std::string(form) : "\"" + std::string(form) + "\"") + ",\n";
  }
  if (keys.size() >= 2) keys.erase(keys.size() - 2, 1);  // no comma after the last key
  return "**OUTPUT OBLIGATOIRE :** retourne UNIQUEMENT un objet JSON valide, sans aucun texte avant ou après, "
         "sans markdown, avec exactement ces clés (\"N/D\" quand une valeur manque) :\n{\n" +
         keys + "}";
}

// ---------------------------------------------------------------------------------------------
// The live quote

struct LiveQuote {
  std::optional<double> last, bid, ask;
  std::optional<double> volume;
  std::string source;
};

std::optional<LiveQuote> ibkr_quote(brokers::BrokerAdapter& ib, const std::string& ticker) {
  try {
    if (!ib.connected()) return std::nullopt;
    Json q = ib.get_quote(ticker);
    auto last = platform::get_number(q, "last");
    if (!last || *last <= 0) return std::nullopt;
    LiveQuote lq{last, platform::get_number(q, "bid"), platform::get_number(q, "ask"), platform::get_number(q, "volume"),
                 "IBKR_L1"};
    print_line("📡 L1 IBKR " + ticker + " : last=" + num_text(lq.last) + " bid=" + num_text(lq.bid) +
               " ask=" + num_text(lq.ask) + " vol=" + num_text(lq.volume));
    return lq;
  } catch (const std::exception&) {
    return std::nullopt;  // a failing broker read leaves the chart endpoint
  }
}

std::optional<LiveQuote> chart_quote(const ResearchSources& src, const std::string& ticker) {
  try {
    if (src.chart_url.empty()) throw std::runtime_error("source non configurée (" + std::string(CHART_URL_KEY) + ")");
    std::string base = src.chart_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    platform::HttpClient http(base);
    platform::HttpRequest req;
    req.path = "/v8/finance/chart/" + platform::url_encode(ticker) + "?interval=1m&range=1d";
    req.headers = {{"User-Agent", "Mozilla/5.0"}};
    req.connect_timeout = src.chart_timeout;
    req.total_timeout = src.chart_timeout;
    auto res = http.send(req);
    if (!res.transport_ok()) throw std::runtime_error(res.error);
    if (res.status != 200) throw std::runtime_error("HTTP " + std::to_string(res.status));
    auto doc = platform::parse_json(res.body);
    if (!doc) throw std::runtime_error("réponse illisible");
    const Json& result = (*doc)["chart"]["result"];
    if (!result.is_array() || result.empty() || !result[0].is_object() || !result[0]["meta"].is_object())
      throw std::runtime_error("réponse sans meta");
    const Json& meta = result[0]["meta"];
    LiveQuote lq;
    lq.last = platform::get_number(meta, "regularMarketPrice");
    if (!lq.last || *lq.last <= 0) lq.last = platform::get_number(meta, "previousClose");
    if (!lq.last || *lq.last <= 0) throw std::runtime_error("aucun prix");
    lq.volume = platform::get_number(meta, "regularMarketVolume");
    lq.source = "Yahoo_live";
    print_line("📡 Yahoo live " + ticker + " : last=" + num_text(lq.last) + " vol=" + num_text(lq.volume));
    return lq;
  } catch (const std::exception& e) {
    print_line("⚠️ Yahoo live " + ticker + " : " + e.what());
    return std::nullopt;
  }
}

// Puts the live keys into the research base.
void apply_live_quote(Json& base, const LiveQuote& q, const std::string& ticker) {
  base["price_live"] = "$" + platform::format_fixed(*q.last, 4);
  if (q.volume) base["volume_live"] = Json(static_cast<long long>(*q.volume));
  else if (base.contains("volume")) base["volume_live"] = base["volume"];
  base["_live_source"] = q.source;
  if (q.bid && q.ask && *q.bid > 0 && *q.ask > 0) {
    const double spread = (*q.ask - *q.bid) / *q.ask * 100.0;
    base["bid"] = *q.bid;
    base["ask"] = *q.ask;
    base["spread_pct"] = platform::round_to(spread, 3);
    base["spread_str"] = platform::format_fixed(spread, 2) + "%";
    print_line("📡 Spread " + ticker + " : " + platform::format_fixed(spread, 3) + "% (bid:" +
               platform::format_number(*q.bid) + " ask:" + platform::format_number(*q.ask) + ")");
  }
}

Json fallback_research(const std::string& ticker) {
  return {{"ticker", ticker},
          {"base", Json::object()},
          {"news", {{"title", ND}, {"src", ND}, {"date", ND}, {"time", ND}, {"source_type", ND}}},
          {"edgar", ND},
          {"macro", {{"spy_change", ND}, {"vix", ND}, {"context", ND}}},
          {"pre_market", false},
          {"squeeze_score", ND}};
}

// The reference files of this intraday call.
Json intraday_context(const Json& research) {
  const Json& base = research.contains("base") && research["base"].is_object() ? research["base"] : Json::object();
  const Json& news = research.contains("news") && research["news"].is_object() ? research["news"] : Json::object();
  const std::string country = vtext(base, "country", "");
  const bool is_cn = platform::contains(platform::to_lower_ascii(country), "china") || platform::contains(country, "🇨🇳");
  double move = 0;
  const double prev = base.contains("prev_close") ? loose_price(base["prev_close"]).value_or(0) : 0;
  double cur = 0;
  if (has_value(base, "price_live")) cur = loose_price(base["price_live"]).value_or(0);
  else if (base.contains("price")) cur = loose_price(base["price"]).value_or(0);
  if (prev > 0 && cur > 0) move = std::fabs(cur - prev) / prev * 100.0;
  double mcap = 0;
  if (base.contains("mcap_raw")) mcap = loose_price(base["mcap_raw"]).value_or(0);
  const bool rsplit = base.contains("recent_rsplit") && base["recent_rsplit"].is_boolean() && base["recent_rsplit"].get<bool>();
  return {{"is_cn", is_cn},
          {"is_us_pump", false},
          {"move_pct", move},
          {"has_rsplit", rsplit},
          {"needs_ownership", is_cn || mcap < 20'000'000},
          {"full_scan", false},
          {"compliance_risk", core::_detect_compliance_risk(base, news, research)}};
}

std::mutex& log_mu() {
  static auto* mu = new std::mutex();
  return *mu;
}
ScanLogFn& default_log() {
  static auto* fn = new ScanLogFn(&core::_post_scan_log);
  return *fn;
}

}  // namespace

std::string type_name(const std::exception& e) {
  int status = 0;
  char* d = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && d ? d : typeid(e).name();
  std::free(d);
  if (auto colon = name.rfind("::"); colon != std::string::npos) name = name.substr(colon + 2);
  return name;
}

// ---------------------------------------------------------------------------------------------

void set_default_scan_log(ScanLogFn fn) {
  std::lock_guard g(log_mu());
  default_log() = std::move(fn);
}

Json scan_profile(const std::string& mode) {
  try {
    Json cfg = core::load_config();
    const std::string key = "trader_profile_" + mode;
    if (cfg.contains(key) && cfg[key].is_object() && !cfg[key].empty()) return cfg[key];
    if (cfg.contains("trader_profile") && cfg["trader_profile"].is_object()) return cfg["trader_profile"];
  } catch (const std::exception&) {
  }
  return Json::object();
}

std::string scan_profile_block(const Json& p, const std::string& mode) {
  if (!p.is_object() || !(has_value(p, "capital") || has_value(p, "risk") || has_value(p, "style"))) return "";
  std::string b = "\n\n## PROFIL TRADER — OBLIGATOIRE (adapter sizing, verdict et signaux)\n";
  b += "Capital: " + (has_value(p, "capital") ? "$" + vtext(p, "capital") : std::string(ND));
  b += " | Risque/trade: " + (has_value(p, "risk") ? vtext(p, "risk") + "%" : std::string(ND));
  b += " | R/R minimum: " + vtext(p, "rr") + "\n";
  b += "Style: " + vtext(p, "style") + " | ";
  if (mode == "intraday") {
    const std::string max_price = vtext(p, "max_price", "any");
    b += "Float préféré: " + vtext(p, "float", "any") +
         " | Prix max/action: " + (max_price == "any" ? std::string("Tous les prix") : "< $" + max_price);
  } else if (mode == "crypto") {
    b += "Exchange préféré: " + vtext(p, "exchange", "any") + " | Timeframe: " + vtext(p, "timeframe") +
         " | Asset type: " + vtext(p, "asset", "any");
  } else if (mode == "forex") {
    b += "Paires préférées: " + vtext(p, "pairs", "any") + " | Lot size: " + vtext(p, "lot") +
         " | Timeframe swing: " + vtext(p, "timeframe");
  }
  b += "\n";
  if (has_value(p, "notes")) b += "Notes/restrictions: " + vtext(p, "notes") + "\n";
  b += "\n";
  const std::string head =
      "⚠️ RÈGLE MISMATCH PROFIL : si le setup ne correspond pas au profil, ajoute dans `signals` le signal ⚠️ "
      "\"MISMATCH PROFIL — [raison courte]\" et adapte le sizing";
  if (mode == "intraday")
    b += head + " : float plus gros que le float préféré, R/R inférieur au minimum, prix au-dessus du prix max ou "
                "style incompatible → réduis la taille ou refuse le trade. N'ignore jamais le profil.";
  else if (mode == "crypto")
    b += head + " : type d'asset incompatible, R/R inférieur au minimum ou style incompatible → réduis la taille ou "
                "refuse le trade.";
  else if (mode == "forex")
    b += head + " : paire hors des paires préférées, R/R inférieur au minimum ou timeframe incompatible → lot plus "
                "petit ou refus du trade.";
  return b;
}

std::string scan_instruction_suffix(const std::string& mode, const std::string& profile_block, const std::string& lang) {
  std::string s;
  if (mode == "intraday") {
    s = "\n\n---\n## INSTRUCTION SPÉCIALE — MODE APPLICATION\n"
        "Tu es intégré dans une application desktop de trading et tu as accès à la web search : utilise-la selon le "
        "protocole du SKILL (Recherches 1 à 6). Les données ci-dessous ont été collectées au préalable : complète-les "
        "par la web search.\n\n"
        "⚠️ RÈGLE SQUEEZE SCORE OBLIGATOIRE : `squeeze_score` est un entier de 0 à 10. Ne mets jamais 0 par défaut "
        "quand des données sont partiellement N/D : cherche d'abord le float et le short interest. 1 point par "
        "critère rempli : float < 1M, reverse split < 3 mois, short interest > 5%, catalyseur < 24h, RelVol > 20x, "
        "nano ou small cap, ownership institutionnel < 5%, dilution propre, pas d'earnings dans les 2 jours, macro "
        "favorable ; 0.5 point pour un critère qui reste N/D.\n\n"
        "⚠️ RÈGLE LARGE/MID CAP OBLIGATOIRE : ne mets jamais \"notrade\" uniquement parce que c'est une large ou mid "
        "cap. Avec un ATR/prix > 3% ou un catalyseur actif : au minimum \"caution\" avec le flag \"⚡ HIGH VOL\" dans "
        "les signals. \"notrade\" uniquement pour dilution active, pump and dump, manipulation ou reverse splits "
        "répétés.\n\n" +
        output_rule(mode) + profile_block;
  } else if (mode == "crypto" || mode == "forex") {
    const bool crypto = mode == "crypto";
    s = std::string("\n\n---\n## INSTRUCTION SPÉCIALE — MODE APPLICATION ") + (crypto ? "CRYPTO" : "FOREX") +
        "\nTu es intégré dans une application desktop de trading " + (crypto ? "crypto" : "forex") +
        " et tu as accès à la web search.\n\n" + output_rule(mode) + profile_block;
  } else {
    return "";
  }
  if (lang == "en")
    s += "\n\n⚠️ LANGUAGE OVERRIDE: Respond ENTIRELY in English. All JSON text fields must be in English.";
  return s;
}

std::string scan_user_message(const std::string& ticker, const std::string& mode, const Json& research,
                              const platform::Clock& clock) {
  if (mode == "crypto")
    return "Scan crypto : " + ticker +
           "\n\nUtilise la web search pour analyser ce token crypto :\n"
           "- Prix actuel, variation 24h, market cap, volume 24h\n"
           "- Dernière news significative (catalyseur, listing, partenariat, hack, etc.)\n"
           "- Sentiment on-chain / social (Fear & Greed, mentions Twitter/Reddit)\n"
           "- Tendance BTC dominance et contexte macro crypto\n"
           "- Signaux techniques : support/résistance clés, tendance court terme\n\n"
           "Exécute le protocole complet du SKILL. Retourne le JSON uniquement.";
  if (mode == "forex")
    return "Scan forex : " + ticker +
           "\n\nUtilise la web search pour analyser cette paire forex :\n"
           "- Taux actuel, variation session, range hebdomadaire\n"
           "- Contexte macro des 2 devises (banques centrales, taux directeurs, données économiques récentes)\n"
           "- Catalyseurs actifs : décisions Fed/BoC/BCE/BoE etc., CPI, NFP, PIB, discours gouverneurs\n"
           "- Tendance technique : Daily et H4, niveaux support/résistance clés\n"
           "- Sentiment COT (Commitment of Traders) si disponible\n\n"
           "Exécute le protocole complet du SKILL. Retourne le JSON uniquement.";
  if (mode != "intraday")
    return "Scan " + mode + " : " + ticker + "\nRetourne un JSON d'analyse. Retourne le JSON uniquement.";

  const Json empty = Json::object();
  const Json& base = research.contains("base") && research["base"].is_object() ? research["base"] : empty;
  const Json& news = research.contains("news") && research["news"].is_object() ? research["news"] : empty;
  const Json& macro = research.contains("macro") && research["macro"].is_object() ? research["macro"] : empty;
  const platform::ZonedTime et = clock.eastern();
  const bool flag = research.contains("pre_market") && research["pre_market"].is_boolean() && research["pre_market"].get<bool>();
  const bool pre = flag || et.minutes_of_day() < 9 * 60 + 30;
  const bool live = has_value(base, "_live_source");
  const std::string source = vtext(base, "_live_source", "");

  std::string m = "Scan intraday : " + ticker + "\n\n";
  m += "HEURE DU SCAN : " + english_date(et, "%B %d %Y %H:%M") + " ET\n";
  m += "DATE EXACTE : " + english_date(et, "%B %d %Y") + "\n";
  m += pre ? "⚠️ PRÉ-MARKET ACTIF — Recherche 1-bis OBLIGATOIRE (benzinga, globenewswire, SEC RW)\n" : "\n";
  m += "\nDONNÉES PRÉ-COLLECTÉES :\n";
  std::string price = has_value(base, "price_live") ? vtext(base, "price_live") : vtext(base, "price");
  std::string price_src;
  if (live) {
    price_src = "(LIVE " + source;
    if (has_value(base, "bid"))
      price_src += " — bid:" + vtext(base, "bid") + " ask:" + vtext(base, "ask") + " spread:" + vtext(base, "spread_str");
    price_src += ")";
  } else {
    price_src = std::string("(") + MARKET_DATA_NAME + " statique)";
  }
  m += "Prix: " + price + " " + price_src + " | MCap: " + vtext(base, "mcap") + " | Float: " + vtext(base, "float") + "\n";
  const std::string volume = has_value(base, "volume_live") ? vtext(base, "volume_live") : vtext(base, "volume");
  const std::string vol_src = live && has_value(base, "volume_live") ? "(" + source + ")" : std::string("(") + MARKET_DATA_NAME + ")";
  m += "Volume: " + volume + " " + vol_src + " | Short%: " + vtext(base, "short_interest") +
       " | Inst: " + vtext(base, "inst_own") + " | Insider: " + vtext(base, "insider_own") + "\n";
  m += "Spread: " + vtext(base, "spread_str", "N/D (TWS non connecté — spread non dispo sans L1)") +
       " | Earnings: " + vtext(base, "earnings") + " | 52w: " + vtext(base, "52w") + "\n";
  m += "Secteur: " + vtext(base, "sector") + " | Marché: " + vtext(base, "exchange") + " | Origine: " + vtext(base, "country") + "\n";
  m += "News: \"" + vtext(news, "title") + "\" (" + vtext(news, "src") + ")\n";
  m += "EDGAR: " + vtext(research, "edgar") + "\n";
  m += "SPY: " + vtext(macro, "spy_change") + "% | VIX: " + vtext(macro, "vix") + " | " + vtext(macro, "context") + "\n";
  m += std::string("Pre-mkt: ") + (pre ? "Oui" : "Non") + "\n\n";
  m += "Exécute le protocole complet (Recherches 1-6 + Sections 1-12). Retourne le JSON uniquement.";
  return m;
}

double _scan_cost(const core::TokenStats& s) {
  if (std::isfinite(s.cost_usd) && s.cost_usd > 0) return s.cost_usd;
  return (static_cast<double>(s.input) * 3 + static_cast<double>(s.output) * 15 + static_cast<double>(s.cache_read) * 0.3 +
          static_cast<double>(s.cache_write) * 3.75) /
             1'000'000.0 +
         static_cast<double>(s.web_searches) * 0.01;
}

bool apply_momentum_signal(Json& verdict, const Json& base, const std::string& ticker) {
  const std::string cls = platform::str_or(verdict, "verdict_class", "");
  if (cls != "notrade" && cls != "fade") return false;
  long long squeeze = 0;
  if (verdict.contains("squeeze_score")) {
    const Json& v = verdict["squeeze_score"];
    if (v.is_number()) {
      double d = v.get<double>();
      if (std::isfinite(d)) squeeze = static_cast<long long>(d);
    } else if (v.is_string()) {
      static const std::regex whole(R"(\s*[+-]?\d+\s*)");
      if (std::regex_match(v.get<std::string>(), whole)) squeeze = std::stoll(v.get<std::string>());
    }
  }
  double relvol = 0;
  bool matched = false;
  if (verdict.contains("signals") && verdict["signals"].is_array()) {
    static const std::regex rv(R"(relvol[^0-9]*([0-9]+(?:\.[0-9]+)?))");
    for (const Json& sig : verdict["signals"]) {
      if (!sig.is_object()) continue;
      const std::string text = platform::to_lower_ascii(platform::str_or(sig, "label", "") + " " + platform::str_or(sig, "detail", ""));
      std::smatch m;
      if (std::regex_search(text, m, rv)) {
        relvol = std::stod(m[1].str());
        matched = true;
      }
    }
  }
  if (!matched) {
    std::optional<double> vol;
    if (base.contains("volume_live")) vol = loose_price(base["volume_live"]);
    if ((!vol || *vol <= 0) && base.contains("volume")) vol = loose_price(base["volume"]);
    std::optional<double> avg;
    if (base.contains("avg_volume")) avg = loose_price(base["avg_volume"]);
    if ((!avg || *avg <= 0) && base.contains("averageVolume")) avg = loose_price(base["averageVolume"]);
    if (vol && avg && *vol > 0 && *avg > 0) relvol = *vol / *avg;
  }
  if (squeeze < 7 && relvol < 20) return false;
  std::string reason;
  if (squeeze >= 7) reason = "Squeeze score " + std::to_string(squeeze) + "/10";
  if (relvol >= 20) reason += (reason.empty() ? "" : " · ") + ("RelVol ~" + platform::format_fixed(relvol, 0) + "x");
  Json signal = {{"icon", "⚡"},
                 {"label", "MOMENTUM DÉTECTÉ — malgré verdict"},
                 {"detail", reason + " — surveiller le price action, entrée possible si confirmation (breakout + volume)"}};
  Json signals = Json::array({signal});
  if (verdict.contains("signals") && verdict["signals"].is_array())
    for (const Json& s : verdict["signals"]) signals.push_back(s);
  verdict["signals"] = std::move(signals);
  print_line("⚡ MOMENTUM injecté : " + ticker + " verdict=" + cls + " sq=" + std::to_string(squeeze) +
             " relvol=" + platform::format_fixed(relvol, 1) + "x");
  return true;
}

std::string run_full_scan(const std::string& ticker_in, const std::string& mode, const std::string& lang,
                          const ManualScanOptions& options) {
  const std::string ticker = platform::to_upper_ascii(platform::trim(ticker_in));
  print_line("🟡 run_full_scan démarré : " + ticker + " [" + mode + "] lang=" + lang);
  // Refusals that reach no peer: the ticker goes into addresses, the mode into the cache.
  if (auto bad = scan_ticker_error(ticker)) return platform::dump_compact(error_record(*bad));
  if (!known_mode(mode))
    return platform::dump_compact(error_record("❌ Mode de scan inconnu : " + platform::utf8_cut(mode, 40) +
                                               " (intraday, crypto, forex ou alpha-board)"));
  const ResearchSources src = options.sources.resolved();
  const platform::Clock& clock = src.clk();

  // 1. The profile block.
  const std::string profile_block = scan_profile_block(scan_profile(mode), mode);

  // 2. The intraday ticker check.
  if (mode == "intraday" && !src.company_info_url.empty()) {
    core::CompanyQuote q = core::CompanyInfoClient(src.company_info_url, src.company_timeout).fetch_quote(ticker);
    if (q.ok && q.currency && *q.currency != "USD")
      return platform::dump_compact(error_record("❌ " + ticker + " semble être un ticker non-US (devise: " + *q.currency +
                                                 ") — vérifie le symbole exact sur NASDAQ/NYSE"));
    if ((q.ok && !q.regular_market_price && !q.current_price && !q.previous_close) || (!q.ok && q.not_found))
      return platform::dump_compact(
          error_record("❌ Ticker '" + ticker + "' introuvable — vérifie l'orthographe (ex: COCP et non COPC)"));
  }

  // 3. The mode's skill.
  static const std::map<std::string, std::string> kSkillNames = {
      {"intraday", "intraday-scanner-smallcaps"}, {"crypto", "crypto-scanner"}, {"forex", "forex-swing-scanner"}};
  std::string skill = core::_skill_cache().get(mode);
  if (skill.empty()) {
    auto it = kSkillNames.find(mode);
    const std::string name = it == kSkillNames.end() ? "alpha-board" : it->second;
    try {
      skill = core::_load_skill_file(name);
      core::_skill_cache().set(mode, skill);
    } catch (const std::exception& e) {
      print_line("❌ SKILL [" + mode + "] introuvable : " + e.what());
      return platform::dump_compact(error_record("❌ Serveur temporairement indisponible — réessaie dans quelques secondes."));
    }
  }

  // 4. The research record.
  Json research;
  try {
    research = options.research ? options.research(ticker) : run_research(ticker, src);
    if (!research.is_object()) throw std::runtime_error("record illisible");
    if (!research.contains("base") || !research["base"].is_object()) research["base"] = Json::object();
    print_line("✅ Research OK");
  } catch (const std::exception& e) {
    print_line(std::string("⚠️ Research erreur : ") + e.what());
    research = fallback_research(ticker);
  }

  // 5. The live quote.
  brokers::BrokerAdapter& ib = options.ibkr ? *options.ibkr : static_cast<brokers::BrokerAdapter&>(brokers::_ibkr());
  std::optional<LiveQuote> quote = ibkr_quote(ib, ticker);
  if (!quote) quote = chart_quote(src, ticker);
  if (quote) apply_live_quote(research["base"], *quote, ticker);

  // 6. The intraday reference files, for this call only.
  std::string call_skill = skill;
  if (mode == "intraday") {
    try {
      std::vector<std::string> refs = core::_infer_intraday_refs(intraday_context(research));
      if (!refs.empty()) {
        call_skill = core::_load_skill_file("intraday-scanner-smallcaps", refs);
        std::string names;
        for (const auto& r : refs) names += (names.empty() ? "" : ", ") + r;
        print_line("📚 Skill intraday + refs [" + names + "] : ~" +
                   std::to_string(static_cast<long long>(static_cast<double>(call_skill.size()) / 3.5)) + " tokens");
      }
    } catch (const std::exception& e) {
      print_line(std::string("⚠️ Refs skill erreur : ") + e.what());
      call_skill = skill;
    }
  }

  // 7. The instruction and the message.
  const std::string suffix = scan_instruction_suffix(mode, profile_block, lang);
  const std::string message = scan_user_message(ticker, mode, research, clock);

  // 8-12. The paid part: once the call answered, its cost is counted whatever fails after it.
  std::optional<double> cost;
  bool cost_counted = false;
  try {
    print_line("🤖 Appel Claude API [" + mode + "]...");
    auto [raw, stats] = core::_call_claude(call_skill, message, suffix);
    cost = _scan_cost(stats);
    print_line("🔍 RAW (500 chars): " + platform::utf8_cut(raw, 500));
    Json verdict = core::_extract_json(raw);
    if (!verdict.is_object()) throw std::runtime_error("la réponse du modèle n'est pas un objet JSON");
    verdict["token_stats"] = {{"input", stats.input},
                              {"output", stats.output},
                              {"cache_read", stats.cache_read},
                              {"cache_write", stats.cache_write},
                              {"web_searches", stats.web_searches},
                              {"cost_usd", platform::round_to(*cost, 5)}};
    apply_momentum_signal(verdict, research["base"], ticker);

    core::_cache_set(mode, ticker, verdict);
    core::_save_to_history(ticker, verdict, mode);
    try {
      ScanLogFn log = options.post_scan_log;
      if (!log) {
        std::lock_guard g(log_mu());
        log = default_log();
      }
      if (log) log(ticker, mode, verdict);
    } catch (const std::exception& e) {
      print_line(std::string("[scan_log] ⚠️ silencieux : ") + e.what());
    }
    core::_accumulate_cost("cost_scan", *cost);
    cost_counted = true;
    print_line("✅ JSON parsé OK | tokens in:" + std::to_string(stats.input) + " out:" + std::to_string(stats.output) +
               " cr:" + std::to_string(stats.cache_read) + " cw:" + std::to_string(stats.cache_write) +
               " ws:" + std::to_string(stats.web_searches) + " ~$" + platform::format_fixed(*cost, 5));
    return platform::dump_compact(verdict);
  } catch (const std::exception& e) {
    if (cost && !cost_counted) core::_accumulate_cost("cost_scan", *cost);
    print_line("❌ ERREUR : " + type_name(e) + " : " + e.what());
    return platform::dump_compact(error_record(std::string("Erreur : ") + e.what()));
  }
}

}  // namespace zetrona::app
