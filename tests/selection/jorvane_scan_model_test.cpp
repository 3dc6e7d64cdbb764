// The model half of the stock and crypto scan on the simulated broker and the fake Messages API:
// the request, the corrections of the winner's plan, the scanned-tickers-only rule for the
// winner, the approval candidate and the watchlist, the one retry after an answer that does not
// parse (its raw text kept), and the cost booked in every case.
#include "selection/jorvane_scan.hpp"

#include "core/cache.hpp"
#include "core/claude_client.hpp"
#include "core/config_manager.hpp"
#include "fakes/fake_messages_api.hpp"
#include "fakes/sim_broker.hpp"
#include "fakes/test_support.hpp"
#include "platform/numbers.hpp"
#include "platform/paths.hpp"
#include "platform/secret_store.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

using namespace zetrona;
using namespace zetrona::selection;
using namespace std::chrono_literals;
using platform::eastern_to_wall;
using zetrona::testing::FakeMessagesApi;
using zetrona::testing::FakeUsage;
using zetrona::testing::SimBroker;
using zetrona::testing::TempDir;

namespace {

namespace fs = std::filesystem;

int mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

class ScanModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::set_config_path(dir / "config.json");
    core::set_secret_store(std::make_shared<platform::MemorySecretStore>());
    core::override_folders({dir.path(), dir.path(), false});
    profile({{"capital", 1000}, {"risk", 2}, {"rr", 2}, {"style", "momentum"}});
    platform::set_env_var("ANTHROPIC_API_KEY", api.api_key());
    core::configure_claude_client({api.base_url(), 2000ms, 10000ms, &clock});
    core::_skill_cache().set("jorvane", "STOCK SKILL");
    core::_skill_cache().set("jorvane-crypto", "CRYPTO SKILL");
  }
  void TearDown() override {
    core::configure_claude_client({});
    core::_skill_cache().set("jorvane", "");
    core::_skill_cache().set("jorvane-crypto", "");
    platform::set_env_var("ANTHROPIC_API_KEY", "");
  }
  void profile(Json p, const char* key = "trader_profile_intraday") { core::update_config([&](Json& c) { c[key] = p; }); }
  void add(SimBroker& b, const std::string& t, double price, double bid, double ask) {
    b.set_price_path(t, {{platform::from_epoch(0), price}});
    b.set_quote_steps(t, {Json{{"bid", bid}, {"ask", ask}, {"volume", 2'000'000}}});
    b.set_volume_profile(t, {{"cum_volume", 2'000'000}, {"avg_vol_30d", 100'000}, {"relvol_intraday", 0.0},
                             {"change_pct", 12.0}, {"prev_close", price / 1.12}});
    rows.push_back({{"ticker", t}, {"exchange", "NASDAQ"}, {"change_pct", 12.0 + rows.size()}, {"relvol", 20.0},
                    {"volume", 2'000'000}});
  }
  Json scan(JorvaneScanArgs args = {}) {
    SimBroker& b = args.broker_mode == "crypto" ? static_cast<SimBroker&>(crypto) : sim;
    b.set_gainers(rows);
    if (!args.ibkr_manager) args.ibkr_manager = &b;
    args.watchlist_cb = [this](const std::string& t, const Json& w) { handed.push_back({t, w}); };
    ScanSeams seams;
    seams.clock = &clock;
    seams.fund_profile = [](const std::string& t) {
      return Json{{"float_shares", 8'000'000}, {"sector", "Tech"}, {"shortName", t}};
    };
    seams.default_broker = [](const std::string&) { return nullptr; };
    seams.raw_dump_dir = dir / "raw_fails";
    seams.post_scan_log = [this](const std::string& t, const std::string& mode, const Json& rec) {
      logs.push_back({t, mode, rec});
    };
    ::testing::internal::CaptureStdout();
    const std::string text = run_jorvane_scan(args, seams);
    printed = ::testing::internal::GetCapturedStdout();
    return Json::parse(text);
  }
  static double cost_jv() { return platform::num_or(core::load_config(), "cost_jv", 0); }
  static std::string entry(const std::string& t, const std::string& plan, int score = 4,
                           const std::string& verdict = "go") {
    return R"({"ticker": ")" + t + R"(", "score": )" + std::to_string(score) + R"(, "verdict_class": ")" + verdict +
           R"(", "direction": "long", )" + plan + R"(, "catalyst": "", "news_summary": "contrat )" + t + R"("})";
  }
  static std::string answer(const std::string& ranked, const std::string& winner,
                            const std::string& approval = "null") {
    return R"({"ranked": [)" + ranked + R"(], "winner": )" + winner +
           R"(, "winner_rationale": "breakout propre", "approval_candidate": )" + approval +
           R"(, "approval_rationale": "spread large"})";
  }

  struct Handed {
    std::string ticker;
    Json args;
  };
  struct Log {
    std::string ticker, mode;
    Json record;
  };
  TempDir dir;
  FakeMessagesApi api;
  platform::FakeClock clock{eastern_to_wall(2026, 7, 14, 10, 30)};
  SimBroker sim{clock};
  SimBroker crypto{clock, "Bitunix"};
  Json rows = Json::array();
  std::vector<Handed> handed;
  std::vector<Log> logs;
  std::string printed;
};

