#include "app/bridge_brokers.hpp"

#include "app/scanner_api.hpp"
#include "app/startup.hpp"
#include "brokers/adapter.hpp"
#include "core/config_manager.hpp"
#include "engine/jorvane.hpp"
#include "platform/numbers.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"
#include "selection/jorvane_scan_forex.hpp"

#include <cmath>
#include <exception>

namespace zetrona::app {

namespace cb = page_callbacks;

namespace {

bool is_connected(brokers::BrokerAdapter* b) { return b && b->connected(); }
bool engine_busy(engine::JorvaneManager& jv) { return jv.active() || !jv.position().is_null(); }
std::string upper_trim(const std::string& s) { return platform::to_upper_ascii(platform::trim(s)); }

std::string answer(bool ok, const std::string& message, brokers::BrokerAdapter* b) {
  return platform::dump_compact(Json{{"ok", ok}, {"message", message}, {"status", b ? b->status_label() : ""}});
}

Json not_connected(const char* venue) {
  return Json{{"ok", false}, {"message", std::string(venue) + " non connecté — aucune valeur chargée"}};
}

std::string failure(const std::string& message) {
  return platform::dump_compact(Json{{"ok", false}, {"message", message}, {"status", ""}});
}

// Hands `b` to an idle engine; a running session keeps its broker.
void hand_over(const BridgeContext& ctx, brokers::BrokerAdapter* b, const char* name) {
  try {
    engine::JorvaneManager& jv = *ctx.engine;
    if (!b || engine_busy(jv) || jv.broker() == b) return;
    jv.set_broker(b);
  } catch (const std::exception& e) {
    platform::print_line(std::string("⚠️ set_broker(") + name + ") après connexion : " + e.what());
  }
}

std::string adapter_status(brokers::BrokerAdapter* b) {
  return platform::dump_compact(Json{{"connected", is_connected(b)}, {"status", b ? b->status_label() : ""}});
}

// A stored secret when the page sends none (the page never holds the stored ones).
std::string given_or_stored(const std::string& given, const Json& settings, const char* key) {
  std::string v = platform::trim(given);
  return v.empty() ? platform::str_or(settings, key, "") : v;
}

// The crypto connects: keys stored, then the adapter's connect with them.
std::string connect_crypto(const BridgeContext& ctx, brokers::BrokerAdapter* b, const Json& args, const char* key_name,
                           const char* secret_name, const char* label) {
  const std::string key_in = platform::trim(arg_text(args, 0)), secret_in = platform::trim(arg_text(args, 1));
  Json stored = core::load_config();
  const std::string key = given_or_stored(key_in, stored, key_name);
  const std::string secret = given_or_stored(secret_in, stored, secret_name);
  if (!key_in.empty() || !secret_in.empty())
    core::update_config([&](Json& c) {
      if (!key_in.empty()) c[key_name] = key_in;
      if (!secret_in.empty()) c[secret_name] = secret_in;
    });
  auto [ok, message] = b->connect(Json{{"api_key", key}, {"secret_key", secret}});
  if (ok) hand_over(ctx, b, label);
  return answer(ok, message, b);
}

// Disconnects `b` after the engine stop rule, then hands the fallback to an idle engine.
std::string disconnect_with_fallback(const BridgeContext& ctx, brokers::BrokerAdapter* b, brokers::BrokerAdapter* fallback,
                                     const char* label) {
  _stop_jv_if_running_on(ctx, b);
  std::string message = b->disconnect();
  if (fallback) hand_over(ctx, fallback, label);
  return answer(true, message, b);
}

std::optional<int> whole_port(const Json& args) {
  Json v = arg_at(args, 1);
  if (v.is_null()) return 7497;
  if (v.is_number_integer()) return v.get<int>();
  std::optional<double> d;
  if (v.is_number_float())
    d = v.get<double>();
  else if (v.is_string())
    d = platform::parse_number(platform::trim(v.get<std::string>()));
  if (!d || *d != std::trunc(*d) || *d < 1 || *d > 65535) return std::nullopt;
  return static_cast<int>(*d);
}

}  // namespace

std::string effective_data_tier(const BridgeContext& ctx) {
  brokers::BrokerAdapter* own = ctx.engine ? ctx.engine->broker() : nullptr;
  if (is_connected(own)) return own->data_tier();
  for (brokers::BrokerAdapter* b : {ctx.bitunix, ctx.kraken, ctx.oanda, ctx.ibkr})
    if (is_connected(b)) return b->data_tier();
  return brokers::BrokerAdapter::TIER_3;
}

Json broker_status(const BridgeContext& ctx) {
  Json s = core::load_config();
  return Json{{"connected", is_connected(ctx.ibkr)},
              {"status", ctx.ibkr ? ctx.ibkr->status_label() : ""},
              {"host", platform::str_or(s, "ibkr_host", "127.0.0.1")},
              {"port", platform::int_or(s, "ibkr_port", 7497)},
              {"ib_available", availability().ib},
              {"kraken_connected", is_connected(ctx.kraken)},
              {"bitunix_connected", is_connected(ctx.bitunix)},
              {"oanda_connected", is_connected(ctx.oanda)},
              {"oanda_status", ctx.oanda ? ctx.oanda->status_label() : "Module non disponible"},
              {"data_tier", effective_data_tier(ctx)}};
}

void _stop_jv_if_running_on(const BridgeContext& ctx, brokers::BrokerAdapter* adapter) {
  const std::string name = adapter ? adapter->name() : "?";
  try {
    engine::JorvaneManager& jv = *ctx.engine;
    if (!adapter || !jv.active() || jv.broker() != adapter) return;
    jv._log_event("BROKER_LOST",
                  "🔌 " + name +
                      " déconnecté — JORVANE tournait sur ce broker, arrêt automatique (un moteur sans broker ne peut ni "
                      "lire ni sortir).",
                  "WARN");
    jv.stop();
  } catch (const std::exception& e) {
    platform::print_line("⚠️ _stop_jv_if_running_on(" + name + ") : " + e.what());
  }
}

void register_broker_methods(ScannerAPI& api, const BridgeContext& ctx) {
  api.add_method("connect_ibkr", [ctx](const Json& args) {
    const std::string host = platform::trim(arg_text(args, 0, "127.0.0.1"));
    auto port = whole_port(args);
    if (!port) return failure("Port invalide : un nombre entier entre 1 et 65535 est attendu");
    core::update_config([&](Json& c) {
      c["ibkr_host"] = host;
      c["ibkr_port"] = *port;
    });
    auto [ok, message] = ctx.ibkr->connect(Json{{"host", host}, {"port", *port}});
    if (ok && !is_connected(ctx.kraken) && !is_connected(ctx.bitunix)) hand_over(ctx, ctx.ibkr, "IBKR");
    return answer(ok, message, ctx.ibkr);
  });
  api.add_method("disconnect_ibkr", [ctx](const Json&) { return disconnect_with_fallback(ctx, ctx.ibkr, nullptr, "IBKR"); });

  api.add_method("connect_bitunix", [ctx](const Json& args) {
    return connect_crypto(ctx, ctx.bitunix, args, "bitunix_api_key", "bitunix_api_secret", "Bitunix");
  });
  api.add_method("disconnect_bitunix", [ctx](const Json&) {
    _stop_jv_if_running_on(ctx, ctx.bitunix);
    std::string message = ctx.bitunix->disconnect();
    const bool kraken = is_connected(ctx.kraken);
    hand_over(ctx, kraken ? ctx.kraken : ctx.ibkr, kraken ? "Kraken" : "IBKR");
    return answer(true, message, ctx.bitunix);
  });
  api.add_method("connect_kraken", [ctx](const Json& args) {
    if (!ctx.kraken) return failure(KRAKEN_UNAVAILABLE);
    return connect_crypto(ctx, ctx.kraken, args, "kraken_api_key", "kraken_api_secret", "Kraken");
  });
  api.add_method("disconnect_kraken", [ctx](const Json&) {
    if (!ctx.kraken) return failure(KRAKEN_UNAVAILABLE);
    _stop_jv_if_running_on(ctx, ctx.kraken);
    std::string message = ctx.kraken->disconnect();
    const bool bitunix = is_connected(ctx.bitunix);
    hand_over(ctx, bitunix ? ctx.bitunix : ctx.ibkr, bitunix ? "Bitunix" : "IBKR");
    return answer(true, message, ctx.kraken);
  });

  api.add_method("connect_oanda", [ctx](const Json& args) {
    if (!ctx.oanda) return failure(OANDA_NOT_FOUND);
    const std::string key_in = platform::trim(arg_text(args, 0)), account = platform::trim(arg_text(args, 1));
    const std::string practice_text = platform::to_lower_ascii(platform::trim(arg_text(args, 2, "true")));
    const bool practice = !(practice_text == "false" || practice_text == "0" || practice_text == "no");
    const std::string key = given_or_stored(key_in, core::load_config(), "oanda_api_key");
    core::update_config([&](Json& c) {
      if (!key_in.empty()) c["oanda_api_key"] = key_in;
      c["oanda_account_id"] = account;
      c["oanda_practice"] = practice;
    });
    auto [ok, message] = ctx.oanda->connect(Json{{"api_key", key}, {"account_id", account}, {"practice", practice}});
    // The adapter's own refusal of missing credentials is English; the trader reads French.
    if (!ok && message == "API key and Account ID required") message = OANDA_CREDENTIALS_REQUIRED;
    if (ok) hand_over(ctx, ctx.oanda, "Oanda");
    return answer(ok, message, ctx.oanda);
  });
  api.add_method("disconnect_oanda", [ctx](const Json&) {
    if (!ctx.oanda) return failure(OANDA_UNAVAILABLE);
    return disconnect_with_fallback(ctx, ctx.oanda, ctx.ibkr, "IBKR");
  });

  api.add_method("get_broker_status", [ctx](const Json&) { return platform::dump_compact(broker_status(ctx)); });
  api.add_method("get_bitunix_status", [ctx](const Json&) { return adapter_status(ctx.bitunix); });
  api.add_method("get_kraken_status", [ctx](const Json&) {
    if (!ctx.kraken) return platform::dump_compact(Json{{"connected", false}, {"status", KRAKEN_UNAVAILABLE}});
    return adapter_status(ctx.kraken);
  });
  api.add_method("get_oanda_status", [ctx](const Json&) {
    if (!ctx.oanda) return platform::dump_compact(Json{{"connected", false}, {"status", "Module non disponible"}});
    return adapter_status(ctx.oanda);
  });

  api.add_method("get_live_quote", [&api, ctx](const Json& args) {
    const std::string ticker = upper_trim(arg_text(args, 0));
    return api.run_async_record(cb::JvL2QuoteResult, [ctx, ticker] {
      Json q = ctx.ibkr->get_quote(ticker);
      return q.is_object() ? q : Json::object();
    });
  });
  // A venue that is not connected answers a refusal, never an empty list the page would count as
  // "0 valeurs".
  api.add_method("get_top_gainers_tws", [&api, ctx](const Json&) {
    return api.run_async_pushing([&api, ctx] {
      if (!is_connected(ctx.ibkr)) {
        api.push_record(cb::TopGainersResult, not_connected("IBKR"));
        return;
      }
      Json rows;
      try {
        rows = ctx.ibkr->get_top_gainers(15);
      } catch (const std::exception& e) {
        rows = worker_error_record(e.what());
      }
      api.push_record(cb::TopGainersResult, rows.is_array() || rows.is_object() ? rows : Json::array());
      // The pulse follows the gainers, only when the adapter holds one after that fetch.
      Json pulse = ctx.ibkr->market_pulse();
      if (!pulse.is_null()) api.push_record(cb::MarketPulse, pulse);
    });
  });
  api.add_method("get_top_movers_bitunix", [&api, ctx](const Json&) {
    return api.run_async_record(cb::TopMoversCryptoResult, [ctx]() -> Json {
      if (!is_connected(ctx.bitunix)) return not_connected("Bitunix");
      return ctx.bitunix->get_top_gainers(10);
    });
  });
  api.add_method("get_top_movers_kraken", [&api, ctx](const Json&) {
    return api.run_async_record(cb::TopMoversKrakenResult, [ctx]() -> Json {
      if (!is_connected(ctx.kraken)) return not_connected("Kraken");
      return ctx.kraken->get_top_gainers(10);
    });
  });
  // The board of the scan's pairs. No forex broker, an empty board or the adapter's own failure is
  // a refusal the page shows as an error, with the adapter's text after a colon.
  api.add_method("get_forex_board", [&api, ctx](const Json&) {
    return api.run_async_record(cb::ForexBoardResult, [ctx]() -> Json {
      brokers::BrokerAdapter* b = is_connected(ctx.oanda) ? ctx.oanda : is_connected(ctx.ibkr) ? ctx.ibkr : nullptr;
      if (!b) return Json{{"ok", false}, {"message", FOREX_BOARD_NO_BROKER}};
      const std::string name = b->name();
      try {
        Json rows = b->get_forex_board(selection::FOREX_PAIRS);
        if (rows.is_array() && !rows.empty()) return rows;
        std::string why = rows.is_object() ? platform::str_or(rows, "error", "") : "";
        if (why.empty()) why = "aucune paire reçue";
        return Json{{"ok", false}, {"message", "Tableau forex indisponible — " + name + " : " + why}};
      } catch (const std::exception& e) {
        platform::print_line(std::string("⚠️ get_forex_board : ") + e.what());
        return Json{{"ok", false}, {"message", "Tableau forex indisponible — " + name + " : " + e.what()}};
      }
    });
  });
  api.add_method("get_forex_quote", [ctx](const Json& args) {
    return platform::dump_compact(ctx.ibkr->get_forex_quote(upper_trim(arg_text(args, 0))));
  });
  api.add_method("ibkr_close_position", [&api, ctx](const Json& args) {
    const std::string ticker = upper_trim(arg_text(args, 0));
    return api.run_async_record(cb::IbkrCloseResult, [ctx, ticker] { return ctx.ibkr->close_position(ticker); });
  });
  api.add_method("ibkr_get_pnl", [ctx](const Json& args) {
    return platform::dump_compact(ctx.ibkr->get_pnl(upper_trim(arg_text(args, 0))));
  });
}

}  // namespace zetrona::app
