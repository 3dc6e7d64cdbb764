// The tape confirmation gate: collection of the live tape, the conflict and pre-halt rules, the
// fast path, the model call and the reading of its reply.
#include "analysis/tape_confirm.hpp"

#include "analysis/trade_id.hpp"
#include "core/claude_client.hpp"
#include "platform/numbers.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"

#include <cmath>
#include <stdexcept>
#include <unordered_set>

namespace zetrona::analysis {

using platform::format_fixed;
using platform::format_signed;
using platform::print_line;

namespace {

using namespace std::chrono_literals;
constexpr auto POLL = 100ms;
constexpr double BOOK_EVERY_S = 2.0;

// The prints of one symbol already fed to the analyzer.
using SeenPrints = std::unordered_set<TradeId, TradeIdHash>;

std::string upper(const std::string& s) { return platform::to_upper_ascii(s); }

Json hold_fallback(const std::string& text, const Json& metrics = Json::object()) {
  Json v = Json::object();
  v["go"] = true;
  v["verdict"] = "HOLD";
  v["action"] = "HOLD";
  v["exit"] = false;
  v["confidence"] = "LOW";
  v["tape_summary"] = text;
  v["metrics"] = metrics;
  v["local_signal"] = "WEAK";
  v["reason"] = text;
  v["ts_trades"] = 0;
  return v;
}

Json entry_wait(const std::string& summary, const std::string& reason, const Json& metrics = Json::object(),
                const std::string& signal = "WEAK", long long trades = 0) {
  Json v = Json::object();
  v["go"] = false;
  v["verdict"] = "WAIT";
  v["confidence"] = "LOW";
  v["tape_summary"] = summary;
  v["metrics"] = metrics;
  v["local_signal"] = signal;
  v["reason"] = reason;
  v["ts_trades"] = trades;
  return v;
}

int confidence_rank(const std::string& c, int unknown) {
  if (c == "HIGH") return 3;
  if (c == "MEDIUM") return 2;
  if (c == "LOW") return 1;
  return unknown;
}

// Typed reads of the model's reply: a key of the wrong type counts as absent.
std::optional<std::string> reply_text(const Json& r, const char* key) {
  auto it = r.find(key);
  if (it == r.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return platform::format_number(it->get<double>());
  return std::nullopt;
}
Json reply_record(const Json& r, const char* key) {
  auto it = r.find(key);
  return it != r.end() && it->is_object() ? *it : Json::object();
}
Json reply_list(const Json& r, const char* key) {
  auto it = r.find(key);
  return it != r.end() && it->is_array() ? *it : Json::array();
}

std::pair<std::string, Json> real_model_call(const std::string& skill, const std::string& message, bool hold,
                                             std::chrono::milliseconds budget) {
  core::ClaudeCallOptions o;
  o.max_web_searches = 0;
  o.max_tokens = 4096;
  if (hold) {
    // An exit must be judged in time: one attempt, no back-off, a bounded wait.
    o.max_retries = 1;
    o.timeout = budget;
  }
  auto [text, stats] = core::_call_claude(skill, message, o);
  return {std::move(text), stats.to_json(5)};
}

}  // namespace

std::string _load_tape_skill(const TapeGateSeams* seams) {
  std::string text = seams && seams->load_skill ? seams->load_skill("tape-reader") : core::_load_skill_file("tape-reader");
  if (platform::trim(text).empty()) throw std::runtime_error("SKILL tape-reader introuvable");
  return text;
}

std::pair<TapeMetrics, Json> _collect_and_analyze(brokers::BrokerAdapter& broker, const std::string& symbol,
                                                   double entry, double stop, const std::string& direction,
                                                   const CollectOptions& options) {
  platform::Clock& clock = options.clock ? *options.clock : platform::system_clock();
  TapeAnalyzer analyzer(symbol, entry, stop, direction, clock);

  // The feed is ours to release exactly when this call created it.
  const bool owned = broker.offers(brokers::Feature::subscribe_symbol) && broker.subscribe_symbol(symbol, true);
  struct Release {
    brokers::BrokerAdapter& broker;
    const std::string& symbol;
    bool armed;
    ~Release() {
      if (!armed) return;
      try {
        broker.unsubscribe_symbol(symbol);
      } catch (...) {
      }
    }
  } release{broker, symbol, owned && !options.keep_subscribed};

  print_line("[TapeConfirm] Collecte tick by tick " + symbol + " x " + std::to_string(options.duration_sec) + "s...");
  const bool has_buffer = broker.offers(brokers::Feature::ts_buffer);
  SeenPrints seen;
  const auto start = clock.steady_now();
  const auto window = std::chrono::seconds(options.duration_sec);
  double next_book = 0.0;
  for (;;) {
    if (options.stop && options.stop->load()) break;
    const auto elapsed = clock.steady_now() - start;
    if (elapsed >= window) break;
    if (has_buffer) {
      if (const brokers::TradeBuffer* buf = broker.ts_buffer()) {
        for (const auto& t : buf->copy(symbol))  // a vanished list is no new print
          if (seen.insert(_tid(t)).second) analyzer.on_trade(t);
      }
    }
    const double secs = std::chrono::duration<double>(elapsed).count();
    if (secs >= next_book) {
      while (next_book <= secs) next_book += BOOK_EVERY_S;
      analyzer.on_l2_snapshot(broker.get_l2_snapshot(symbol));
    }
    clock.sleep_for(POLL);
  }

  Json quote = broker.get_quote(symbol);
  if (!quote.is_object()) quote = Json::object();
  TapeMetrics m = analyzer.compute();
  if (!m.contains("error"))
    print_line("[TapeConfirm] " + std::to_string(m["n_trades"].get<long long>()) +
               " trades | CVD=" + format_signed(m["cvd_pct"].get<double>(), 1) +
               "% | Aggr=" + format_fixed(m["aggressor_ratio"].get<double>(), 1) +
               "% | Signal=" + m["local_signal"].get<std::string>() + " (" +
               std::to_string(m["local_score"].get<int>()) + "/8)");
  return {std::move(m), std::move(quote)};
}

Json run_tape_confirm(const Json& candidate_in, brokers::BrokerAdapter* broker, const TapeConfirmOptions& options) {
  platform::Clock& clock = options.clock ? *options.clock : platform::system_clock();
  const bool hold = options.mode == "hold";
  const Json empty = Json::object();
  const Json& cand_src = candidate_in.is_object() ? candidate_in : empty;

  // 1. The candidate.
  const std::string ticker = platform::str_or(cand_src, "ticker", "");
  std::string direction = platform::to_lower_ascii(platform::trim(platform::str_or(cand_src, "direction", "long")));
  if (direction.empty()) direction = "long";
  const double entry = platform::num_or(cand_src, "entry", 0.0);
  const double stop = platform::num_or(cand_src, "stop", 0.0);
  Json cand = cand_src;
  cand["mode"] = options.mode;

  // 2. The broker.
  if (!broker || !broker->connected()) {
    if (hold) return hold_fallback("Broker non connecté");
    return entry_wait("Broker non connecté", "broker_disconnected");
  }
  // 3. The key of the symbol's trade list and book.
  const std::string symbol = broker->buffer_key(ticker);

  // 4. The skill text.
  std::string skill;
  try {
    skill = _load_tape_skill(options.seams);
  } catch (const std::exception& e) {
    print_line(std::string("[TapeConfirm] ") + e.what() + " — SKILL tape absent");
    if (hold) return hold_fallback(std::string("SKILL tape absent : ") + e.what());
    return entry_wait("SKILL tape absent", "skill_missing");
  }

  // 5. The window (the feed is kept in hold mode: the engine releases it when the trade ends).
  TapeMetrics metrics;
  Json quote;
  try {
    CollectOptions co;
    co.duration_sec = options.duration_sec;
    co.keep_subscribed = hold;
    co.stop = options.stop;
    co.clock = &clock;
    std::tie(metrics, quote) = _collect_and_analyze(*broker, symbol, entry, stop, direction, co);
  } catch (const std::exception& e) {
    print_line(std::string("[TapeConfirm] Collecte échouée : ") + e.what());
    if (hold) return hold_fallback(std::string("Erreur collecte : ") + e.what());
    return entry_wait(std::string("Erreur collecte : ") + e.what(), "collect_error");
  }
  if (options.stop && options.stop->load()) {
    // Stopped during the window: nothing is judged, nothing is asked.
    if (hold) return hold_fallback("Fenêtre interrompue (arrêt) — garder", metrics);
    return entry_wait("Fenêtre interrompue (arrêt)", "stopped", metrics);
  }

  // 6. No print.
  const long long n = platform::int_or(metrics, "n_trades", 0);
  if (n == 0) {
    if (hold) return hold_fallback("Aucun trade reçu — garder", metrics);
    print_line("[TapeConfirm] Aucun trade reçu — pas de liquidité → WAIT (no_tape_data)");
    return entry_wait("Aucun trade reçu — pas de liquidité", "no_tape_data", metrics);
  }

  // 7. Prints against the book.
  const double cvd_pct = metrics["cvd_pct"].get<double>();
  const double aggr = metrics["aggressor_ratio"].get<double>();
  const std::string imbalance = metrics["l2_imbalance"].is_string() ? metrics["l2_imbalance"].get<std::string>() : "";
  const double imb_pct = metrics["l2_imbalance_pct"].is_number() ? metrics["l2_imbalance_pct"].get<double>() : 0.0;
  const bool bullish = cvd_pct > 10 && aggr > 55, bearish = cvd_pct < -10 && aggr < 45;
  std::string signal = metrics["local_signal"].get<std::string>();
  const int score = metrics["local_score"].get<int>();
  std::string note;
  if (bullish && imbalance == "ASK_HEAVY")
    note = "CONFLIT T&S/L2 : T&S bullish CVD" + format_signed(cvd_pct, 1) + "% Aggr" + format_fixed(aggr, 0) +
           "% vs L2 ASK_HEAVY " + format_fixed(imb_pct, 1) + "% — signal ambigu";
  else if (bearish && imbalance == "BID_HEAVY")
    note = "CONFLIT T&S/L2 : T&S bearish CVD" + format_signed(cvd_pct, 1) + "% Aggr" + format_fixed(aggr, 0) +
           "% vs L2 BID_HEAVY " + format_fixed(imb_pct, 1) + "% — signal ambigu";
  metrics["ts_l2_conflict"] = !note.empty();
  metrics["conflict_note"] = note;
  if (!note.empty()) {
    print_line("[TapeConfirm] ⚡ " + note);
    if (signal == "STRONG") signal = "MODERATE";
  }

  // 8. A position about to be halted upwards is not sold into the halt.
  if (hold && metrics["pre_halt_signal"].get<bool>()) {
    const std::string text = "⚡ PRE-HALT DÉTECTÉ — spread_delta=" +
                             format_signed(metrics["spread_delta_pct"].get<double>(), 2) + "% aggr=" +
                             format_fixed(aggr, 0) + "% — position maintenue (halt up imminent)";
    print_line("[TapeConfirm] " + text);
    Json v = Json::object();
    v["go"] = true;
    v["verdict"] = "HOLD";
    v["action"] = "HOLD";
    v["exit"] = false;
    v["confidence"] = "HIGH";
    v["tape_summary"] = text;
    v["pre_halt_signal"] = true;
    v["metrics"] = metrics;
    v["local_signal"] = signal;
    v["reason"] = "pre_halt_override";
    v["ts_trades"] = n;
    return v;
  }

  // 9. The engine's own scan with a strong tape goes without the model, on enough prints to be a
  // reading at all: a handful of prints into a bid-heavy book scores high on nothing.
  const std::string source = platform::str_or(cand, "scan_source", "jorvane");
  if (!hold && signal == "STRONG" && score >= 6 && source == "jorvane" && n >= FAST_PATH_MIN_PRINTS) {
    print_line("[TapeConfirm] Signal local FORT (" + std::to_string(score) + "/8, chemin A) — skip Claude, GO direct");
    Json v = Json::object();
    v["go"] = true;
    v["verdict"] = direction == "short" ? "SHORT" : "LONG";
    v["confidence"] = "HIGH";
    v["tape_summary"] = "Signal local STRONG " + std::to_string(score) + "/8";
    v["metrics"] = metrics;
    v["local_signal"] = signal;
    v["reason"] = "";
    v["ts_trades"] = n;
    return v;
  }

  // 10. Hold figures.
  const bool is_long = direction != "short";
  std::optional<double> current = platform::get_number(quote, "last");
  if (!current || *current <= 0) current = platform::get_number(cand, "current_price");
  if (!current || *current <= 0) current = entry > 0 ? std::optional<double>(entry) : std::nullopt;
  std::optional<double> target = platform::get_number(cand, "tp");
  if (!target || *target == 0) target = platform::get_number(cand, "target");
  Json reward = nullptr;
  if (hold) {
    if (current) cand["current_price"] = *current;
    cand["tp"] = target ? *target : 0.0;
    if (current && *current > 0 && target && *target > 0) {
      double r = is_long ? (*target - *current) / *current * 100.0 : (*current - *target) / *current * 100.0;
      reward = platform::round_to(r, 2);
      cand["reward_remaining_pct"] = reward;
    }
    if (current && entry > 0) {
      double u = is_long ? (*current - entry) / entry * 100.0 : (entry - *current) / entry * 100.0;
      cand["unrealized_pct"] = platform::round_to(u, 2);
    }
  }

  // 11. The model.
  const std::string message = std::string(options.lang == "en" ? "[LANG:en]" : "[LANG:fr]") + "\n" +
                              _format_metrics_prompt(metrics, quote, cand, symbol, clock);
  std::string raw;
  Json token_stats = Json::object();
  try {
    if (options.seams && options.seams->call_model)
      std::tie(raw, token_stats) = options.seams->call_model(skill, message, hold);
    else
      std::tie(raw, token_stats) = real_model_call(skill, message, hold, options.hold_model_budget);
  } catch (const std::exception& e) {
    print_line(std::string("[TapeConfirm] Claude erreur : ") + e.what());
    if (hold) return hold_fallback("Erreur Claude — garder (fallback local=" + signal + ")", metrics);
    return entry_wait("Erreur Claude — entrée refusée (local=" + signal + ")", std::string("claude_error: ") + e.what(),
                      metrics, signal, n);
  }
  Json reply = Json::object();
  try {
    Json j = core::_extract_json(raw);
    if (j.is_object()) reply = std::move(j);
  } catch (const std::exception&) {
  }
  std::string verdict = upper(platform::trim(reply_text(reply, "verdict").value_or("")));
  const std::string confidence = upper(platform::trim(reply_text(reply, "confidence").value_or("LOW")));
  const Json summary = reply_text(reply, "tape_summary").value_or("");

  // 12. Hold: keep, take the profit or cut.
  if (hold) {
    const std::string action = verdict == "HOLD" || verdict == "TAKE_PROFIT" || verdict == "CUT" ? verdict : "HOLD";
    const bool exit = action != "HOLD";
    auto ep = platform::get_number(reply, "exit_price");
    print_line("[TapeConfirm] HOLD-CHECK — " + action + " " + confidence + " | reward_rem=" +
               (reward.is_number() ? platform::format_number(reward.get<double>()) : std::string("N/A")) +
               "% | trades=" + std::to_string(n));
    Json v = Json::object();
    v["go"] = !exit;
    v["verdict"] = action;
    v["action"] = action;
    v["exit"] = exit;
    v["exit_price"] = ep ? Json(*ep) : current ? Json(*current) : Json(nullptr);
    v["reward_remaining_pct"] = reward;
    v["confidence"] = confidence;
    v["tape_summary"] = summary;
    v["live_rr_note"] = reply_text(reply, "live_rr_note").value_or("");
    v["l2_analysis"] = reply_record(reply, "l2_analysis");
    v["ts_analysis"] = reply_record(reply, "ts_analysis");
    v["signals"] = reply_list(reply, "signals");
    v["risk_note"] = reply_text(reply, "risk_note").value_or("");
    v["metrics"] = metrics;
    v["local_signal"] = signal;
    v["reason"] = "";
    v["ts_trades"] = n;
    v["token_stats"] = token_stats;
    return v;
  }

  // 13. Entry: the direction must agree and the confidence be enough.
  if (verdict != "LONG" && verdict != "SHORT" && verdict != "FADE_LONG" && verdict != "FADE_SHORT") verdict = "WAIT";
  const bool agrees = is_long ? (verdict == "LONG" || verdict == "FADE_SHORT")
                              : (verdict == "SHORT" || verdict == "FADE_LONG");
  const std::string minimum = upper(options.min_confidence);
  const bool enough = confidence_rank(confidence, 1) >= confidence_rank(minimum, 2);
  const bool go = agrees && enough;
  std::string reason;
  if (!agrees)
    reason = "tape=" + verdict + " != direction=" + upper(direction);
  else if (!enough)
    reason = "confidence=" + confidence + " < minimum=" + minimum;
  print_line("[TapeConfirm] " + std::string(go ? "GO" : "WAIT") + " — " + verdict + " " + confidence +
             " | local=" + signal + " | trades=" + std::to_string(n));
  Json v = Json::object();
  v["go"] = go;
  v["verdict"] = verdict;
  v["confidence"] = confidence;
  v["tape_summary"] = summary;
  v["l2_analysis"] = reply_record(reply, "l2_analysis");
  v["ts_analysis"] = reply_record(reply, "ts_analysis");
  v["signals"] = reply_list(reply, "signals");
  v["risk_note"] = reply_text(reply, "risk_note").value_or("");
  v["entry_zone"] = reply_text(reply, "entry_zone").value_or("");
  v["stop_zone"] = reply_text(reply, "stop_zone").value_or("");
  v["metrics"] = metrics;
  v["local_signal"] = signal;
  v["reason"] = reason;
  v["ts_trades"] = n;
  v["token_stats"] = token_stats;
  return v;
}

}  // namespace zetrona::analysis