TEST_F(ScanModelTest, WinnerPlanIsCappedRaisedToTheRatioAndSizedByScore) {
  add(sim, "ACME", 2.0, 1.99, 2.01);
  add(sim, "BETA", 3.0, 2.99, 3.01);
  add(sim, "GAMA", 4.0, 3.99, 4.01);
  struct Case {
    const char* label;
    int hour, minute;
    std::string plan;
    double entry, target;
    long long qty;
  } cases[] = {
      {"target raised to 2R", 10, 30, R"("entry": 2.00, "stop": 1.90, "target": 2.10, "qty": 999)", 2.0, 2.2, 160},
      {"outside market hours the risk is halved", 8, 0, R"("entry": 2.00, "stop": 1.90, "target": 2.10, "qty": 999)",
       2.0, 2.2, 80},
      {"entry above last x1.05 becomes the ask, the stop moves with it", 10, 30,
       R"("entry": 2.20, "stop": 2.00, "target": 2.60, "qty": 1)", 2.01, 2.6, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    clock.set(eastern_to_wall(2026, 7, 14, c.hour, c.minute));
    const double before = cost_jv();
    api.push_text(answer(entry("ACME", c.plan) + "," + entry("BETA", R"("entry": 3, "stop": 2.9, "target": 3.3)", 2),
                         R"("ACME")"),
                  FakeUsage{2000, 400, 0, 0, 2});
    const Json r = scan();
    ASSERT_EQ(r["status"], "ok") << r.dump(1) << printed;
    const Json& cand = r["candidate"];
    EXPECT_EQ(cand["ticker"], "ACME");
    EXPECT_DOUBLE_EQ(cand["entry"].get<double>(), c.entry);
    EXPECT_DOUBLE_EQ(cand["target"].get<double>(), c.target);
    EXPECT_EQ(cand["qty"], c.qty);
    EXPECT_EQ(cand["rationale"], "breakout propre");
    EXPECT_EQ(cand["catalyst"], "contrat ACME");  // the news summary when the catalyst is empty
    EXPECT_EQ(cand["float_str"], "8.0M");
    EXPECT_EQ(r["filtered"], 3);
    EXPECT_EQ(r["is_premarket"], c.hour < 9);
    // 2000 x 3 + 400 x 15 per million, plus two searches.
    EXPECT_DOUBLE_EQ(r["token_stats"]["cost_usd"].get<double>(), 0.032);
    EXPECT_EQ(r["token_stats"]["web_searches"], 2);
    EXPECT_NEAR(cost_jv() - before, 0.032, 1e-9);
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back().ticker, "ACME");
    EXPECT_EQ(logs.back().mode, "jorvane");
    EXPECT_EQ(logs.back().record, (Json{{"verdict_title", ""}, {"verdict_class", "go"}, {"score_detail", "= 4"}}));
    EXPECT_TRUE(handed.empty());  // a retained candidate hands nothing to the watchlist
    // The ranked entries keep the model's keys and get the scan's volume.
    EXPECT_EQ(r["ranked"][1]["news_summary"], "contrat BETA");
    EXPECT_EQ(r["ranked"][1]["volume"], 2'000'000);
  }

  // The request: 6000 tokens, one search per candidate (at least 2), the cached skill, then the
  // instruction suffix with the profile.
  const auto body = api.received().back().body;
  EXPECT_EQ(body["max_tokens"], 6000);
  EXPECT_EQ(body["tools"][0]["max_uses"], 3);
  ASSERT_EQ(body["system"].size(), 2u);
  EXPECT_EQ(body["system"][0]["text"], "STOCK SKILL");
  EXPECT_EQ(body["system"][0]["cache_control"]["type"], "ephemeral");
  const std::string suffix = body["system"][1]["text"];
  EXPECT_FALSE(body["system"][1].contains("cache_control"));
  EXPECT_NE(suffix.find("## PROFIL TRADER JORVANE\nCapital: $1000 | Risque/trade: 2% | R/R minimum: 2\n"
                        "Style: momentum | Float préféré: N/D | Prix max: Tous les prix"),
            std::string::npos)
      << suffix;
  EXPECT_NE(suffix.find("HEURE : July 14 2026 10:30 ET"), std::string::npos);
  EXPECT_NE(suffix.find("MARCHÉ OUVERT"), std::string::npos);
  EXPECT_EQ(suffix.find("LANGUAGE OVERRIDE"), std::string::npos);
  const std::string user = body["messages"][0]["content"];
  EXPECT_EQ(user.rfind("JORVANE — Analyse et sélection parmi 3 candidats :\n\n1. GAMA — $4.0 | Move: +14.0%", 0), 0u)
      << user;
  EXPECT_NE(user.find("\n2. BETA — $3.0"), std::string::npos);
  EXPECT_NE(user.find("Retourne le JSON uniquement."), std::string::npos);
}

