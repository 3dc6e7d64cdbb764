#include "selection/jorvane_runner_picker.hpp"

#include "brokers/adapter.hpp"
#include "core/claude_client.hpp"
#include "platform/numbers.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"
#include "selection/jorvane_scan.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <vector>

namespace zetrona::selection {

using platform::print_line;
using platform::round_to;
using namespace std::chrono_literals;

namespace {

constexpr int kRowsChecked = 8;
constexpr long long kMinVolume = 100'000;
constexpr double kMaxSpreadPct = 2.5;
constexpr double kHodBand = 0.005;
constexpr int kMaxTokens = 600;

std::string upper_trim(const std::string& s) {
  std::string t = platform::trim(s);
  for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return t;
}

// A positive finite number under `key`, else 0.
double positive(const Json& obj, const char* key) {
  auto v = platform::get_number(obj, key);
  return v && std::isfinite(*v) && *v > 0 ? *v : 0.0;
}

std::string type_name(const std::exception& e) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                              std::free);
  std::string full = status == 0 && name ? name.get() : typeid(e).name();
  size_t cut = full.rfind("::");
  return cut == std::string::npos ? full : full.substr(cut + 2);
}

Json short_answer(const char* key, const std::string& text) {
  return Json{{"runner", nullptr}, {"score", 0}, {key, text}};
}

// The picker's price: the call's own cost when it has one, else the usage at the default rates.
// No web search is offered, so none is counted.
Json priced_stats(const core::TokenStats& t) {
  double cost = t.cost_usd;
  if (!(cost != 0.0) || !std::isfinite(cost))
    cost = (t.input * 3.0 + t.output * 15.0 + t.cache_read * 0.3 + t.cache_write * 3.75) / 1'000'000.0;
  return Json{{"input", t.input},
              {"output", t.output},
              {"cache_read", t.cache_read},
              {"cache_write", t.cache_write},
              {"web_searches", 0},
              {"model", t.model},
              {"cost_usd", round_to(cost, 5)}};
}

// Percent change of `now` against `before`, 2 decimals; 0 when `before` is not positive.
double move_pct(double now, double before) {
  if (!(before > 0)) return 0.0;
  return round_to((now - before) / before * 100.0, 2);
}

void five_minute_moves(brokers::BrokerAdapter& b, RunnerPickerRow& row) {
  if (!b.offers(brokers::Feature::request_history)) return;
  brokers::HistoryRequest req;
  req.ticker = row.ticker;
  req.duration = "1800 S";
  req.bar_size = "5 mins";
  req.what_to_show = "TRADES";
  req.use_rth = false;
  req.wait = 6s;
  brokers::HistoryAnswer got = b.request_history(req);
  if (!got.ok) {
    print_line("⚠️ runner_picker bars " + row.ticker + ": " +
               (got.timeout ? std::string("timeout 6s") : got.error.empty() ? "barres indisponibles" : got.error));
    return;
  }
  const auto& bars = got.bars;
  const size_t n = bars.size();
  if (n >= 2) row.move_5min_pct = move_pct(bars[n - 1].close, bars[n - 2].close);
  if (n >= 3) row.move_prev5min_pct = move_pct(bars[n - 2].close, bars[n - 3].close);
}

