#include "core/journal.hpp"

#include "core/journal_fixture.hpp"

#include <gtest/gtest.h>

using namespace zetrona;
using core::OptNum;

namespace {

class FillsTest : public zetrona::testing::JournalFixture {
 protected:
  // An engine trade as the engine records it at the close: `entry` is the posted limit.
  std::string trade(Json overrides = Json::object()) {
    Json d = {{"jorvane", true},     {"reason", "TARGET_HIT"}, {"pnl", 38.0},         {"entry", 2.02},
              {"signal_entry", 2.0}, {"posted_limit", 2.02},   {"intended_qty", 2000}, {"entry_time", 1000.0},
              {"stop", 1.95},        {"target", 2.4},          {"direction", "long"}};
    for (auto& [k, v] : overrides.items()) d[k] = v;
    return add(d);
  }
  Json entry(const std::string& id) {
    for (const auto& e : journal())
      if (e["id"] == id) return e;
    return Json();
  }
  static Json report(Json buys, Json sells, Json realized = 40.0) {
    return {{"ok", true},          {"queried", true},
            {"buys", buys},        {"sells", sells},
            {"commission", 2.5},   {"realized_pnl", realized},
            {"fills", Json::array()}, {"entry_fill_time", 1030.0},
            {"entry_fill_time_wall", 1030.0}, {"broker", "IBKR"}, {"message", "ok"}};
  }
  static Json leg(double price, double qty) { return {{"avg_price", price}, {"qty", qty}, {"value", price * qty}}; }
};

TEST_F(FillsTest, SlippageOfBothLegsIsSignedAndCostOriented) {
  struct Case {
    const char* dir;
    OptNum intended_entry, fill_entry, intended_exit, fill_exit, qty;
    Json want;
  };
  const Case cases[] = {
      {"long", 2.00, 2.02, 2.40, 2.38, 100,
       {{"entry_slippage", 0.02}, {"entry_slippage_pct", 1.0}, {"entry_slippage_total", 2.0},
        {"exit_slippage", -0.02}, {"exit_slippage_pct", -0.833}, {"exit_slippage_total", -2.0},
        {"slippage_cost_total", 4.0}}},
      {"SHORT", 2.00, 1.98, 2.10, 2.12, -100,
       {{"entry_slippage", -0.02}, {"entry_slippage_pct", -1.0}, {"entry_slippage_total", -2.0},
        {"exit_slippage", 0.02}, {"exit_slippage_pct", 0.952}, {"exit_slippage_total", 2.0},
        {"slippage_cost_total", 4.0}}},
      // Price improvement on a long entry, no exit leg.
      {"long", 5.00, 4.99, std::nullopt, 5.5, 10,
       {{"entry_slippage", -0.01}, {"entry_slippage_pct", -0.2}, {"entry_slippage_total", -0.1},
        {"exit_slippage", nullptr}, {"exit_slippage_pct", nullptr}, {"exit_slippage_total", nullptr},
        {"slippage_cost_total", -0.1}}},
      // Without a quantity: prices and percentages only.
      {"long", 2.00, 2.02, 0.0, 2.38, 0,
       {{"entry_slippage", 0.02}, {"entry_slippage_pct", 1.0}, {"entry_slippage_total", nullptr},
        {"exit_slippage", nullptr}, {"exit_slippage_pct", nullptr}, {"exit_slippage_total", nullptr},
        {"slippage_cost_total", nullptr}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::_compute_slippage(c.dir, c.intended_entry, c.fill_entry, c.intended_exit, c.fill_exit, c.qty),
              c.want)
        << c.dir << " " << *c.fill_entry;
}

TEST_F(FillsTest, AttributionStatusLatencyAndCosts) {
  struct Case {
    const char* dir;
    OptNum signal, posted, fill, intended_qty, filled_qty, t0, t1, wall;
    Json want;
  };
  const Case cases[] = {
      {"long", 2.00, 2.02, 2.01, 1000, 998, 1000, 1000.25, std::nullopt,
       {{"spread_cost", 19.96}, {"fill_vs_limit_cost", -9.98}, {"latency_ms", 250.0}, {"latency_sec", 0.25},
        {"fill_status", "PARTIAL"}, {"filled_qty", 998}}},
      {"long", 2.00, 2.02, 2.01, 1000, 999, 1000, 1000 + 1800, std::nullopt,  // 30 minutes exactly
       {{"spread_cost", 19.98}, {"fill_vs_limit_cost", -9.99}, {"latency_ms", 1800000.0}, {"latency_sec", 1800.0},
        {"fill_status", "FILLED"}, {"filled_qty", 999}}},
      // A mislabelled zone on the fill time: the wall-clock reading is the plausible one.
      {"short", 2.00, 1.98, 1.99, 100, 100, 1000, 2900, 1100,
       {{"spread_cost", 2.0}, {"fill_vs_limit_cost", -1.0}, {"latency_ms", 100000.0}, {"latency_sec", 100.0},
        {"fill_status", "FILLED"}, {"filled_qty", 100}}},
      // Nothing plausible, and no fill at all: no cost quantity.
      {"long", 2.00, 2.02, std::nullopt, 1000, 0, 1000, 990, 1000 + 1801,
       {{"spread_cost", nullptr}, {"fill_vs_limit_cost", nullptr}, {"latency_ms", nullptr}, {"latency_sec", nullptr},
        {"fill_status", "MISS"}, {"filled_qty", 0}}},
      // No filled quantity known: the intended quantity prices the spread.
      {"long", 2.00, 2.02, 2.02, 50, std::nullopt, std::nullopt, 1000, 1000,
       {{"spread_cost", 1.0}, {"fill_vs_limit_cost", 0.0}, {"latency_ms", nullptr}, {"latency_sec", nullptr},
        {"fill_status", nullptr}, {"filled_qty", nullptr}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::_compute_attribution(c.dir, c.signal, c.posted, c.fill, c.intended_qty, c.filled_qty, c.t0, c.t1,
                                         c.wall),
              c.want)
        << c.dir << " " << c.want["fill_status"];
}

TEST_F(FillsTest, BrokerTruthReplacesTheEstimate) {
  std::string id = trade();
  Json r = parse(core::update_journal_fills(id, report(leg(2.03, 2000), leg(2.38, 2000), 41.556)));
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["attribution"]["fill_status"], "FILLED");
  Json e = entry(id);
  EXPECT_EQ(e["fills_overscoped"], false);
  EXPECT_EQ(e["fill_entry"], 2.03);
  EXPECT_EQ(e["fill_exit"], 2.38);
  EXPECT_EQ(e["commission"], 2.5);
  EXPECT_EQ(e["fills_source"], "IBKR");
  EXPECT_EQ(e["entry_real"], 2.03);  // the posted limit was only the estimate
  EXPECT_EQ(e["exit_real"], 2.38);
  EXPECT_EQ(e["intended_exit"], 2.4);
  EXPECT_EQ(e["entry_slippage"], 0.03);
  EXPECT_EQ(e["slippage_cost_total"], 100.0);  // (0.03 + 0.02) * 2000
  EXPECT_EQ(e["spread_cost"], 40.0);
  EXPECT_EQ(e["fill_vs_limit_cost"], 20.0);
  EXPECT_EQ(e["execution_slippage_cost"], 60.0);
  EXPECT_EQ(e["latency_ms"], 30000.0);
  EXPECT_EQ(e["pnl_zetrona"], 38.0);
  EXPECT_EQ(e["pnl"], 41.56);
  EXPECT_EQ(e["pnl_diff"], 3.56);
  EXPECT_EQ(e["pnl_source"], "broker");
  EXPECT_EQ(e["unconfirmed_close"], false);
  EXPECT_EQ(e["pnl_r"], 0.26);  // 41.56 / (|2.03 - 1.95| * 2000)
  EXPECT_EQ(e["updated"], "2026-03-10 14:30");

  // A second pass keeps the first estimate; a price typed by the trader stays.
  core::update_journal_entry(id, R"({"exit_real": 2.39})");
  parse(core::update_journal_fills(id, report(leg(2.03, 2000), leg(2.37, 2000), 20.0)));
  e = entry(id);
  EXPECT_EQ(e["pnl_zetrona"], 38.0);
  EXPECT_EQ(e["pnl"], 20.0);
  EXPECT_EQ(e["pnl_diff"], -18.0);
  EXPECT_EQ(e["exit_real"], 2.39);
  EXPECT_EQ(e["fill_exit"], 2.37);
}

TEST_F(FillsTest, QuantityGuardMissAndRWithoutStop) {
  struct Case {
    const char* name;
    Json buys, sells;
    Json overrides;
    bool overscoped;
    Json pnl, pnl_source, entry_real, fill_status, pnl_r;
  };
  const Case cases[] = {
      {"at the limit", leg(2.03, 2100), leg(2.38, 2100), Json::object(), false, 40.0, "broker", 2.03, "FILLED",
       0.24},  // 40 / (0.08 * 2100)
      {"over the limit", leg(2.03, 2101), leg(2.38, 2101), Json::object(), true, 38.0, nullptr, 2.02, "FILLED",
       0.26},  // estimate and entry kept: 38 / (0.07 * 2101)
      {"no entry leg", nullptr, leg(2.38, 2000), Json::object(), false, 38.0, nullptr, 2.02, "MISS",
       0.27},
      {"no stop", leg(2.00, 2000), leg(2.38, 2000), Json{{"stop", nullptr}}, false, 40.0, "broker", 2.0, "FILLED",
       0.01},  // a missing stop reads as 0: 40 / (2.00 * 2000)
  };
  for (const auto& c : cases) {
    std::string id = trade(c.overrides);
    Json r = parse(core::update_journal_fills(id, report(c.buys, c.sells)));
    ASSERT_EQ(r["ok"], true) << c.name;
    Json e = entry(id);
    EXPECT_EQ(e["fills_overscoped"], c.overscoped) << c.name;
    EXPECT_EQ(e["pnl"], c.pnl) << c.name;
    EXPECT_EQ(e["pnl_source"], c.pnl_source) << c.name;
    EXPECT_EQ(e["entry_real"], c.entry_real) << c.name;
    EXPECT_EQ(e["fill_status"], c.fill_status) << c.name;
    EXPECT_EQ(e["pnl_broker"], 40.0) << c.name;  // stored in every case
    EXPECT_EQ(e["pnl_r"], c.pnl_r) << c.name;
  }
}

TEST_F(FillsTest, ShortTradeTakesItsEntryFromTheSells) {
  std::string id = trade({{"direction", "short"}, {"reason", "STOP_HIT"}, {"stop", 2.10}, {"signal_entry", 2.0},
                          {"entry", 2.0}, {"posted_limit", 2.0}, {"intended_qty", 100}});
  Json r = parse(core::update_journal_fills(id, report(leg(2.12, 100), leg(1.98, 100), -14.0), "short"));
  ASSERT_EQ(r["ok"], true);
  Json e = entry(id);
  EXPECT_EQ(e["fill_entry"], 1.98);
  EXPECT_EQ(e["fill_exit"], 2.12);
  EXPECT_EQ(e["intended_exit"], 2.10);
  EXPECT_EQ(e["exit_slippage_pct"], 0.952);
  EXPECT_EQ(e["slippage_cost_total"], 4.0);
  EXPECT_EQ(e["spread_cost"], 0.0);
  EXPECT_EQ(e["fill_vs_limit_cost"], 2.0);  // sold 0.02 below the limit: a cost
  EXPECT_EQ(e["pnl_r"], -1.17);             // -14 / (|1.98 - 2.10| * 100)
}

TEST_F(FillsTest, BadInputAndUnknownEntry) {
  std::string id = trade();
  EXPECT_EQ(parse(core::update_journal_fills(id, 42)), Json({{"error", "fills invalide"}}));
  EXPECT_EQ(parse(core::update_journal_fills(id, "not json")), Json({{"error", "fills invalide"}}));
  EXPECT_EQ(parse(core::update_journal_fills("nope", report(nullptr, nullptr))),
            Json({{"error", "Entrée nope introuvable"}}));
  // JSON text of a report is accepted.
  EXPECT_EQ(parse(core::update_journal_fills(id, report(leg(2.0, 2000), nullptr).dump()))["ok"], true);
}

TEST_F(FillsTest, ReconcileListAndPostMortemMark) {
  std::string plain = trade({{"direction", ""}});
  std::string reconciled = trade();
  core::update_journal_fills(reconciled, report(leg(2.03, 2000), leg(2.38, 2000)));
  std::string unconfirmed = trade({{"unconfirmed_close", true}});
  core::update_journal_fills(unconfirmed, report(leg(2.03, 2000), leg(2.38, 2000)));
  core::update_journal_entry(unconfirmed, R"({"notes": "x"})");
  // The sweep's reconciliation can leave the close unconfirmed (a later reading).
  {
    Json list = journal();
    for (auto& e : list)
      if (e["id"] == unconfirmed) e["unconfirmed_close"] = true;
    core::_save_journal_raw(list);
  }
  trade({{"entry_time", nullptr}});  // no decision time: never listed
  add(Json::object());               // a scan
  clock.advance(std::chrono::hours(24));
  std::string tomorrow = trade({{"direction", "short"}});

  auto ids = [](const std::string& text) {
    std::vector<std::string> out;
    for (const auto& r : Json::parse(text)) out.push_back(r["id"]);
    return out;
  };
  EXPECT_EQ(ids(core::get_entries_needing_reconcile()), std::vector<std::string>{tomorrow});
  EXPECT_EQ(ids(core::get_entries_needing_reconcile(false)),
            (std::vector<std::string>{tomorrow, unconfirmed, plain}));
  Json all = parse(core::get_entries_needing_reconcile(false));
  EXPECT_EQ(all[0], Json({{"id", tomorrow}, {"ticker", "ABCD"}, {"t0_epoch", 1000.0}, {"direction", "short"},
                          {"unconfirmed_close", false}}));
  EXPECT_EQ(all[1]["unconfirmed_close"], true);
  EXPECT_EQ(all[2]["direction"], "long");

  Json pm = {{"post_verdict", "LOSS"}, {"post_analysis", "Entrée tardive."}, {"post_error_type", "entry_quality"}};
  EXPECT_EQ(parse(core::mark_postmortem_done(plain, pm)), Json({{"ok", true}, {"id", plain}}));
  Json e = entry(plain);
  EXPECT_EQ(e["post_verdict"], "LOSS");
  EXPECT_EQ(e["post_analysis"], "Entrée tardive.");
  EXPECT_EQ(e["post_error_type"], "entry_quality");
  EXPECT_TRUE(e["post_bias_flag"].is_null());
  EXPECT_EQ(e["post_mortem_done"], true);
  EXPECT_EQ(parse(core::mark_postmortem_done("nope", pm)), Json({{"error", "Entree nope introuvable"}}));
}

}  // namespace
