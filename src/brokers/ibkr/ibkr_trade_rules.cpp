/*
 * Pure calculations behind stock orders: prices become order limits, raw quantities become whole
 * shares or refusals, and broker executions become a fills report. Closing limits go through the
 * general extended-hours rule, with bid and ask swapped when buying back. For the fills report,
 * each matching execution has its time text parsed, then checked against the current time, before
 * it is compared with `since`. Unusable input mostly comes back as nullopt or zero, so callers
 * must test results before ordering. Only the tick-rule state passed in by the caller and the map
 * of close locks last between calls.
 */
#include "brokers/ibkr/ibkr_trade_rules.hpp"

#include "brokers/order_checks.hpp"

#include "brokers/ibkr/ibkr_forex.hpp"
#include "brokers/ibkr/tws/client.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>

namespace zetrona::brokers::ibkr {

namespace {
using platform::round_to;

// NaN, infinity, zero and negative quotes all count as missing, which lets the fallback chains
// below move on to the next price.
std::optional<double> above_zero(std::optional<double> v) {
  if (v && std::isfinite(*v) && *v > 0) return v;
  return std::nullopt;
}
}  // namespace

// Trigger and target are kept as given; only offsets and limits are rounded to cents. A stop of 50
// gets offset 0.50 and limit 49.50, a target of 60 gets offset 0.30 and limit 59.70. At a stop of
// 1.00 the 1 % is only 0.01, so the 0.02 minimum applies and the limit is 0.98.
StockBracketLegs stock_bracket_legs(double stop, double target) {
  StockBracketLegs l;
  l.stop_trigger = stop;
  l.stop_offset = std::max(0.02, round_to(stop * 0.01, 2));
  l.stop_limit = round_to(stop - l.stop_offset, 2);
  l.tp_target = target;
  l.tp_offset = std::max(0.01, round_to(target * 0.005, 2));
  l.tp_limit = round_to(target - l.tp_offset, 2);
  return l;
}

StopLimitPrices protective_stop_prices(double stop_price) {
  StopLimitPrices p;
  p.trigger = round_to(stop_price, 2);
  // The offset is taken from the rounded trigger, so both prices derive from the same cent value.
  const double offset = std::max(0.02, round_to(p.trigger * 0.01, 2));
  // The floor keeps the limit positive: a trigger of 0.02 less its 0.02 offset would be 0, and
  // becomes 0.01.
  p.limit = round_to(std::max(0.01, p.trigger - offset), 2);
  return p;
}

bool is_regular_hours(const platform::ZonedTime& eastern) {
  const int m = eastern.minutes_of_day();
  // The range is half-open in minutes of the day: 570 (09:30) is inside, 960 (16:00) is already
  // outside. No zone is converted here, so the caller must pass Eastern time.
  return m >= 9 * 60 + 30 && m < 16 * 60;
}

std::optional<ExitLimit> extended_exit_limit(ExitKind kind, std::optional<double> bid, std::optional<double> last,
                                             std::optional<double> ask) {
  const bool buying = kind == ExitKind::partial_buy;
  // The side being hit comes first, then the last trade, and the opposite quote only when nothing
  // else is usable.
  std::optional<double> ref = buying ? above_zero(ask) : above_zero(bid);
  if (!ref) ref = above_zero(last);
  if (!ref) ref = buying ? above_zero(bid) : above_zero(ask);
  if (!ref) return std::nullopt;
  ExitLimit e;
  e.reference = *ref;
  // With a reference of 10.00 the offsets are 0.10 for a first close, 0.30 for an aggressive one
  // and 0.20 for a partial. The fixed minimums take over on low prices, where the percentage
  // rounds to a cent or less.
  switch (kind) {
    case ExitKind::close_first: e.offset = std::max(0.01, round_to(*ref * 0.01, 2)); break;
    case ExitKind::close_aggressive: e.offset = std::max(0.05, round_to(*ref * 0.03, 2)); break;
    case ExitKind::partial_sell:
    case ExitKind::partial_buy: e.offset = std::max(0.02, round_to(*ref * 0.02, 2)); break;
  }
  // A sale is floored at one cent: reference 0.03 less the aggressive minimum of 0.05 would be
  // negative. A purchase needs no floor, as its offset is added.
  e.limit = buying ? round_to(*ref + e.offset, 2) : round_to(std::max(0.01, *ref - e.offset), 2);
  return e;
}

std::optional<ExitLimit> close_exit_limit(bool buying, bool aggressive, std::optional<double> bid,
                                          std::optional<double> last, std::optional<double> ask) {
  if (!buying) return extended_exit_limit(aggressive ? ExitKind::close_aggressive : ExitKind::close_first, bid, last, ask);
  // Buying back: the mirror of the sell, from the ask.
  auto mirrored = extended_exit_limit(aggressive ? ExitKind::close_aggressive : ExitKind::close_first, ask, last, bid);
  if (!mirrored) return std::nullopt;
  // The swapped call chose the right reference and offset but priced it as a sale, so the limit is
  // rebuilt above the reference. For an ask of 20 in an aggressive close, the offset is 0.60 and
  // the limit goes from 19.40 to 20.60.
  mirrored->limit = round_to(mirrored->reference + mirrored->offset, 2);
  return mirrored;
}

long long whole_shares(double qty) {
  // The upper bound keeps the cast below within the range of long long, and stays where a double
  // still represents every whole number.
  if (!std::isfinite(qty) || qty <= 0 || qty >= 9.0e15) return 0;
  // A quantity computed as 10 - epsilon still makes 10 shares.
  return static_cast<long long>(std::floor(qty + 1e-9));
}

std::optional<long long> whole_held(double q) {
  // The comparison is negated so that NaN, which fails every comparison, takes the nullopt path as
  // well. The sign is dropped afterwards: a short of -10.6 gives 10.
  if (!(std::fabs(q) <= tws::kMaxPositionAmount)) return std::nullopt;
  return static_cast<long long>(std::floor(std::fabs(q) + 1e-9));
}

std::optional<long long> rounded_units(double q) {
  if (!(std::fabs(q) <= tws::kMaxPositionAmount)) return std::nullopt;
  // llround takes halves away from zero, so 2.5 gives 3 and -2.5 gives -3.
  return std::llround(q);
}

// The general quantity check runs first and its text wins; the message below covers what passes it
// but floors to zero, such as 0.6. A quantity of 10.6 is accepted here but not cut, so the caller
// still has to apply `whole_shares`.
std::optional<std::string> shares_refusal(const std::string& ticker, double qty) {
  if (auto bad = quantity_refusal(ticker, qty)) return bad;
  if (whole_shares(qty) >= 1) return std::nullopt;
  return "Quantité inférieure à une action pour " + shown_symbol(ticker) + " : " + platform::format_number(qty) +
         " — l'ordre n'est pas envoyé";
}

std::optional<std::string> buying_power_refusal(double qty, double entry, std::optional<double> buying_power) {
  // An unknown buying power does not block the order.
  if (!buying_power || !std::isfinite(*buying_power)) return std::nullopt;
  const double value = qty * entry;
  // Equality passes: 100 shares at 50 are accepted against exactly 5000.
  if (!(value > *buying_power)) return std::nullopt;
  // Dollar amounts past 9e15 have no whole form a long long holds: they show as they are.
  auto dollars = [](double v) {
    return std::fabs(v) < 9.0e15 ? group_thousands(std::llround(v)) : platform::format_number(v);
  };
  return "Buying power insuffisant — ordre $" + dollars(value) + " > disponible $" + dollars(*buying_power);
}

// Zero also gives "SELL", so whether there is a position at all must be settled before asking for
// its closing side.
std::string closing_action(double signed_qty) { return signed_qty < 0 ? "BUY" : "SELL"; }

Json OpenPositionInfo::to_json() const {
  Json j = Json::object();
  j["ticker"] = ticker;
  j["qty"] = qty_json(qty);
  // JSON has no NaN or infinity, so a cost that is not finite is written as null, the same as a
  // missing one.
  j["avg_cost"] = avg_cost && std::isfinite(*avg_cost) ? Json(*avg_cost) : Json(nullptr);
  j["side"] = side;
  return j;
}

// Rows with a zero or non-finite quantity are passed over, so a later row of the same symbol can
// still match. The result is a copy and does not depend on the vector afterwards.
std::optional<HeldPosition> find_open_position(const std::vector<HeldPosition>& positions, const std::string& ticker) {
  const std::string want = platform::to_upper_ascii(ticker);
  for (const auto& p : positions)
    if (platform::to_upper_ascii(p.symbol) == want && std::isfinite(p.qty) && p.qty != 0) return p;
  return std::nullopt;
}

// ---- execution times

namespace {

// Reads exactly `n` digits and moves `i` past them only on success. On failure `out` may hold a
// partial number, so callers must drop it.
bool read_digits(std::string_view s, size_t& i, size_t n, int& out) {
  if (i + n > s.size()) return false;
  out = 0;
  for (size_t k = i; k < i + n; ++k) {
    // The cast is required because isdigit is undefined for negative char values, which non-ASCII
    // bytes can produce.
    if (!std::isdigit(static_cast<unsigned char>(s[k]))) return false;
    out = out * 10 + (s[k] - '0');
  }
  i += n;
  return true;
}

// Expects fields already range-checked. Time is added as plain seconds, so a second of 60 runs
// into the next minute.
double utc_epoch(int y, int mo, int d, int h, int mi, int s) {
  using namespace std::chrono;
  const auto days = date::sys_days(date::year(y) / date::month(static_cast<unsigned>(mo)) /
                                   date::day(static_cast<unsigned>(d)));
  return static_cast<double>(duration_cast<seconds>(days.time_since_epoch()).count()) + h * 3600 + mi * 60 + s;
}

std::string two(int v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

// The sign is taken out before splitting, so hours and minutes are both positive: -18000 gives
// "-05:00" and 19800 gives "+05:30".
std::string offset_text(int seconds) {
  const char sign = seconds < 0 ? '-' : '+';
  const int a = std::abs(seconds) / 60;
  return std::string(1, sign) + two(a / 60) + ":" + two(a % 60);
}

// Seconds east of UTC of `zone` at the local wall time given (nullopt for an unknown zone).
std::optional<int> zone_offset(const std::string& zone, double wall_as_utc) {
  const std::string up = platform::to_upper_ascii(zone);
  // These names are answered without the time zone database, so UTC times stay readable even if it
  // cannot be loaded.
  if (up == "UTC" || up == "GMT" || up == "Z" || up == "ETC/UTC") return 0;
  try {
    const date::time_zone* tz = date::locate_zone(zone);
    using namespace std::chrono;
    const date::local_seconds local{seconds(static_cast<long long>(wall_as_utc))};
    const auto info = tz->get_info(local);
    // When clocks go back, a wall time occurs twice and the first occurrence is taken, still on
    // summer time. When they go forward, a skipped wall time has no offset of its own and gets the
    // one in force after the gap.
    const date::sys_info& si = info.result == date::local_info::ambiguous || info.result == date::local_info::unique
                                   ? info.first
                                   : info.second;
    return static_cast<int>(si.offset.count());
  } catch (...) {
    // locate_zone throws for a name it does not know; the caller receives that as nullopt.
    return std::nullopt;
  }
}

}  // namespace

// Each early return leaves `readable` false and both times empty, since the fields are filled
// together at the end. A winter "09:30:00 US/Eastern" gives a wall of 09:30 UTC, an offset of
// -18000 and an instant of 14:30 UTC.
ExecutionTime read_execution_time(std::string_view raw) {
  ExecutionTime t;
  const std::string text = platform::trim(raw);
  std::string_view s = text;
  size_t i = 0;
  int y, mo, d, h = 0, mi = 0, sec = 0;
  // A dash after the four-digit year selects the ISO form; the compact form has a month digit
  // there.
  bool iso_form = s.size() >= 10 && s[4] == '-';
  if (iso_form) {
    if (!read_digits(s, i, 4, y) || s[i++] != '-' || !read_digits(s, i, 2, mo) || i >= s.size() || s[i++] != '-' ||
        !read_digits(s, i, 2, d))
      return t;
    if (i >= s.size() || (s[i] != 'T' && s[i] != ' ')) return t;
    ++i;
  } else {
    if (!read_digits(s, i, 4, y) || !read_digits(s, i, 2, mo) || !read_digits(s, i, 2, d)) return t;
    size_t gaps = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '-')) ++i, ++gaps;
    // At least one separator is required, so a run of digits with no gap between date and time is
    // refused.
    if (gaps == 0) return t;
  }
  if (!read_digits(s, i, 2, h) || i >= s.size() || s[i++] != ':' || !read_digits(s, i, 2, mi) || i >= s.size() ||
      s[i++] != ':' || !read_digits(s, i, 2, sec))
    return t;
  if (i < s.size() && s[i] == '.') {  // fractions of a second are dropped
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  }
  // Checked before the calendar conversion, which relies on it. Second 60 is let through for leap
  // seconds.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return t;