// The cap moves the stop by the entry's own distance, so the plan keeps its risk per share and
// its order; a plan still out of order for its direction is dropped with its line, and the engine
// gets no candidate to read the tape of.
TEST_F(ScanModelTest, EntryCapKeepsTheRiskPerShareAndDropsAPlanOutOfOrder) {
  add(sim, "ACME", 2.0, 1.99, 2.01);
  struct Case {
    const char* label;
    std::string direction, plan;
    std::optional<double> entry, stop, target;  // no entry: dropped
    long long qty;
    const char* line;
  } cases[] = {
      {"long above the cap: entry at the ask, stop 0.15 under it", "long",
       R"("entry": 2.20, "stop": 2.05, "target": 2.60)", 2.01, 1.86, 2.6, 106, "stop $2.05 décalé avec l'entry → $1.86"},
      {"long under the cap: unchanged", "long", R"("entry": 2.08, "stop": 1.98, "target": 2.40)", 2.08, 1.98, 2.4, 160,
       nullptr},
      {"short under the cap: entry at the bid, stop 0.15 above it", "short",
       R"("entry": 1.80, "stop": 1.95, "target": 1.50)", 1.99, 2.14, 1.5, 106, "stop $1.95 décalé avec l'entry → $2.14"},
      {"long whose stop sits above its entry", "long", R"("entry": 2.05, "stop": 2.10, "target": 2.40)", {}, {}, {}, 0,
       "ACME plan incohérent (long : entry $2.05 · stop $2.1 · target $2.4)"},
      {"short whose stop sits under its entry", "short", R"("entry": 1.95, "stop": 1.90, "target": 1.70)", {}, {}, {},
       0, "ACME plan incohérent (short : entry $1.95 · stop $1.9 · target $1.7)"},
      {"capped long whose stop stays above the new entry", "long", R"("entry": 2.20, "stop": 2.30, "target": 2.60)", {},
       {}, {}, 0, "plan incohérent (long : entry $2.01 · stop $2.11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string e = entry("ACME", c.plan);
    e.replace(e.find(R"("direction": "long")"), 19, R"("direction": ")" + c.direction + R"(")");
    api.push_text(answer(e, R"("ACME")"));
    const Json r = scan();
    if (c.line) EXPECT_NE(printed.find(c.line), std::string::npos) << printed;
    if (!c.entry) {
      EXPECT_EQ(r["status"], "no_candidate") << r.dump(1);
      EXPECT_TRUE(r["candidate"].is_null());
      continue;
    }
    ASSERT_EQ(r["status"], "ok") << r.dump(1) << printed;
    const Json& k = r["candidate"];
    EXPECT_DOUBLE_EQ(k["entry"].get<double>(), *c.entry);
    EXPECT_DOUBLE_EQ(k["stop"].get<double>(), *c.stop);
    EXPECT_DOUBLE_EQ(k["target"].get<double>(), *c.target);
    EXPECT_TRUE(plan_in_order(c.direction, *c.entry, *c.stop, *c.target));
    EXPECT_EQ(k["qty"], c.qty);  // 1000 x 2 % x 0.8 over the kept risk
  }
}

TEST(ScanPlanOrder, PricesOnTheirSidesOfTheEntry) {
  struct Case {
    const char* direction;
    double entry, stop, target;
    bool in_order;
  } cases[] = {
      {"long", 2.0, 1.9, 2.2, true},      {"long", 2.0, 0, 0, true},  // left to the engine
      {"long", 2.0, 2.0, 2.2, false},     {"long", 2.0, 1.9, 2.0, false},
      {"long", 2.0, -0.1, 2.2, false},    {"long", 0, 1.9, 2.2, false},
      {"short", 2.0, 2.1, 1.8, true},     {"short", 2.0, 1.9, 1.8, false},
      {"short", 2.0, 2.1, 2.2, false},    {"long", NAN, 1.9, 2.2, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(plan_in_order(c.direction, c.entry, c.stop, c.target), c.in_order)
        << c.direction << " " << c.entry << " / " << c.stop << " / " << c.target;
}

TEST_F(ScanModelTest, EntryCapIsSkippedWithoutAReferencePrice) {
  // A forced row with neither a last nor an ask: the model's entry stays.
  rows.push_back({{"ticker", "NOPX"}, {"change_pct", 5.0}});
  sim.set_quote_steps("NOPX", {Json{{"volume", 500}}});
  api.push_text(answer(entry("NOPX", R"("entry": 2.00, "stop": 1.90, "target": 2.30)"), R"("NOPX")"));
  JorvaneScanArgs a;
  a.forced_ticker = "nopx";
  const Json r = scan(a);
  ASSERT_EQ(r["status"], "ok") << r.dump(1) << printed;
  EXPECT_DOUBLE_EQ(r["candidate"]["entry"].get<double>(), 2.0);
  EXPECT_EQ(r["candidate"]["qty"], 160);
}

TEST_F(ScanModelTest, OnlyScannedTickersBecomeCandidatesOrReachTheWatchlist) {
  add(sim, "ACAD", 2.0, 1.99, 2.01);
  add(sim, "A", 3.0, 2.99, 3.01);
  const std::string plan = R"("entry": 2.00, "stop": 1.90, "target": 2.30)";
  struct Case {
    const char* label;
    std::string text;
    std::optional<std::string> ticker;
    bool pending;
  } cases[] = {
      {"invented winner, no approval fallback", answer(entry("ACADX", plan) + "," + entry("ACAD", plan), R"("ACADX")", R"("ACAD")"),
       std::nullopt, false},

      {"winner absent from the ranking", answer(entry("ACAD", plan), R"("A")"), std::nullopt, false},
      {"an exact scanned ticker is never resynchronised", answer(entry("A", plan) + "," + entry("ACAD", plan), R"("ACAD")"),
       "ACAD", false},
      {"a key shared by two scanned tickers is not resynchronised", answer(entry("AUSD", plan), R"("AUSD")"),
       std::nullopt, false},
      {"approval when no winner is named", answer(entry("A", R"("entry": 3.00, "stop": 2.90, "target": 3.30)"), "null", R"("A")"),
       "A", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    api.push_text(c.text);
    const Json r = scan();
    if (!c.ticker) {
      EXPECT_EQ(r["status"], "no_candidate") << r.dump(1);
      EXPECT_TRUE(r["candidate"].is_null());
      EXPECT_NE(printed.find("aucun candidat"), std::string::npos) << printed;
      continue;
    }
    ASSERT_EQ(r["status"], "ok") << r.dump(1) << printed;
    EXPECT_EQ(r["candidate"]["ticker"], *c.ticker);
    EXPECT_EQ(r["candidate"].value("pending_approval", false), c.pending);
    if (c.pending) {
      EXPECT_EQ(r["candidate"]["rationale"], "spread large");
      EXPECT_EQ(r["candidate"]["approval_rationale"], "spread large");
      EXPECT_EQ(logs.back().ticker, "A");
    }
  }

  // Nothing retained: only the scanned, tradeable entries scored 3 or more go to the watchlist.
  handed.clear();
  api.push_text(answer(entry("ACAD", plan, 3, "caution") + "," + entry("A", plan, 2, "caution") + "," +
                           entry("ZZZZ", plan, 4, "caution") + "," + entry("A", plan, 5, "notrade"),
                       "null"));
  const Json r = scan();
  EXPECT_EQ(r["status"], "no_candidate");
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].ticker, "ACAD");
  EXPECT_EQ(handed[0].args, (Json{{"reason", "jv_scan_caution"}, {"score", 3.0}, {"catalyst", "contrat ACAD"},
                                  {"min_relvol", 3.0}}));
}

// A stock is its exact ticker: the venue key that joins "BTC" to "BTCUSDT" would read "ACAD" as
// "A", and hand an unscanned stock's plan the scanned one's quote.
TEST_F(ScanModelTest, StockTickersMatchExactlyAndCryptoPairsByTheirKey) {
  profile({{"capital", 1000}, {"risk", 2}}, "trader_profile_crypto");
  struct Case {
    const char* mode;
    std::string scanned, named, plan;
    std::optional<std::string> ticker;
  } cases[] = {
      {"intraday", "ACAD", "A", R"("entry": 130, "stop": 125, "target": 140)", std::nullopt},
      {"intraday", "ACADX", "ACAD", R"("entry": 2.00, "stop": 1.90, "target": 2.30)", std::nullopt},
      {"intraday", "ACAD", "ACAD", R"("entry": 2.00, "stop": 1.90, "target": 2.30)", "ACAD"},
      {"crypto", "BTCUSDT", "BTC", R"("entry": 60000, "stop": 59000, "target": 62000)", "BTCUSDT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named + " against a scan of " + c.scanned);
    rows = Json::array();
    JorvaneScanArgs a;
    a.broker_mode = c.mode;
    if (a.broker_mode == "crypto") {
      crypto.set_price_path(c.scanned, {{platform::from_epoch(0), 60000}});
      crypto.set_quote_steps(c.scanned, {Json{{"bid", 59990}, {"ask", 60010}, {"volume", 1200}}});
      rows.push_back({{"ticker", c.scanned}, {"change_pct", 4.0}});
    } else {
      add(sim, c.scanned, 2.0, 1.99, 2.01);
    }
    api.push_text(answer(entry(c.named, c.plan), "\"" + c.named + "\""));
    const Json r = scan(a);
    if (!c.ticker) {
      EXPECT_EQ(r["status"], "no_candidate") << r.dump(1);
      EXPECT_EQ(r["ranked"][0]["ticker"], c.named);
      EXPECT_EQ(printed.find("resynchronisé"), std::string::npos) << printed;
      continue;
    }
    ASSERT_EQ(r["status"], "ok") << r.dump(1) << printed;
    EXPECT_EQ(r["candidate"]["ticker"], *c.ticker);
    EXPECT_EQ(r["ranked"][0]["ticker"], *c.ticker);
  }
}

TEST_F(ScanModelTest, UnparsedAnswerIsKeptRetriedOnceAndPaidFor) {
  add(sim, "ACME", 2.0, 1.99, 2.01);
  const std::string good = answer(entry("ACME", R"("entry": 2.00, "stop": 1.90, "target": 2.30)"), R"("ACME")");
  const double before = cost_jv();
  // Two scans within the same second, each with a first answer cut short.
  for (int i = 0; i < 2; ++i) {
    api.push_text("Je vais analyser {\"ranked\": [{\"ticker\": \"ACME\", \"sco", FakeUsage{1000, 5950});
    api.push_text(good, FakeUsage{1000, 300, 0, 0, 1});
    const Json r = scan();
    ASSERT_EQ(r["status"], "ok") << r.dump(1) << printed;
    EXPECT_EQ(r["token_stats"]["input"], 2000);
    EXPECT_EQ(r["token_stats"]["output"], 6250);
    EXPECT_EQ(r["token_stats"]["web_searches"], 1);
    // (2000 x 3 + 6250 x 15) per million + 0.01
    EXPECT_DOUBLE_EQ(r["token_stats"]["cost_usd"].get<double>(), 0.10975);
    EXPECT_NE(printed.find("réponse probablement TRONQUÉE (5950/6000 output tokens)"), std::string::npos) << printed;
    EXPECT_NE(printed.find("🔁 JORVANE — retry immédiat de l'appel Claude (1×)"), std::string::npos);
  }
  EXPECT_EQ(api.received().size(), 4u);
  EXPECT_EQ(api.received()[0].body, api.received()[1].body);  // the retry repeats the same request
  const auto files = files_in(dir / "raw_fails");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(mode_of(dir / "raw_fails"), 0700);
  for (const auto& f : files) {
    EXPECT_EQ(mode_of(f), 0600);
    EXPECT_EQ(f.filename().string().rfind("jv_raw_" + std::to_string(static_cast<long long>(clock.epoch())), 0), 0u);
    EXPECT_EQ(zetrona::testing::slurp(f).rfind("Je vais analyser", 0), 0u);
  }
  EXPECT_NE(printed.find("🧾 JORVANE — parse échoué ("), std::string::npos);
  EXPECT_NE(printed.find("— brut dumpé : " + (dir / "raw_fails" / "jv_raw_").string()), std::string::npos);
  EXPECT_NEAR(cost_jv() - before, 2 * 0.10975, 1e-9);

  // Two failures: an error that still carries both calls' usage and cost.
  api.push_text("pas de json", FakeUsage{1000, 100});
  api.push_text("toujours pas", FakeUsage{500, 100, 0, 0, 1});
  const double mid = cost_jv();
  Json r = scan();
  EXPECT_EQ(r["status"], "error");
  EXPECT_EQ(r["message"].get<std::string>().rfind("Erreur analyse Claude : ", 0), 0u) << r.dump(1);
  EXPECT_TRUE(r["candidate"].is_null());
  EXPECT_EQ(r["scanned"], 1);
  EXPECT_EQ(r["token_stats"]["input"], 1500);
  EXPECT_EQ(r["token_stats"]["output"], 200);
  EXPECT_DOUBLE_EQ(r["token_stats"]["cost_usd"].get<double>(), 0.0175);
  EXPECT_NEAR(cost_jv() - mid, 0.0175, 1e-9);
  EXPECT_NE(printed.find("❌ JORVANE ERREUR : "), std::string::npos);

  // A call that never completed costs nothing and carries no usage.
  api.push_error(400, "invalid_request_error", "bad");
  r = scan();
  EXPECT_EQ(r["status"], "error");
  EXPECT_FALSE(r.contains("token_stats"));
  EXPECT_NEAR(cost_jv() - mid, 0.0175, 1e-9);
}

TEST_F(ScanModelTest, CryptoWinnerIsResyncedLeveragedAndSizedToEightDecimals) {
  profile({{"capital", 1000}, {"risk", 2}, {"jv_leverage", 5}, {"jv_direction", "long"}, {"jv_tp1_pct", 40}},
          "trader_profile_crypto");
  crypto.set_price_path("BTCUSD", {{platform::from_epoch(0), 60000}});
  crypto.set_quote_steps("BTCUSD", {Json{{"bid", 59990}, {"ask", 60010}, {"volume", 1200}}});
  rows.push_back({{"ticker", "BTCUSD"}, {"change_pct", 4.0}});
  JorvaneScanArgs a;
  a.broker_mode = "crypto";
  a.lang = "en";
  api.push_text(R"({"ranked": [{"ticker": "BTC/USD", "score": 4, "verdict_class": "scalp", "direction": "long",
                 "entry": 60000, "stop": 0, "target": 61500, "qty": 1}], "winner": "BTC/USD"})");
  Json r = scan(a);
  ASSERT_EQ(r["status"], "ok") << r.dump(1) << printed;
  const Json& c = r["candidate"];
  EXPECT_EQ(c["ticker"], "BTCUSD");
  EXPECT_EQ(r["ranked"][0]["ticker"], "BTCUSD");
  EXPECT_NE(printed.find("🔤 JORVANE — ticker resynchronisé : BTC/USD → BTCUSD"), std::string::npos);
  // No stop: the position side alone, leverage included: 1000 x 0.8 x 5 ÷ 60000.
  EXPECT_DOUBLE_EQ(c["qty"].get<double>(), 0.06666667);
  EXPECT_EQ(c["jv_leverage"], 5);
  EXPECT_EQ(c["jv_margin_mode"], "isolated");
  EXPECT_EQ(c["jv_direction"], "long");
  EXPECT_EQ(c["jv_tp1_pct"], 40);

  const auto body = api.received().back().body;
  EXPECT_EQ(body["tools"][0]["max_uses"], 1);
  EXPECT_EQ(body["system"][0]["text"], "CRYPTO SKILL");
  const std::string suffix = body["system"][1]["text"];
  EXPECT_NE(suffix.find("## PROFIL TRADER JORVANE — CRYPTO FUTURES\nCapital: $1000 | Risque/trade: 2% | R/R minimum: 2\n"
                        "Style: N/D | Levier: 5x | Marge: ISOLATED\nDirection autorisée: LONG seulement 📈\n"
                        "TP1 partiel: 40% de la position | Runner: trail EMA9"),
            std::string::npos)
      << suffix;
  const std::string override_line =
      "\n\n⚠️ LANGUAGE OVERRIDE: Respond ENTIRELY in English. All JSON text fields must be in English.";
  EXPECT_EQ(suffix.substr(suffix.size() - override_line.size()), override_line);
  const std::string user = body["messages"][0]["content"];
  EXPECT_EQ(user.find("RelVol:"), std::string::npos);  // stocks only
  EXPECT_EQ(user.find("NEWS < 8j"), std::string::npos);

  // A short winner against a long-only profile is dropped.
  api.push_text(R"({"ranked": [{"ticker": "BTCUSD", "score": 5, "direction": "short", "entry": 60000,
                 "stop": 61000, "target": 58000}], "winner": "BTCUSD"})");
  r = scan(a);
  EXPECT_EQ(r["status"], "no_candidate") << r.dump(1);
  EXPECT_NE(printed.find("direction short non autorisée"), std::string::npos) << printed;
}

