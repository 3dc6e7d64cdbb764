#include "selection/jorvane_reentry.hpp"

#include "platform/numbers.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace zetrona::selection {

using platform::format_fixed;
using platform::format_number;
using platform::format_signed;

// ---------------------------------------------------------------------------------------------
// Candles

double Candle::body() const { return std::fabs(close - open); }
double Candle::upper_wick() const { return high - std::max(open, close); }
double Candle::lower_wick() const { return std::min(open, close) - low; }

double Candle::manip_score() const {
  double b = body();
  if (b == 0) return 0.5;
  double s = 0;
  double up = upper_wick(), down = lower_wick();
  if (up > 2 * b && down > 2 * b)
    s += 0.5;
  else if (up > 3 * b || down > 3 * b)
    s += 0.35;
  double range = high - low;
  if (range > 0 && b < 0.2 * range) s += 0.25;
  return std::min(s, 1.0);
}

void CandleBuffer::push_tick(double price, long long volume, double ts) {
  double minute = ts - std::fmod(ts, 60.0);
  if (!_started) {
    _started = true;
    _minute = minute;
    _open = 0;
    _high = 0;
    _low = std::numeric_limits<double>::infinity();
    _has_close = false;
    _volume = 0;
  }
  if (minute != _minute) {
    if (_open > 0) {
      Candle c;
      c.open = _open;
      c.high = _high;
      c.low = std::isfinite(_low) ? _low : _open;
      c.close = _has_close ? _close : _open;
      c.volume = _volume;
      c.ts = _minute;
      _closed.push_back(c);
      if (_closed.size() > ReentryManager::CANDLE_BUFFER_SIZE) _closed.erase(_closed.begin());
    }
    _minute = minute;
    _open = _high = _low = _close = price;
    _has_close = true;
    _volume = volume;
    return;
  }
  if (_open == 0) _open = price;
  _high = std::max(_high, price);
  _low = std::min(_low, price);
  _close = price;
  _has_close = true;
  _volume += volume;
}

std::vector<Candle> CandleBuffer::last(size_t n) const {
  if (_closed.size() <= n) return _closed;
  return std::vector<Candle>(_closed.end() - static_cast<std::ptrdiff_t>(n), _closed.end());
}

std::optional<long long> CandleBuffer::last_close_age_minutes(double now) const {
  if (_closed.empty()) return std::nullopt;
  long long minutes = static_cast<long long>(std::floor((now - _closed.back().ts) / 60.0));
  return std::max<long long>(0, minutes - 1);
}

double CandleBuffer::mean_manip_score(size_t n) const {
  auto cs = last(n);
  if (cs.empty()) return 0.0;
  double sum = 0;
  for (const auto& c : cs) sum += c.manip_score();
  return sum / static_cast<double>(cs.size());
}

bool CandleBuffer::manipulation_pattern() const {
  auto cs = last(4);
  if (cs.size() < 2) return false;
  const Candle& a = cs[cs.size() - 2];
  const Candle& b = cs.back();
  if (!a.bearish() && b.bearish() && a.body() > 0 && b.body() > 0 && b.body() > 2.5 * a.body()) return true;
  if (b.manip_score() >= 0.6) return true;
  return a.upper_wick() > 2 * a.body() && b.upper_wick() > 2 * b.body();
}

// ---------------------------------------------------------------------------------------------
// Results

Json ReentryResult::to_json() const {
  return Json{{"allow", allow},
              {"wait_minutes", wait_minutes},
              {"reason", reason},
              {"pattern", pattern},
              {"token_stats", token_stats ? token_stats->to_json() : Json(nullptr)}};
}

namespace {

ReentryResult refuse(std::string pattern, std::string reason, int wait = 0) {
  ReentryResult r;
  r.pattern = std::move(pattern);
  r.reason = std::move(reason);
  r.wait_minutes = wait;
  return r;
}

// The first {...} block without nested braces.
std::optional<Json> first_flat_object(const std::string& text) {
  size_t start = std::string::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{') {
      start = i;
    } else if (text[i] == '}' && start != std::string::npos) {
      auto parsed = platform::parse_json(std::string_view(text).substr(start, i - start + 1));
      if (parsed && parsed->is_object()) return parsed;
      start = std::string::npos;
    }
  }
  return std::nullopt;
}

Json parse_answer(const std::string& text) {
  try {
    Json j = core::_extract_json(text);
    if (j.is_object() && !platform::str_or(j, "reentry", "").empty()) return j;
  } catch (const std::exception&) {
  }
  if (auto j = first_flat_object(text)) return *j;
  return Json{{"reentry", "NO"},
              {"reason", "parse error"},
              {"pattern", "ERROR"},
              {"manipulation_detected", false},
              {"wait_minutes", 0}};
}