  const double wall = utc_epoch(y, mo, d, h, mi, sec);
  std::optional<int> offset;
  std::string rest = platform::trim(s.substr(i));
  if (!rest.empty()) {
    if (rest == "Z") {
      offset = 0;
    } else if (rest[0] == '+' || rest[0] == '-') {
      std::string_view r = rest;
      size_t k = 1;
      int oh, om = 0;
      // Accepts "+05", "+0530" and "+05:30"; leftover characters make the whole time unreadable.
      if (!read_digits(r, k, 2, oh)) return t;
      if (k < r.size() && r[k] == ':') ++k;
      if (k < r.size() && !read_digits(r, k, 2, om)) return t;
      if (k != r.size()) return t;
      offset = (rest[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    } else {
      offset = zone_offset(rest, wall);
      if (!offset) return t;  // a zone this machine does not know: no reading is safe
    }
  }
  t.readable = true;
  t.wall = wall;
  // Without a zone the offset counts as 0, so `instant` equals `wall`, and `iso` carries no
  // suffix.
  t.instant = wall - offset.value_or(0);
  t.iso = std::to_string(y) + "-" + two(mo) + "-" + two(d) + "T" + two(h) + ":" + two(mi) + ":" + two(sec) +
          (offset ? offset_text(*offset) : std::string());
  return t;
}

std::optional<double> plausible_execution_time(const ExecutionTime& t, double now, int utc_offset_seconds) {
  if (!t.readable || !t.instant || !t.wall) return std::nullopt;
  // Order matters, as the first reading that fits wins. With now = 100000, an instant and wall of
  // 107200 and an offset of -7200, the first two lie past 100060 and the third gives 100000.
  const double candidates[] = {*t.instant, *t.wall, *t.instant + utc_offset_seconds};
  for (double c : candidates)
    if (c >= now - 86400.0 && c <= now + 60.0) return c;
  return std::nullopt;
}

FillsReport build_fills_report(const std::vector<ExecutionRecord>& executions, const std::string& ticker,
                               std::optional<double> since, double now, int utc_offset_seconds) {
  FillsReport r;
  r.broker = "IBKR";
  r.queried = true;
  const std::string want = platform::to_upper_ascii(ticker);
  double realized = 0.0;
  bool any_realized = false;
  for (const auto& e : executions) {
    if (platform::to_upper_ascii(e.symbol) != want) continue;
    const ExecutionTime et = read_execution_time(e.time);
    const std::optional<double> when = plausible_execution_time(et, now, utc_offset_seconds);
    // With `since` at 1000, a fill at 995 is kept and one at 989 is skipped.
    if (since && when && *when < *since - 10.0) continue;
    const double qty = std::fabs(e.shares);
    if (!std::isfinite(qty) || !std::isfinite(e.price) || qty <= 0 || e.price <= 0) continue;
    const std::string side = platform::to_upper_ascii(e.side);
    FillRow row;
    row.side = side == "BOT" || side == "BUY" ? Side::buy : Side::sell;
    row.price = e.price;
    row.qty = qty;
    if (et.readable) row.time = et.iso;
    row.commission = e.commission && std::isfinite(*e.commission) ? *e.commission : 0.0;
    // The bound keeps the broker's huge "missing" marker out of the sum. `any_realized` separates
    // a true total of zero from no reported figure at all.
    if (e.realized_pnl && std::isfinite(*e.realized_pnl) && std::fabs(*e.realized_pnl) < 1e12) {
      realized += *e.realized_pnl;
      any_realized = true;
    }
    // Entry is the earliest buy and exit the latest sell, whatever order the executions come in.
    // The wall time is tracked separately and needs no plausible instant.
    if (row.side == Side::buy) {
      if (when && (!r.entry_fill_time || *when < *r.entry_fill_time)) r.entry_fill_time = when;
      if (et.wall && (!r.entry_fill_time_wall || *et.wall < *r.entry_fill_time_wall)) r.entry_fill_time_wall = et.wall;
    } else if (when && (!r.exit_fill_time || *when > *r.exit_fill_time)) {
      r.exit_fill_time = when;
    }
    r.fills.push_back(std::move(row));
  }
  if (any_realized) r.realized_pnl = realized;
  r.message = r.fills.empty() ? "Aucun fill trouvé pour " + want : "ok";
  return r;
}

// ---- trade prints

Side infer_side(double price, std::optional<double> best_bid, std::optional<double> best_ask, TickRuleState& state) {
  Side side;
  const auto bid = above_zero(best_bid), ask = above_zero(best_ask);
  if (bid && ask && *ask >= *bid) {
    // The ask is tested first, so when bid and ask are equal a print at that price is a buy. With
    // 10 and 12, a print at 11 buys and one at 10.5 sells.
    if (price >= *ask) side = Side::buy;
    else if (price <= *bid) side = Side::sell;
    else side = price >= (*bid + *ask) / 2.0 ? Side::buy : Side::sell;
  } else if (state.last_price > 0 && price > state.last_price) {
    side = Side::buy;
  } else if (state.last_price > 0 && price < state.last_price) {
    side = Side::sell;
  } else {
    side = state.last_side.value_or(Side::buy);
  }
  // Stored even when the book decided, so the tick rule has the latest print to compare with once
  // quotes go missing.
  state.last_price = price;
  state.last_side = side;
  return side;
}

// ---- close locks

std::mutex& CloseLocks::lock(const std::string& ticker) {
  // `_guard` protects only the map lookup; the returned mutex is not locked yet, and the caller
  // must lock it. Each mutex sits behind its own pointer and is never erased, so the reference
  // stays valid as long as this object.
  std::lock_guard g(_guard);
  auto& slot = _locks[platform::to_upper_ascii(ticker)];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// ---- close texts

namespace {
// A quantity past any account's shows as it is, never as a wrapped count.
std::string whole(double q) {
  // The sign is dropped so a short shows as a plain count.
  const auto n = rounded_units(std::fabs(q));
  return n ? platform::format_int(*n) : platform::format_number(q);
}
}  // namespace

std::string close_no_position_message(const std::string& ticker, int cancelled) {
  return "Aucune position ouverte sur " + ticker + " — " + std::to_string(cancelled) + " ordres annulés";
}

std::string close_flat_message(const std::string& ticker, double qty, bool escalated, int cancelled) {
  return "Position " + ticker + " fermée (" + whole(qty) + " actions" + (escalated ? " — escaladée" : "") + ") + " +
         std::to_string(cancelled) + " ordres annulés";
}

std::string close_incomplete_message(const std::string& ticker, double remaining, int cancelled) {
  return "⚠️ " + ticker + " — fermeture INCOMPLÈTE : " + whole(remaining) +
         " actions encore ouvertes après escalade + " + std::to_string(cancelled) + " ordres annulés";
}

}  // namespace zetrona::brokers::ibkr
