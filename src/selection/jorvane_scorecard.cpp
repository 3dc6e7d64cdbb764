/*
 * Keeps one JSON card per ticker for the current day, so that a verdict already given is reused,
 * and decides whether a ticker may be re-entered or requalified. The cards and their day key are
 * shared state under one mutex: public methods that touch them lock, roll over to a new day if the
 * date changed, do their work, and send the collected events to the log callback only after
 * unlocking. The may_ checks judge a copy of the card and change nothing in it; the caller reports
 * the outcome through note_reentry or arm_requalify. Once a card is armed, the next record call
 * replaces its verdict instead of counting a repeat.
 */
#include "selection/jorvane_scorecard.hpp"

#include "core/cache.hpp"
#include "platform/atomic_file.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"

#include <cmath>

namespace zetrona::selection {

namespace fs = std::filesystem;
using platform::format_fixed;
using platform::format_number;
using platform::format_signed;

namespace {

constexpr size_t TEXT_MAX = 200;

// A card without a usable score is shown as 0.
std::string stars(const Json& card) { return format_number(platform::num_or(card, "score", 0.0)); }

// The card travels with the refusal so the caller can still inspect it; it is null when the ticker
// has no card.
ScoreCardDecision refuse(std::string reason, const Json& card) { return {false, std::move(reason), card}; }

}  // namespace

Json ScoreCardDecision::to_json() const { return Json{{"ok", ok}, {"reason", reason}, {"card", card}}; }

fs::path scorecard_path() { return core::data_file("jorvane_scorecard.json"); }

ScoreCard::ScoreCard(EventLogFn log_cb, bool persist, platform::Clock& clock, fs::path path)
    : _log_cb(std::move(log_cb)), _persist(persist), _clock(&clock), _path(std::move(path)) {
  if (_path.empty()) _path = scorecard_path();
  // The day has to be set before load, which keeps the file's cards only if their day matches it.
  _day = today();
  Evs evs;
  if (_persist) load(evs);
  emit(evs);
}

std::string ScoreCard::today() const {
  // The Eastern date is used when the time zone database is available, otherwise the machine's
  // local date. An exception on the way also falls back to the local date, so the hour at which a
  // day ends can depend on the host.
  try {
    auto now = _clock->now();
    return platform::tzdb_available() ? platform::eastern_parts(now).date_key() : platform::local_parts(now).date_key();
  } catch (const std::exception&) {
    return platform::local_parts(_clock->now()).date_key();
  }
}

void ScoreCard::load(Evs& evs) {
  platform::JsonFile f = platform::read_json_file(_path, true);
  // A missing file is the normal first start and raises no event, unlike one that cannot be read
  // or parsed.
  if (f.state == platform::JsonFileState::missing) return;
  if (f.state != platform::JsonFileState::ok) {
    std::string why = f.error;
    if (f.moved_to) why += " — mis de côté : " + f.moved_to->filename().string();
    evs.push_back({"SCORECARD_LOAD_FAIL", "⚠️ Registre non rechargé (" + why + ") — mémoire vive seulement", "WARN"});
    return;
  }
  const Json& doc = f.value;
  // Cards from another day are ignored without an event, so old verdicts never carry over; the
  // next successful save overwrites them.
  if (!doc.is_object() || platform::str_or(doc, "day", "") != _day) return;
  auto it = doc.find("cards");
  if (it == doc.end() || !it->is_object()) return;
  _cards = *it;
  evs.push_back({"SCORECARD_LOAD",
                 "📇 Registre " + _day + " rechargé — " + std::to_string(_cards.size()) +
                     " ticker(s) déjà scoré(s), aucun rappel Claude",
                 "INFO"});
}

// The caller must hold _mu. A failed write becomes a warning event rather than an exception, and
// the cards in memory stay in use.
void ScoreCard::persist_locked(Evs& evs) {
  if (!_persist) return;
  Json doc{{"day", _day}, {"cards", _cards}};
  std::string err;
  bool ok = false;
  try {
    // The current file content is discarded and replaced as a whole, so memory wins over whatever
    // is on disk.
    ok = platform::update_json_file(_path, Json::object(), [&](Json& cur) {
      cur = doc;
      return true;
    }, &err);
  } catch (const std::exception& e) {
    err = e.what();
  }
  if (!ok) evs.push_back({"SCORECARD_PERSIST_FAIL", "⚠️ Registre non sauvegardé (" + err + ")", "WARN"});
}

// The caller must hold _mu and call this before reading _cards, otherwise yesterday's cards could
// answer for today. Any difference in the date string empties the cards, and the empty set is
// saved at once so the file follows the new day.
void ScoreCard::roll_locked(Evs& evs) {
  std::string d = today();
  if (d == _day) return;
  _day = d;
  _cards = Json::object();
  persist_locked(evs);
  evs.push_back({"SCORECARD_ROLL", "🗓️ Nouvelle session " + _day + " — scorecard vide", "INFO"});
}

// Called without the lock, so a slow callback does not hold up other threads. Exceptions are
// swallowed per event, which lets the remaining events still go out.
void ScoreCard::emit(const Evs& evs) {
  if (!_log_cb) return;
  for (const auto& e : evs) {
    try {
      _log_cb(e.event, e.detail, e.level);
    } catch (...) {
    }
  }
}

// Even this read can empty the cards and write the file, because it rolls the day first.
std::string ScoreCard::day() {
  Evs evs;
  std::string d;
  {
    std::lock_guard g(_mu);
    roll_locked(evs);
    d = _day;
  }
  emit(evs);
  return d;
}

bool ScoreCard::has_been_scored(const std::string& ticker) {
  if (platform::trim(ticker).empty()) return false;
  return !get(ticker).is_null();
}

// Returns a copy, so edits to it do not reach the stored card; null means there is no card. Lookup
// is upper-cased because record stores its keys that way.
Json ScoreCard::get(const std::string& ticker) {
  Evs evs;
  Json card;
  {
    std::lock_guard g(_mu);
    roll_locked(evs);
    auto it = _cards.find(platform::to_upper_ascii(ticker));
    if (it != _cards.end()) card = *it;
  }
  emit(evs);
  return card;
}

std::set<std::string> ScoreCard::scored_tickers() {
  Evs evs;
  std::set<std::string> out;
  {
    std::lock_guard g(_mu);
    roll_locked(evs);
    for (auto it = _cards.begin(); it != _cards.end(); ++it) out.insert(it.key());
  }
  emit(evs);
  return out;
}

// The returned card is what counts, not the arguments: for a ticker already scored and not armed,
// the new verdict, score and prices are dropped and the first ones are returned.
Json ScoreCard::record(const std::string& ticker_in, const std::string& verdict, double score, double entry,
                       double stop, double target, const std::string& reason, const std::string& catalyst,
                       const std::string& source, const Json& extra) {
  std::string ticker = platform::to_upper_ascii(platform::trim(ticker_in));
  if (ticker.empty()) return Json::object();
  Evs evs;
  Json out;
  {
    std::lock_guard g(_mu);
    roll_locked(evs);
    double now = _clock->epoch();
    // Runs after the standard fields are set, so a key in extra with the same name overrides them.
    // Anything but an object is ignored.
    auto merge_extra = [&](Json& card) {
      if (!extra.is_object()) return;
      for (auto it = extra.begin(); it != extra.end(); ++it) card[it.key()] = it.value();
    };
    auto it = _cards.find(ticker);
    // This has to be tested before the plain repeat case, or an armed card would only be counted
    // as seen again and keep its old verdict.
    if (it != _cards.end() && platform::bool_or(*it, "requalif_armed", false)) {
      Json& card = *it;
      card["verdict"] = verdict;
      card["score"] = score;
      card["entry"] = entry;
      card["stop"] = stop;
      card["target"] = target;
      card["reason"] = platform::utf8_cut(reason, TEXT_MAX);
      card["catalyst"] = platform::utf8_cut(catalyst, TEXT_MAX);
      card["source"] = source + "+requalif";
      // Disarming makes later calls ordinary repeats. The requalified flag is left alone here,
      // which is how may_requalify knows the day's one chance is spent.
      card["requalif_armed"] = false;
      card["last_seen_ts"] = now;
      card["seen"] = platform::int_or(card, "seen", 1) + 1;
      merge_extra(card);
      out = card;
      persist_locked(evs);
      evs.push_back({"SCORECARD_REQUALIF_VERDICT",
                     "📇 " + ticker + " REQUALIFIÉ — nouveau verdict " + verdict + " " + format_number(score) +
                         "★ (remplace le notrade d'origine — définitif pour aujourd'hui)",
                     "WARN"});
    } else if (it != _cards.end()) {
      Json& card = *it;
      // A card without a count is taken as seen once, so this call makes it 2.
      long long seen = platform::int_or(card, "seen", 1) + 1;
      card["seen"] = seen;
      card["last_seen_ts"] = now;
      out = card;
      persist_locked(evs);
      evs.push_back({"SCORECARD_HIT",
                     "♻️ " + ticker + " déjà scoré aujourd'hui (" + platform::str_or(card, "verdict", "") + ", " +
                         stars(card) + "★) — appel Claude évité [" + std::to_string(seen) + "e vue]",
                     "INFO"});
    } else {
      Json card{{"ticker", ticker},
                {"verdict", verdict},
                {"score", score},
                {"entry", entry},
                {"stop", stop},
                {"target", target},
                {"reason", platform::utf8_cut(reason, TEXT_MAX)},
                {"catalyst", platform::utf8_cut(catalyst, TEXT_MAX)},
                {"source", source},
                {"scored_ts", now},
                {"last_seen_ts", now},
                {"seen", 1},
                {"reentries", 0}};
      merge_extra(card);
      _cards[ticker] = card;
      out = card;
      persist_locked(evs);
      evs.push_back({"SCORECARD_ADD",
                     "📇 " + ticker + " scoré — " + verdict + " " + format_number(score) + "★ (source:" + source +
                         ") — plus jamais d'appel Claude aujourd'hui",
                     "INFO"});
    }
  }
  emit(evs);
  return out;
}

// Changes the verdict directly, without the arming step. An unknown ticker is ignored without an
// event. Marking a card ENTERED makes may_reenter refuse it.
void ScoreCard::mark(const std::string& ticker, const std::string& verdict) {
  Evs evs;
  {
    std::lock_guard g(_mu);
    roll_locked(evs);
    auto it = _cards.find(platform::to_upper_ascii(ticker));
    if (it != _cards.end()) {
      (*it)["verdict"] = verdict;
      (*it)["last_seen_ts"] = _clock->epoch();
      persist_locked(evs);
    }
  }
  emit(evs);
}

Json ScoreCard::stats() {
  Evs evs;
  Json out;
  {
    std::lock_guard g(_mu);
    roll_locked(evs);
    Json by = Json::object();
    long long saved = 0;
    for (const auto& card : _cards) {
      std::string v = platform::str_or(card, "verdict", "");
      by[v] = by.value(v, 0) + 1;
      // The first sighting is the one that was paid for: seen 1 adds 0, seen 4 adds 3. The floor
      // of 0 keeps a bad count from lowering the total.
      saved += std::max<long long>(0, platform::int_or(card, "seen", 1) - 1);
    }
    out = Json{{"day", _day}, {"n", _cards.size()}, {"by_verdict", by}, {"claude_calls_saved", saved}};
  }
  emit(evs);
  return out;
}

// The checks run in order and the first failure supplies the reason. get takes and releases the
// lock itself, so this must not be called with _mu held, and the card may change after the copy is
// taken.
ScoreCardDecision ScoreCard::may_reenter(const std::string& ticker, double price, const ReenterContext& c) {
  Json card = get(ticker);
  if (card.is_null()) return refuse("jamais scoré — passe par le scan normal", nullptr);
  std::string verdict = platform::str_or(card, "verdict", "");
  if (verdict == ENTERED) return refuse("déjà en position", card);
  if (verdict == NOTRADE)
    return refuse("Claude a rendu un verdict NOTRADE (" + stars(card) + "★ — " +
                      platform::utf8_cut(platform::str_or(card, "reason", ""), 60) +
                      ") — pas de ré-entrée par la porte de derrière",
                  card);
  long long reentries = platform::int_or(card, "reentries", 0);
  // With a maximum of 2, cards with 0 or 1 re-entries pass and a card with 2 is refused.
  if (reentries >= c.max_reentries)
    return refuse(std::to_string(reentries) + " ré-entrées déjà tentées (max " + std::to_string(c.max_reentries) + ")",
                  card);
  // Written as a negated comparison so that NaN is refused too; the same form is used for the
  // momentum and tape thresholds below.
  if (!(price > 0)) return refuse("prix indisponible", card);
  // The size of the move is tested before its sign. With a minimum of 1, a move of -0.4 is refused
  // here as noise, while -3 passes and is refused next as a falling price.
  if (!(std::fabs(c.move_1min) >= c.min_move_pct))
    return refuse("pas de momentum — move 1-min " + format_signed(c.move_1min, 2) + "% < " +
                      format_number(c.min_move_pct) + "% (bruit, pas un retour de momentum)",
                  card);
  if (c.move_1min < 0)
    return refuse("move 1-min NÉGATIF (" + format_signed(c.move_1min, 2) + "%) — le titre descend", card);
  if (c.n_trades < c.min_trades)
    return refuse("tape non fiable — " + std::to_string(c.n_trades) + " trades < " + std::to_string(c.min_trades) +
                      " (CVD non concluant, refus par prudence)",
                  card);
  // Both conditions must hold, and exactly 10 and 55 pass.
  if (!(c.cvd_pct >= 10.0) || !(c.aggressor_pct >= 55.0))
    return refuse("tape sans conviction — CVD " + format_signed(c.cvd_pct, 1) + "% / aggr " +
                      format_fixed(c.aggressor_pct, 0) + "% (acheteurs pas au rendez-vous)",
                  card);
  // An ema9 of zero or less skips this test, and a price equal to it passes.
  if (c.ema9 > 0 && price < c.ema9)
    return refuse("dump confirmé — prix $" + format_number(price) + " sous EMA9 $" + format_number(c.ema9), card);
  std::string context;
  if (c.is_crypto) {
    context = "tape acheteur (CVD " + format_number(c.cvd_pct) + "% / aggr " + format_number(c.aggressor_pct) +
              "%) + prix $" + format_number(price) + " au-dessus de l'EMA9 $" + format_number(c.ema9);
  } else {
    // Outside crypto the VWAP is mandatory: a missing value refuses instead of skipping the test.
    if (!(c.vwap_4h > 0)) return refuse("VWAP(4h) non fournie — impossible de vérifier la condition, refus", card);
    if (price < c.vwap_4h)
      return refuse("prix $" + format_fixed(price, 4) + " SOUS VWAP(4h) $" + format_fixed(c.vwap_4h, 4), card);
    context = "prix $" + format_number(price) + " au-dessus de la VWAP(4h) $" + format_number(c.vwap_4h) +
              " + tape acheteur (CVD/aggr) — EMA200(5m) non requis (doctrine tape 20/07)";
  }
  return {true, "momentum revenu — " + context + " — score " + stars(card) + "★ réutilisé", card};
}

// Covers the case may_reenter turns away: only NOTRADE cards qualify here. Approval arms nothing,
// so the caller must follow it with arm_requalify before the new verdict is recorded.
ScoreCardDecision ScoreCard::may_requalify(const std::string& ticker, double price, double vwap_4h, double ema9_5m) {
  Json card = get(ticker);
  if (card.is_null()) return refuse("jamais scoré — passe par le scan normal", nullptr);
  std::string verdict = platform::str_or(card, "verdict", "");
  if (verdict != NOTRADE)
    return refuse("verdict " + verdict + " — la requalification ne s'applique qu'aux notrade (ré-entrée = autre voie)",
                  card);
  if (platform::bool_or(card, "requalified", false))
    return refuse("requalification déjà utilisée aujourd'hui — le 2e verdict est définitif", card);
  if (!(price > 0)) return refuse("prix indisponible", card);
  // Both levels must be supplied, since a repaired structure cannot be shown without them.
  if (!(ema9_5m > 0))
    return refuse("EMA9(5m) non fournie — impossible de vérifier la réparation de la structure, refus (fail-closed)",
                  card);
  if (!(vwap_4h > 0))
    return refuse("VWAP(4h) non fournie — impossible de vérifier la réparation de la structure, refus (fail-closed)",
                  card);
  // The price must reach the higher of the two levels. With EMA9 at 10.00 and VWAP at 9.50, a
  // price of 9.80 is refused here, while 10.00 passes both tests.
  if (price < ema9_5m)
    return refuse("structure pas réparée — prix $" + format_number(price) + " encore SOUS EMA9(5m) $" +
                      format_number(ema9_5m),
                  card);
  if (price < vwap_4h)
    return refuse("structure pas réparée — prix $" + format_number(price) + " encore SOUS VWAP(4h) $" +
                      format_number(vwap_4h),
                  card);
  return {true,
          "structure RÉPARÉE — prix $" + format_fixed(price, 4) + " a repris EMA9(5m) $" + format_fixed(ema9_5m, 4) +
              " ET VWAP(4h) $" + format_fixed(vwap_4h, 4) +
              " (les niveaux du refus) + momentum confirmé au tape — re-scan ciblé autorisé (1er et dernier du jour)",
          card};
}

// Sets two flags with different lifetimes: requalif_armed is used up by the next record, while
// requalified stays to block a second attempt. Both are saved, so a restart on the same day keeps
// them. Eligibility is not checked here; may_requalify does that.
void ScoreCard::arm_requalify(const std::string& ticker_in) {
  std::string ticker = platform::to_upper_ascii(ticker_in);
  Evs evs;
  {
    std::lock_guard g(_mu);
    roll_locked(evs);
    auto it = _cards.find(ticker);
    if (it != _cards.end()) {
      (*it)["requalified"] = true;
      (*it)["requalif_armed"] = true;
      (*it)["last_seen_ts"] = _clock->epoch();
      persist_locked(evs);
      evs.push_back({"SCORECARD_REQUALIF",
                     "🔁 " + ticker + " — requalification armée (unique du jour) — le prochain verdict remplacera le notrade",
                     "WARN"});
    }
  }
  emit(evs);
}

// Feeds the counter that may_reenter compares with its maximum. The limit is not enforced here,
// and a card without a counter starts at 1.
void ScoreCard::note_reentry(const std::string& ticker_in) {
  std::string ticker = platform::to_upper_ascii(ticker_in);
  Evs evs;
  {
    std::lock_guard g(_mu);
    roll_locked(evs);
    auto it = _cards.find(ticker);
    if (it != _cards.end()) {
      long long n = platform::int_or(*it, "reentries", 0) + 1;
      (*it)["reentries"] = n;
      (*it)["last_seen_ts"] = _clock->epoch();
      persist_locked(evs);
      evs.push_back({"SCORECARD_REENTRY",
                     "🔄 " + ticker + " ré-entrée #" + std::to_string(n) + " — score " + stars(*it) +
                         "★ réutilisé, ZÉRO appel Claude",
                     "INFO"});
    }
  }
  emit(evs);
}

}  // namespace zetrona::selection