std::string text_of(const Json& obj, const char* key, const std::string& fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  if (it->is_string()) return platform::make_valid_utf8(it->get<std::string>());
  return platform::dump_compact(*it);
}

Json candle_json(const Candle& c) {
  double b = c.body();
  auto ratio = [&](double wick) { return b == 0 ? 99.0 : platform::round_to(wick / b, 1); };
  return Json{{"o", platform::round_to(c.open, 2)},
              {"h", platform::round_to(c.high, 2)},
              {"l", platform::round_to(c.low, 2)},
              {"c", platform::round_to(c.close, 2)},
              {"v", c.volume},
              {"manip_score", platform::round_to(c.manip_score(), 2)},
              {"wick_top_ratio", ratio(c.upper_wick())},
              {"wick_bottom_ratio", ratio(c.lower_wick())}};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Manager

ReentryManager::ReentryManager(CallClaudeFn call_claude, EventLogFn log_event, platform::Clock& clock)
    : _call_claude(std::move(call_claude)), _log_event(std::move(log_event)), _clock(&clock) {}

void ReentryManager::log(const std::string& event, const std::string& detail, const std::string& level) {
  if (!_log_event) return;
  try {
    _log_event(event, detail, level);
  } catch (const std::exception& e) {
    platform::eprint_line(std::string("[reentry] log: ") + e.what());
  } catch (...) {
  }
}

bool ReentryManager::has_exits(const std::string& ticker) const {
  std::lock_guard g(_mu);
  auto it = _exits.find(ticker);
  return it != _exits.end() && !it->second.empty();
}

bool ReentryManager::is_session_blocked(const std::string& ticker) const {
  std::lock_guard g(_mu);
  return _blocked.count(ticker) > 0;
}

void ReentryManager::clear_day() {
  std::lock_guard g(_mu);
  _exits.clear();
  _candles.clear();
  _last_volume.clear();
  _cooldown_until.clear();
  _blocked.clear();
}

void ReentryManager::record_exit(const std::string& ticker, const std::string& exit_type, double exit_price,
                                 double exit_pnl, const std::string& exit_reason, int runner_score) {
  int cooldown = exit_type == "profit" ? COOLDOWN_PROFIT_S : runner_score >= 70 ? COOLDOWN_LOSS_S / 2 : COOLDOWN_LOSS_S;
  bool newly_blocked = false;
  {
    std::lock_guard g(_mu);
    double now = _clock->epoch();
    auto& list = _exits[ticker];
    list.push_back(ExitRecord{ticker, exit_type, exit_price, exit_pnl, exit_reason, now, runner_score});
    _cooldown_until[ticker] = now + cooldown;
    long losses = std::count_if(list.begin(), list.end(), [](const ExitRecord& e) { return e.exit_pnl < 0; });
    if (losses >= MAX_LOSSES_TICKER && !_blocked.count(ticker)) {
      _blocked.insert(ticker);
      newly_blocked = true;
    }
  }
  log("REENTRY_EXIT_RECORDED", ticker + " exit=" + exit_type + " pnl=" + format_signed(exit_pnl, 2) +
                                   "$ cooldown=" + std::to_string(cooldown) + "s");
  if (newly_blocked) log("REENTRY_SESSION_BLOCKED", ticker + " — 2 pertes confirmées → bloqué pour la session");
}

void ReentryManager::push_tick(const std::string& ticker, double price, long long volume) {
  std::lock_guard g(_mu);
  long long delta = 0;
  auto it = _last_volume.find(ticker);
  if (it != _last_volume.end() && volume >= it->second) delta = volume - it->second;
  _last_volume[ticker] = volume;  // first quote or a lower total (reset, reconnect): new baseline
  _candles[ticker].push_tick(price, delta, _clock->epoch());
}

ReentryResult ReentryManager::evaluate(const std::string& ticker, double current_price, double relvol, const Json&) {
  return gate(ticker, current_price, relvol);
}

ReentryResult ReentryManager::gate(const std::string& ticker, double current_price, double relvol) {
  Snapshot snap;
  bool blocked;
  double cooldown_end = 0;
  {
    std::lock_guard g(_mu);
    blocked = _blocked.count(ticker) > 0;
    if (auto it = _exits.find(ticker); it != _exits.end()) snap.exits = it->second;
    if (auto it = _candles.find(ticker); it != _candles.end()) snap.candles = it->second;
    if (auto it = _cooldown_until.find(ticker); it != _cooldown_until.end()) cooldown_end = it->second;
  }
  double now = _clock->epoch();
  if (blocked) return refuse("BLOCKED", "Bloqué pour la session (manip confirmée ou 2 pertes)");
  if (_clock->eastern().hour >= STOP_HOUR_ET) return refuse("BLOCKED", "Après 15h00 ET — pas de re-entry");
  if (snap.exits.size() >= static_cast<size_t>(MAX_ENTRIES_TICKER))
    return refuse("OVER_TRADING", std::to_string(snap.exits.size()) + " trades aujourd'hui sur " + ticker + " — assez");
  if (now < cooldown_end) {
    long long remaining = static_cast<long long>(cooldown_end - now);
    int wait = static_cast<int>(std::max<long long>(1, remaining / 60));
    return refuse("COOLDOWN", "Cooldown — encore " + std::to_string(remaining) + "s", wait);
  }
  if (relvol > 0 && relvol < RELVOL_DEAD)
    return refuse("BLOCKED", "RelVol " + format_fixed(relvol, 1) + "x — move terminé");
  bool lost = std::any_of(snap.exits.begin(), snap.exits.end(), [](const ExitRecord& e) { return e.exit_pnl < 0; });
  if (!lost) {
    ReentryResult r;
    r.allow = true;
    r.pattern = "LEG2_TRIGGER";
    r.reason = "Hard rules OK — momentum confirmé par le trigger, jambe 2 possible";
    return r;
  }
  return ask_model(ticker, current_price, snap);
}

ReentryResult ReentryManager::ask_model(const std::string& ticker, double price, const Snapshot& snap) {
  std::pair<std::string, core::TokenStats> answer;
  try {
    std::string message = user_message(ticker, price, snap);
    if (!_call_claude) throw std::runtime_error("appel Claude indisponible");
    core::ClaudeCallOptions opts;
    opts.max_tokens = 300;
    opts.max_web_searches = 0;
    opts.model_override = core::MICRO_MODEL;
    answer = _call_claude(instruction_text(), message, opts);
  } catch (const std::exception& e) {
    return refuse("ERROR", std::string("Évaluation Claude échouée: ") + e.what());
  }

  Json j = parse_answer(answer.first);
  std::string decision = text_of(j, "reentry", "NO");
  std::string pattern = text_of(j, "pattern", "UNKNOWN");
  std::string reason = text_of(j, "reason", "");
  bool manip = platform::bool_or(j, "manipulation_detected", false);
  auto w = platform::get_number(j, "wait_minutes");
  int wait = w && std::fabs(*w) < 1e6 ? static_cast<int>(*w) : 0;
  const core::TokenStats& ts = answer.second;
  log("REENTRY_CLAUDE", ticker + " → " + decision + " pattern=" + pattern + " manip=" + (manip ? "true" : "false") +
                            " tokens=" + std::to_string(ts.input + ts.output));

  bool manip_block = decision == "NO" && manip;
  {
    std::lock_guard g(_mu);
    double now = _clock->epoch();
    if (manip_block) {
      _blocked.insert(ticker);
    } else if (decision == "NO") {
      _cooldown_until[ticker] = now + COOLDOWN_CLAUDE_NO_S;
    } else if (decision == "WAIT" && wait > 0) {
      _cooldown_until[ticker] = now + wait * 60.0;
    }
  }
  if (manip_block) log("REENTRY_MANIP_BLOCKED", ticker + " manip détectée — bloqué pour la session");

  ReentryResult r;
  r.allow = decision == "YES";
  r.wait_minutes = decision == "WAIT" ? wait : 0;
  r.reason = reason;
  r.pattern = pattern;
  r.token_stats = ts;
  return r;
}

std::string ReentryManager::user_message(const std::string& ticker, double price, const Snapshot& snap) const {
  double now = _clock->epoch();
  std::vector<std::string> lines;
  lines.push_back("[REENTRY_CHECK] " + ticker + " — " + _clock->eastern().format("%H:%M") + " ET");
  lines.push_back("");
  lines.push_back("=== HISTORIQUE TODAY ===");
  long losses = 0;
  for (size_t i = 0; i < snap.exits.size(); ++i) {
    const ExitRecord& e = snap.exits[i];
    if (e.exit_pnl < 0) ++losses;
    long long ago = static_cast<long long>(std::floor((now - e.exit_ts) / 60.0));
    lines.push_back("Exit #" + std::to_string(i + 1) + ": " + e.exit_type + " @$" + format_fixed(e.exit_price, 2) +
                    " pnl=" + format_signed(e.exit_pnl, 2) + "$ il y a " + std::to_string(ago) + " min — " +
                    e.exit_reason);
  }
  if (snap.exits.empty()) lines.push_back("Aucun exit enregistré");
  lines.push_back("Entrées today : " + std::to_string(snap.exits.size()));
  lines.push_back("Pertes today  : " + std::to_string(losses));
  lines.push_back("");
  lines.push_back("=== PRIX ACTUEL ===");
  lines.push_back("Prix maintenant : $" + format_fixed(price, 2));
  if (!snap.exits.empty()) {
    double last = snap.exits.back().exit_price;
    // A zero (or unreadable) exit price leaves the change undefined: refuse rather than divide.
    if (!(last != 0) || !std::isfinite(last))
      throw std::runtime_error("prix du dernier exit nul — variation indéfinie");
    double change = (price - last) / last * 100.0;
    if (!std::isfinite(change)) throw std::runtime_error("variation vs dernier exit indéfinie");
    lines.push_back("vs dernier exit : $" + format_fixed(last, 2) + " (" + format_signed(change, 1) + "%)");
  }
  lines.push_back("");
  lines.push_back("=== BOUGIES 1-MIN ===");
  size_t n = snap.candles ? snap.candles->closed().size() : 0;
  if (n == 0) {
    lines.push_back("Couverture : AUCUNE bougie disponible (aucun feed depuis l'exit)");
  } else {
    auto age = snap.candles->last_close_age_minutes(now);
    lines.push_back("Couverture : " + std::to_string(n) + " bougie(s) au total, dernière close il y a " +
                    (age ? std::to_string(*age) : std::string("?")) +
                    " min — couverture possiblement PARTIELLE (trous entre les feeds)");
  }
  Json list = Json::array();
  if (snap.candles)
    for (const Candle& c : snap.candles->last(5)) list.push_back(candle_json(c));
  lines.push_back(platform::dump_compact(list));
  bool pattern = snap.candles && snap.candles->manipulation_pattern();
  double mean = snap.candles ? snap.candles->mean_manip_score(3) : 0.0;
  lines.push_back(std::string("Pattern manipulation détecté (local) : ") + (pattern ? "true" : "false"));
  lines.push_back("Score manip moyen (3 dernières) : " + format_fixed(mean, 2));
  lines.push_back("");
  lines.push_back("=== TAPE ===");
  lines.push_back("NON DISPONIBLE (phase scan, pas de souscription active).");
  lines.push_back("Ne fais AUCUNE hypothèse sur le tape — le véto tape s'exercera");
  lines.push_back("de toute façon au gate d'entrée (tape_confirm) si tu dis YES.");
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\n";
    out += lines[i];
  }
  return out;
}