TEST(ScanCandidateLine, GoldenStockLineWithEveryConditionalSegment) {
  ScanCandidate c;
  c.ticker = "ACME";
  c.price = 2.05;
  c.change_pct = 18.5;
  c.prev_close = 1.73;
  c.mcap = 45'600'000;
  c.float_str = "8.0M";
  c.volume = 3'260'000;
  c.relvol = 32.5;
  c.relvol_intraday = 9.1;
  c.spread_pct = 1.25;
  c.bid = 2.04;
  c.ask = 2.06;
  c.high_of_day = 2.4;
  c.low_of_day = 1.7;
  c.drop_from_high = 15.2;
  c.sector = "Healthcare";
  c.exchange = "NASDAQ";
  c.ema9_5m = 2.1;
  c.ema9_5m_slope = "falling";
  c.ext_above_ema9_pct = -2.38;
  c.pmh = 2.3;
  c.vwap_4h = 1.95;
  c.ema26_5m = 1.9;
  c.below_regime = true;
  c.regime_note = "sous EMA200";
  c.magnet = "GLUED";
  c.stack_order = "TANGLED";
  c.clean_score = 0.4;
  c.psy_support = 2.0;
  c.psy_support_str = 3;
  c.dist_support_pct = 2.5;
  c.is_fresh_runner = false;
  c.ah_origin = "fresh_catalyst";
  c.ah_origin_note = "news de 7h";
  c.has_borrow = true;
  c.hard_to_borrow = true;
  c.shortable_shares = 50000;
  EXPECT_EQ(_candidate_line(2, c, false, std::string("CONTEXTE DAILY ACME\n  $2.5 mur")),
            "2. ACME — $2.05 | Move: +18.5% (vs close $1.73) | MCap: $45.6M | Float: 8.0M | Vol: 3.3M (TWS 4h cumulé)"
            " | RelVol: 32.5x | Spread: 1.25% | Bid: $2.04 Ask: $2.06 | High of Day: $2.4 | Low of Day: $1.7"
            " | Drop depuis HOD: 15.2% | Secteur: Healthcare | Exchange: NASDAQ"
            " | EMA9(5min): $2.1 · pente falling · prix -2.4% vs EMA9  🔴 PRIX SOUS EMA9 DESCENDANTE — fade structurel"
            " | PMH: $2.3 (pre-market high 4h-9h30 ET — niveau clé breakout/fakeout) | VWAP(4h ET): $1.95"
            " | EMA26(5m): $1.9"
            " | RÉGIME: 🔴 SOUS (sous EMA200) — ré-entrée INTERDITE tant que le prix n'est pas repassé au-dessus"
            " | AIMANT EMA9: GLUED  ✅ COLLÉ À L'EMA9 — zone d'entrée saine"
            " | STACK: TANGLED (propreté 0.4)  ⚠️ EMA ENTREMÊLÉES — marché CHOPPY, setup peu lisible"
            " | SUPPORT PSY: $2.0 (force 3/3) — prix à +2.5% au-dessus"
            " | RelVol intraday (session du jour seule): 9.1x ⚠️ RelVol TOTAL GONFLÉ PAR AH (veille) — utiliser "
            "l'intraday pour le scoring"
            " | ⚠️ SPREAD LARGE > 1% — stop mental seulement | ⚰️ VOLUME DECAY — move mort, runner épuisé"
            " | 💀 MOVE EN DÉCLIN — chute 15% depuis HOD | 🌅 ORIGINE AH: news de 7h"
            "\n   📶 CONTEXTE DAILY ACME\n     $2.5 mur"
            " | 🗓️ NEWS < 8j: AUCUNE — ne crédite pas de catalyseur sans le confirmer via web search (régime C/pur flow "
            "par défaut) | 🩳 SI: N/D — squeeze NON vérifiable par SI"
            " | 🔒 BORROW TWS live: HARD-TO-BORROW ⚡ (carburant squeeze présent) [50000 sh dispo]");
}

}  // namespace
