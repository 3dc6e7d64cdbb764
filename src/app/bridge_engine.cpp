#include "app/bridge_engine.hpp"

#include "app/bridge_settings.hpp"
#include "app/scanner_api.hpp"
#include "brokers/adapter.hpp"
#include "core/config_manager.hpp"
#include "engine/jorvane.hpp"
#include "engine/trader_inputs.hpp"
#include "platform/numbers.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"
#include "selection/jorvane_scan_forex.hpp"

#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace zetrona::app {

namespace cb = page_callbacks;

namespace {

Json refusal(const std::string& message) { return Json{{"ok", false}, {"message", message}}; }

bool is_connected(brokers::BrokerAdapter* b) { return b && b->connected(); }

// A number typed by the trader: a JSON number, or a text that reads whole as one.
std::optional<double> number_arg(const Json& args, size_t i, const std::string& fallback) {
  Json v = arg_at(args, i);
  if (v.is_number()) {
    double d = v.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  std::string text = v.is_null() ? fallback : v.is_string() ? v.get<std::string>() : platform::dump_compact(v);
  return platform::parse_number(platform::trim(text));
}

// The trader profile of a market: its own key, else `trader_profile`.
Json market_profile(const Json& settings, const std::string& market) {
  std::string key = market == "crypto"  ? "trader_profile_crypto"
                    : market == "forex" ? "trader_profile_forex"
                                        : "trader_profile_intraday";
  if (settings.contains(key) && settings[key].is_object() && !settings[key].empty()) return settings[key];
  return settings.contains("trader_profile") && settings["trader_profile"].is_object() ? settings["trader_profile"]
                                                                                       : Json::object();
}

bool nonzero(const Json& profile, const char* key) {
  auto v = platform::get_number(profile, key);
  return v && *v != 0;
}

// Steps 1 and 2 of a start: the Claude key and the market's profile. The refusal, if any.
std::optional<Json> key_and_profile_refusal(const std::string& market) {
  if (platform::trim(effective_anthropic_key()).size() < 10) return refusal(START_NO_KEY);
  Json profile = market_profile(core::load_config(), market);
  if (auto r = engine::profile_risk_refusal(profile)) return refusal(*r);
  if (!nonzero(profile, "capital") || !nonzero(profile, "risk")) return refusal(START_NO_PROFILE);
  return std::nullopt;
}

// The engine's broker for a market: (broker, market) or the refusal text.
struct BrokerChoice {
  brokers::BrokerAdapter* broker = nullptr;
  std::string market;
  std::string refusal;
};
BrokerChoice broker_for_market(const BridgeContext& ctx, const std::string& market) {
  if (market == "crypto") {
    if (is_connected(ctx.kraken)) return {ctx.kraken, "crypto", ""};
    if (is_connected(ctx.bitunix)) return {ctx.bitunix, "crypto", ""};
    return {nullptr, "crypto", START_NO_CRYPTO};
  }
  if (market == "forex") {
    if (is_connected(ctx.ibkr)) return {ctx.ibkr, "forex", ""};
    if (is_connected(ctx.oanda)) return {ctx.oanda, "forex", ""};
    return {nullptr, "forex", START_NO_FOREX};
  }
  if (is_connected(ctx.ibkr)) return {ctx.ibkr, "intraday", ""};
  return {nullptr, "intraday", START_NO_IBKR};
}

bool engine_busy(engine::JorvaneManager& jv) { return jv.active() || !jv.position().is_null(); }

std::string upper_trim(const std::string& s) { return platform::to_upper_ascii(platform::trim(s)); }

// Tickers of the cool-down map whose expiry is still ahead.
std::map<std::string, double> still_cooling(engine::JorvaneManager& jv) {
  const double now = platform::to_epoch(jv.clock().now());
  std::map<std::string, double> out;
  for (const auto& [ticker, expiry] : jv._rejected_today.get())
    if (expiry > now) out[ticker] = expiry;
  return out;
}

std::string forex_scan(const BridgeContext& ctx, const std::string& lang) {
  engine::JorvaneManager& jv = *ctx.engine;
  brokers::BrokerAdapter* b = jv.broker() ? jv.broker() : ctx.ibkr;
  return jv.seams().run_jorvane_scan_forex(lang, b, still_cooling(jv));
}

}  // namespace

Json kill_zone_status(platform::WallTime now) {
  auto zone = selection::_get_active_kill_zone(now);
  return Json{{"active", zone.has_value()},
              {"kill_zone_name", zone ? Json(zone->name) : Json()},
              {"time_utc", platform::utc_parts(now).format("%H:%M") + " UTC"},
              {"next_kill_zone", zone ? Json() : Json(selection::_get_next_kill_zone(now))},
              {"market_closed", selection::_is_market_closed_forex(now)}};
}

std::string get_premarket_status(engine::JorvaneManager& jv) {
  try {
    auto pm = jv._pm_intel;
    if (!pm) return platform::dump_compact(Json{{"error", "PreMarketIntel non initialisé"}, {"running", false}});
    return platform::dump_compact(pm->get_status());
  } catch (const std::exception& e) {
    return platform::dump_compact(Json{{"error", e.what()}, {"running", false}});
  }
}

Json get_jv_status_pm_fields(engine::JorvaneManager& jv) {
  Json out = {{"pm_intel_running", false}, {"pm_priority_count", 0}, {"pm_top_pick", nullptr}};
  try {
    auto pm = jv._pm_intel;
    if (!pm) return out;
    bool running = pm->is_running();
    Json list = pm->get_priority_candidates();
    Json top = pm->get_top_pick();
    out["pm_intel_running"] = running;
    out["pm_priority_count"] = list.is_array() ? list.size() : 0;
    out["pm_top_pick"] = top.is_object() && top.contains("ticker") ? top["ticker"] : Json();
  } catch (const std::exception&) {
    return Json{{"pm_intel_running", false}, {"pm_priority_count", 0}, {"pm_top_pick", nullptr}};
  }
  return out;
}

Json sample_premarket_update() {
  auto row = [](const char* t, const char* mod, int score, const char* strat, double level, const char* trap,
                const char* inval) {
    return Json{{"ticker", t},        {"pm_modifier", mod},       {"score_jv", score},
                {"open_strategy", strat}, {"watch_level", level}, {"pmh", level},
                {"bull_trap_risk", trap}, {"invalidation", inval}, {"traded", false},
                {"demoted", false}};
  };
  return Json{{"type", "premarket_intel_update"},
              {"window", 2},
              {"top_pick", "ABCD"},
              {"top_pick_reason", "Score JV ★4 + AH confirme + bull trap LOW + OBR probable"},
              {"confirmed", 2},
              {"neutral", 1},
              {"weakened", 1},
              {"invalidated", 0},
              {"macro_bias", "BULLISH"},
              {"macro_notes", "MODE TEST — données fictives pour validation UI"},
              {"monitor_log", Json::array({{{"ticker", "ZZZZ"}, {"score", 42}, {"reason", "Float 35M trop lourd — radar seulement"}}})},
              {"watchlist", Json::array({row("ABCD", "CONFIRM", 4, "MOMENTUM", 4.85, "LOW", "sous $4.20"),
                                         row("WXYZ", "CONFIRM", 3, "BREAKOUT", 2.1, "MODERATE", "sous $1.85"),
                                         row("MNOP", "NEUTRAL", 3, "PULLBACK", 7.5, "HIGH", "sous $6.90")})}};
}

Json sample_premarket_end() {
  return Json{{"type", "premarket_intel_end"}, {"windows", Json::array({1, 2, 3, 4})}, {"final_watchlist", Json::array()}};
}

void register_engine_methods(ScannerAPI& api, const BridgeContext& ctx) {
  // The bridge's starts, one at a time (the injection's auto-start included).
  auto start_mu = std::make_shared<std::mutex>();

  api.add_method("jorvane_start", [&api, ctx, start_mu](const Json& args) {
    const std::string mode = arg_text(args, 0, "SEMI_AUTO");
    const std::string loss_text = arg_text(args, 1, "-100.0");
    const std::string ticker = arg_text(args, 2);
    const std::string market = arg_text(args, 3, "intraday");
    const std::string loop = arg_text(args, 4, "false");
    return api.run_async_record(cb::JvStartResult, [ctx, start_mu, mode, loss_text, ticker, market, loop]() -> Json {
      std::lock_guard one(*start_mu);
      engine::JorvaneManager& jv = *ctx.engine;
      // A position kept by a stop that could not reach its broker, with nobody watching it: the
      // start takes it back on the broker and market that hold it, and the engine's recovery
      // watches it or forgets it.
      const bool remembered = !jv.active() && !jv.position().is_null() && !jv._monitor_alive() && jv.broker();
      if (engine_busy(jv) && !remembered) return refusal(START_ACTIVE);
      if (auto r = key_and_profile_refusal(market)) return *r;
      auto loss = platform::parse_number(platform::trim(loss_text));
      if (!loss) return refusal("❌ Perte max du jour invalide : « " + platform::utf8_cut(loss_text, 40) + " » n'est pas un nombre");
      if (remembered) return jv.start(mode, *loss, loop == "true");
      BrokerChoice choice = broker_for_market(ctx, market);
      if (!choice.broker) return refusal(choice.refusal);
      if (jv.broker() != choice.broker) jv.set_broker(choice.broker);
      jv._market_mode.set(choice.market);
      std::string forced = upper_trim(ticker);
      if (!forced.empty()) {
        jv.set_forced_ticker(forced);
        platform::print_line("🦅 JORVANE forced_ticker=" + forced);
      }
      return jv.start(mode, *loss, loop == "true");
    });
  });

  api.add_method("jorvane_stop", [&api, ctx](const Json&) {
    return api.run_async_record(cb::JvStopResult, [ctx] { return ctx.engine->stop(); });
  });

  api.add_method("jorvane_status", [&api, ctx](const Json& args) {
    // The page's name only chooses between the two known callbacks; it never enters a script.
    const bool l2 = arg_text(args, 0, cb::JvStatusResult.name) == cb::JvL2StatusResult.name;
    const std::string market = arg_text(args, 1);
    return api.run_async(l2 ? cb::JvL2StatusResult : cb::JvStatusResult, [ctx, market] {
      engine::JorvaneManager& jv = *ctx.engine;
      if ((market == "intraday" || market == "crypto" || market == "forex") && !jv.active()) jv._market_mode.set(market);
      return jv.status_text();
    });
  });

  api.add_method("jorvane_approve", [&api, ctx](const Json& args) {
    std::optional<double> entry = number_arg(args, 0, "0"), stop = number_arg(args, 1, "0"),
                          target = number_arg(args, 2, "0"), qty = number_arg(args, 3, "0");
    return api.run_async_record(cb::JvApproveResult, [ctx, entry, stop, target, qty] {
      std::optional<double> e, s, t, q;
      if (entry && stop && target && qty) {  // one unreadable value: no override at all
        if (*entry > 0) e = *entry;
        if (*stop > 0) s = *stop;
        if (*target > 0) t = *target;
        if (std::trunc(*qty) > 0) q = std::trunc(*qty);
      }
      return ctx.engine->approve_trade(e, s, t, q);
    });
  });

  api.add_method("jorvane_reject", [&api, ctx](const Json&) {
    return api.run_async_record(cb::JvRejectResult, [ctx] { return ctx.engine->reject_trade(); });
  });

  api.add_method("jorvane_inject_candidate", [&api, ctx, start_mu](const Json& args) {
    const std::string text = arg_text(args, 0, "{}");
    const std::string market = arg_text(args, 1, "intraday");
    return api.run_async_record(cb::JvInjectResult, [ctx, start_mu, text, market]() -> Json {
      std::string error;
      auto candidate = platform::parse_json(text, &error);
      if (!candidate) return refusal("JSON invalide : " + error);
      engine::JorvaneManager& jv = *ctx.engine;
      {
        std::lock_guard one(*start_mu);
        if (!jv.active()) {
          platform::print_line("🦅 inject_candidate — JORVANE non actif, démarrage auto mode:" + market);
          if (auto r = key_and_profile_refusal(market)) return *r;
          brokers::BrokerAdapter* b = ctx.ibkr;
          if (market == "crypto") {
            b = is_connected(ctx.kraken) ? ctx.kraken : is_connected(ctx.bitunix) ? ctx.bitunix : nullptr;
            if (!b) return refusal("Broker crypto non connecté");
          }
          if (jv.broker() != b) jv.set_broker(b);
          jv._market_mode.set(market);
          Json started = jv.start("SEMI_AUTO");
          if (!platform::bool_or(started, "ok", false)) return started;
          for (int i = 0; i < 30 && !jv.active(); ++i) jv.clock().sleep_for(std::chrono::milliseconds(100));
        }
      }
      return jv.inject_candidate(*candidate, market);
    });
  });

  api.add_method("jv_trade_ticker", [ctx](const Json& args) {
    try {
      const std::string ticker = arg_text(args, 0);
      static const char* const fields[5] = {"prix d'entrée", "stop", "objectif", "quantité", "scaling (%)"};
      std::optional<double> nums[5] = {number_arg(args, 1, "0"), number_arg(args, 2, "0"), number_arg(args, 3, "0"),
                                       number_arg(args, 4, "0"), number_arg(args, 5, "100")};
      for (int i = 0; i < 5; ++i)
        if (!nums[i])
          return platform::dump_compact(refusal(std::string("❌ Trade direct refusé — ") + fields[i] + " illisible : « " +
                                                platform::utf8_cut(arg_text(args, i + 1), 40) + " » n'est pas un nombre."));
      // Values pass as typed: the engine refuses a negative one instead of reading it as "none".
      double qty = std::trunc(*nums[3]);
      double scaling = *nums[4] == 0 ? 100.0 : *nums[4];
      return platform::dump_compact(ctx.engine->jv_trade_ticker(ticker, *nums[0], *nums[1], *nums[2], qty, scaling));
    } catch (const std::exception& e) {
      return platform::dump_compact(refusal(std::string("❌ Trade direct impossible : ") + e.what()));
    }
  });

  api.add_method("get_watchlist", [ctx](const Json&) {
    try {
      Json wl = ctx.engine->get_watchlist();
      return platform::dump_compact(wl.is_array() ? wl : Json::array());
    } catch (const std::exception&) {
      return std::string("[]");
    }
  });
  api.add_method("jv_add_to_watchlist", [ctx](const Json& args) {
    try {
      std::string ticker = upper_trim(arg_text(args, 0));
      if (ticker.empty()) return platform::dump_compact(refusal("Ticker manquant"));
      ctx.engine->_add_to_watchlist(ticker, "manual", 0, 0.0, "", 3.0);
      return platform::dump_compact(Json{{"ok", true}});
    } catch (const std::exception& e) {
      return platform::dump_compact(refusal(e.what()));
    }
  });
  api.add_method("jv_remove_from_watchlist", [ctx](const Json& args) {
    try {
      return platform::dump_compact(ctx.engine->remove_from_watchlist(upper_trim(arg_text(args, 0))));
    } catch (const std::exception& e) {
      return platform::dump_compact(refusal(e.what()));
    }
  });
  api.add_method("jv_clear_watchlist", [ctx](const Json&) {
    try {
      return platform::dump_compact(ctx.engine->clear_watchlist());
    } catch (const std::exception& e) {
      return platform::dump_compact(refusal(e.what()));
    }
  });

  // Today's journal entries still on an estimate are read again from the broker's fills; the
  // answer carries the count and the close-failed record that remains.
  api.add_method("jv_reconcile_journal", [&api, ctx](const Json&) {
    return api.run_async_record(cb::JvReconcileResult, [ctx] {
      try {
        const int n = ctx.engine->reconcile_journal(true);
        Json st = ctx.engine->status_dict();
        return Json{{"ok", true}, {"reconciled", n}, {"close_failed", st.value("close_failed", Json(nullptr))}};
      } catch (const std::exception& e) {
        return refusal(e.what());
      }
    });
  });

  api.add_method("jorvane_scan", [&api, ctx](const Json&) {
    const std::string lang = api._get_lang();
    engine::JorvaneManager& jv = *ctx.engine;
    if (jv._market_mode.get() == "forex")
      return api.run_async(cb::JorvaneForexScanResult, [ctx, lang] { return forex_scan(ctx, lang); });
    return api.run_async(cb::JorvaneScanResult, [ctx, lang] {
      engine::JorvaneManager& e = *ctx.engine;
      engine::ScanRequest req;
      req.lang = lang;
      req.broker = e.broker() ? e.broker() : ctx.ibkr;
      req.broker_mode = req.broker && req.broker->is_crypto() ? "crypto" : "stock";
      return e.seams().run_jorvane_scan(req);
    });
  });
  api.add_method("jorvane_scan_forex", [&api, ctx](const Json&) {
    const std::string lang = api._get_lang();
    return api.run_async(cb::JorvaneForexScanResult, [ctx, lang] { return forex_scan(ctx, lang); });
  });

  api.add_method("get_forex_kill_zone_status", [&api, ctx](const Json&) {
    return api.run_async_record(cb::ForexKillZoneResult, [ctx] { return kill_zone_status(ctx.clock->now()); });
  });
  api.add_method("get_premarket_status", [&api, ctx](const Json&) {
    return api.run_async(cb::GetPremarketStatus, [ctx] { return get_premarket_status(*ctx.engine); });
  });
  api.add_method("get_jv_status_pm_fields", [ctx](const Json&) {
    return platform::dump_compact(get_jv_status_pm_fields(*ctx.engine));
  });
  api.add_method("debug_premarket_test", [&api](const Json&) {
    api.push_record(cb::PreMarketIntelDebug, sample_premarket_update());
    return platform::dump_compact(Json{{"ok", true}, {"message", "Test pre-market UI envoyé"}});
  });
  api.add_method("debug_premarket_end", [&api](const Json&) {
    api.push_record(cb::PreMarketIntelDebug, sample_premarket_end());
    return platform::dump_compact(Json{{"ok", true}, {"message", "Test pre-market END envoyé"}});
  });
}

}  // namespace zetrona::app