// One gainer row measured, or nothing when it is left out.
std::optional<RunnerPickerRow> measure(brokers::BrokerAdapter& b, const Json& gainer, const std::string& ticker,
                                       const RunnerPickerSeams& seams) {
  Json q = b.get_quote(ticker);
  if (!q.is_object()) q = Json::object();
  RunnerPickerRow row;
  row.ticker = ticker;
  double price = positive(q, "last");
  if (price <= 0) price = positive(q, "price");
  if (price <= 0) price = positive(gainer, "price");
  long long volume = platform::int_or(q, "volume", 0);
  if (volume <= 0) volume = platform::int_or(gainer, "volume", 0);
  const double spread = platform::num_or(q, "spread_pct", 0.0);
  const double high = positive(q, "high");
  if (price <= 0 || volume < kMinVolume) return std::nullopt;
  if (spread > kMaxSpreadPct) return std::nullopt;

  row.price = round_to(price, 4);
  row.change_pct = round_to(platform::num_or(gainer, "change_pct", 0.0), 1);
  row.volume = volume;
  row.spread_pct = round_to(spread, 2);
  row.hod = high > 0 && price >= high * (1.0 - kHodBand);

  Json fund = seams.fund_profile ? seams.fund_profile(ticker) : _fund_profile(ticker);
  const double fl = fund.is_object() ? positive(fund, "float_shares") : 0.0;
  if (fl > 0) {
    row.float_shares = fl;
    float_memory().set(ticker, fl);
    row.float_traded_pct = round_to(static_cast<double>(volume) / fl * 100.0, 1);
  }

  const double avg = positive(gainer, "avg_volume");
  row.relvol = avg > 0 ? round_to(static_cast<double>(volume) / avg, 1) : 0.0;
  row.relvol_prev_scan = relvol_memory().get(ticker).value_or(row.relvol);
  row.relvol_delta = round_to(row.relvol - row.relvol_prev_scan, 1);
  relvol_memory().set(ticker, row.relvol);

  five_minute_moves(b, row);
  return row;
}

std::string text_of(const Json& obj, const char* key, const char* fallback) {
  if (!obj.contains(key) || obj[key].is_null()) return fallback;
  const Json& v = obj[key];
  return v.is_string() ? platform::make_valid_utf8(v.get<std::string>()) : v.dump();
}

std::string dump(const Json& j) { return platform::dump_compact(j); }

}  // namespace

Json RunnerPickerRow::to_json() const {
  return Json{{"ticker", ticker},
              {"price", price},
              {"change_pct", change_pct},
              {"volume", volume},
              {"float_shares", float_shares},
              {"float_traded_pct", float_traded_pct},
              {"relvol", relvol},
              {"relvol_prev_scan", relvol_prev_scan},
              {"relvol_delta", relvol_delta},
              {"spread_pct", spread_pct},
              {"cvd_pct", nullptr},
              {"hod", hod},
              {"move_5min_pct", move_5min_pct},
              {"move_prev5min_pct", move_prev5min_pct}};
}

std::optional<Json> _parse_runner_answer(const std::string& raw) {
  if (auto whole = platform::parse_json(raw); whole && whole->is_object()) return *whole;
  const size_t open = raw.find('{');
  const size_t close = raw.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::string error;
  auto span = platform::parse_json(std::string_view(raw).substr(open, close - open + 1), &error);
  if (!span) throw std::runtime_error("réponse runner picker illisible : " + error);
  if (!span->is_object()) throw std::runtime_error("réponse runner picker illisible : objet JSON attendu");
  return *span;
}