const std::string& ReentryManager::instruction_text() {
  static const std::string* text = new std::string(
      "Tu es le juge de véto de la jambe 2 pour un ticker déjà tradé aujourd'hui, avec au moins une perte.\n"
      "Un trigger de momentum (volume + prix) vient de se déclencher sur ce ticker. Ta seule question :\n"
      "reprise réelle (shakeout puis jambe 2) ou piège (fausse reprise qui attrape les ré-entrants) ?\n"
      "Tu reçois l'historique des sorties du jour et les bougies 1-min disponibles avec leur couverture. Pas de tape.\n"
      "\n"
      "Règles, dans l'ordre :\n"
      "1. Signes de manipulation → reentry \"NO\", manipulation_detected true : mèches hautes répétées de plus de "
      "2× le corps sur les bougies récentes ; petites bougies vertes suivies d'une longue rouge au corps de plus de "
      "2.5× le leur ; hausse sans conviction, corps minuscules face au range, score manip moyen au-dessus de 0.5.\n"
      "2. Shakeout qui se transforme en jambe 2 → \"YES\", pattern \"LEG2_SHAKEOUT\" : prix revenu au-dessus du plus "
      "bas du pullback et qui tient, bougies de reprise à corps plein. Un prix au-dessus du dernier exit est normal "
      "en momentum : ne le retiens pas contre la ré-entrée.\n"
      "3. Structure cassée → \"NO\", pattern \"TRAP\" : plus hauts décroissants depuis l'exit, plus bas du pullback "
      "qui ne tient pas, perte précédente qui ressemble à de la distribution.\n"
      "4. Sur-trading (ré-entrées répétées sans avantage visible) → \"NO\", pattern \"OVER_TRADING\".\n"
      "5. Trop peu de données (moins de 3 bougies récentes) → \"WAIT\" de 5 à 15 minutes, pattern \"THIN_DATA\".\n"
      "N'invente jamais ce que les bougies ne montrent pas.\n"
      "\n"
      "Réponds UNIQUEMENT par un objet JSON, rien d'autre :\n"
      "{\"reentry\": \"YES\" | \"NO\" | \"WAIT\", \"reason\": \"15 mots maximum\", "
      "\"pattern\": \"LEG2_SHAKEOUT\" | \"MANIP_WICK\" | \"TRAP\" | \"OVER_TRADING\" | \"THIN_DATA\" | \"UNCLEAR\", "
      "\"manipulation_detected\": true | false, \"wait_minutes\": <entier>}");
  return *text;
}

}  // namespace zetrona::selection