std::string run_runner_picker_scan(brokers::BrokerAdapter* ibkr_manager, const std::string& current_position,
                                   double current_pnl_pct, const std::string& /*lang*/,
                                   const RunnerPickerSeams& seams) {
  platform::Clock& clock = seams.clock ? *seams.clock : platform::system_clock();
  std::optional<core::TokenStats> stats;
  try {
    const std::string scan_time = _now_et(clock).format("%H:%M ET");
    if (!ibkr_manager || !ibkr_manager->connected()) return dump(short_answer("error", "broker non connecté"));
    brokers::BrokerAdapter& b = *ibkr_manager;

    Json gainers = b.get_top_gainers(10);
    if (!gainers.is_array() || gainers.empty()) return dump(short_answer("reasoning", "Aucun gainer disponible"));

    const std::string focus = upper_trim(current_position);
    std::vector<RunnerPickerRow> rows;
    const size_t n = std::min<size_t>(gainers.size(), kRowsChecked);
    for (size_t i = 0; i < n; ++i) {
      const Json& g = gainers[i];
      if (!g.is_object()) continue;
      std::string ticker = upper_trim(platform::str_or(g, "ticker", ""));
      if (ticker.empty()) ticker = upper_trim(platform::str_or(g, "symbol", ""));
      if (ticker.empty() || ticker == focus) continue;
      try {
        if (auto row = measure(b, g, ticker, seams)) rows.push_back(std::move(*row));
      } catch (const std::exception& e) {
        print_line("⚠️ runner_picker " + ticker + ": " + e.what());
      }
    }
    if (rows.empty()) return dump(short_answer("reasoning", "Aucun candidat momentum"));

    const std::string skill = core::_load_skill_file("runner-picker");
    if (platform::trim(skill).empty()) return dump(short_answer("error", "SKILL runner-picker introuvable"));

    Json candidates = Json::array(), sent = Json::array();
    for (const auto& r : rows) {
      candidates.push_back(r.to_json());
      sent.push_back(r.ticker);
    }
    const Json payload = {{"current_position", current_position},
                          {"current_pnl_pct", round_to(current_pnl_pct, 1)},
                          {"scan_time", scan_time},
                          {"candidates", candidates}};
    const std::string message = "## DONNÉES TEMPS RÉEL — " + scan_time + "\n\n```json\n" +
                                platform::dump_pretty(payload) +
                                "\n```\n\nRetourne UNIQUEMENT le JSON de sortie défini dans le SKILL. "
                                "Aucun texte avant ou après.";

    core::ClaudeCallOptions call;
    call.instruction_suffix = "";
    call.max_web_searches = 0;
    call.max_tokens = kMaxTokens;
    call.model_override = core::MICRO_MODEL;
    auto [raw, ts] = core::_call_claude(skill, message, call);
    stats = ts;

    Json answer = _parse_runner_answer(raw).value_or(Json{{"runner", nullptr}, {"score", 0}});
    Json runner = nullptr;
    if (answer.contains("runner") && answer["runner"].is_string()) {
      std::string r = upper_trim(answer["runner"].get<std::string>());
      if (!r.empty()) runner = platform::make_valid_utf8(r);
    }
    long long score = 0;
    if (auto s = platform::get_number(answer, "score"); s && std::isfinite(*s)) score = static_cast<long long>(*s);
    // Only a ticker this rescan measured can be a runner: a name the model brings from elsewhere
    // has no live figure behind it.
    if (runner.is_string() && std::find(sent.begin(), sent.end(), runner) == sent.end()) {
      print_line("⚠️ Runner picker — runner " + runner.get<std::string>() + " hors des candidats envoyés → ignoré");
      runner = nullptr;
      score = 0;
    }

    Json result = {{"runner", runner},
                   {"score", score},
                   {"signal_type", text_of(answer, "signal_type", "none")},
                   {"alert_level", text_of(answer, "alert_level", "none")},
                   {"reasoning", text_of(answer, "reasoning", "")},
                   {"vs_position", text_of(answer, "vs_current_position", "")},
                   {"candidates", sent},
                   {"token_stats", priced_stats(ts)}};
    print_line("⚡ Runner picker [" + scan_time + "] : runner=" +
               (runner.is_null() ? std::string("None") : runner.get<std::string>()) +
               " score=" + std::to_string(score) + " signal=" + result["signal_type"].get<std::string>() +
               " alert=" + result["alert_level"].get<std::string>());
    print_line("   " + platform::utf8_cut(result["reasoning"].get<std::string>(), 120));
    return dump(result);
  } catch (const std::exception& e) {
    print_line("❌ run_runner_picker_scan : " + type_name(e) + ": " + e.what());
    Json r = short_answer("error", e.what());
    // A paid call that failed afterwards still reaches the engine's cost accounting.
    if (stats) r["token_stats"] = priced_stats(*stats);
    return dump(r);
  }
}

}  // namespace zetrona::selection
