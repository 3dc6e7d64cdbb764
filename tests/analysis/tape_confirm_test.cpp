// The tape gate on the simulated broker: every way out answers what the engine expects, the feed
// is released exactly when the gate owns it, and the window runs on the test's clock.
#include "analysis/tape_confirm.hpp"

#include "core/claude_client.hpp"
#include "core/config_manager.hpp"
#include "fakes/fake_messages_api.hpp"
#include "fakes/sim_broker.hpp"
#include "fakes/test_support.hpp"
#include "platform/paths.hpp"
#include "platform/secret_store.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace zetrona::analysis {
namespace {

using namespace std::chrono_literals;
using brokers::DepthLevel;
using brokers::Side;
using brokers::TapeTrade;
using testing::SimBroker;

const platform::WallTime T0 = platform::utc_to_wall(2025, 6, 2, 14, 30, 0);

TapeTrade print(double price, double qty, Side side, std::optional<long long> seq = std::nullopt) {
  TapeTrade t;
  t.seq = seq;
  t.price = price;
  t.qty = qty;
  t.side = side;
  return t;
}

// A broker whose quote read fails hard (a collection error).
class BrokenQuoteBroker : public SimBroker {
 public:
  using SimBroker::SimBroker;
  Json get_quote(const std::string&) override { throw std::runtime_error("socket fermé"); }
};

// One gate scenario: a simulated broker on a fake clock, the model and the skill bound to stubs.
struct GateWorld {
  GateWorld() {
    seams.load_skill = [this](const std::string& name) { return skill(name); };
    seams.call_model = [this](const std::string&, const std::string& msg, bool hold) {
      prompts.push_back(msg);
      prompt_hold.push_back(hold);
      return std::pair<std::string, Json>(reply(), Json{{"model", "m"}, {"cost_usd", 0.01}});
    };
    sim.set_price("ABCD", 2.55);
  }
  GateWorld(const GateWorld&) = delete;
  platform::FakeClock clock{T0};
  SimBroker sim{clock};
  TapeGateSeams seams;
  std::vector<std::string> prompts;
  std::vector<bool> prompt_hold;
  std::function<std::string()> reply = [] { return std::string(R"({"verdict":"LONG","confidence":"HIGH"})"); };
  std::function<std::string(const std::string&)> skill = [](const std::string&) { return std::string("SKILL"); };

  TapeConfirmOptions opts(const std::string& mode = "entry", int duration = 20) {
    TapeConfirmOptions o;
    o.mode = mode;
    o.duration_sec = duration;
    o.clock = &clock;
    o.seams = &seams;
    return o;
  }
  platform::WallTime at(double s) { return T0 + platform::seconds(s); }

  // A bullish window: sells first, then a run of buys at one price (absorption), a large buy last.
  void bullish_tape(double start = 1.0) {
    double t = start;
    for (int i = 0; i < 6; ++i) sim.schedule_print("ABCD", at(t++), print(2.41 + i * 0.01, 10, Side::sell));
    for (int i = 0; i < 10; ++i) sim.schedule_print("ABCD", at(t++), print(2.50, 10, Side::buy));
    sim.schedule_print("ABCD", at(t), print(2.55, 30, Side::buy));
  }
  void book(double at_s, double bid_qty, double ask_qty) {
    sim.schedule_book("ABCD", at(at_s), {{2.54, bid_qty, ""}}, {{2.56, ask_qty, ""}});
  }
  static Json cand(const std::string& source = "") {
    Json c = {{"ticker", "abcd"}, {"direction", "long"}, {"entry", 2.5}, {"stop", 2.3}, {"tp", 2.9}};
    if (!source.empty()) c["scan_source"] = source;
    return c;
  }
};
struct TapeGateTest : ::testing::Test, GateWorld {};

// Every early failure, in both modes: an entry fails closed, a hold fails open.
TEST_F(TapeGateTest, FailuresAnswerWaitOnEntryAndHoldOnAPosition) {
  struct Row {
    const char* name;
    std::function<void(GateWorld&)> setup;
    std::string entry_reason, entry_summary, hold_reason;
    bool with_broken_broker = false;
  };
  std::vector<Row> rows = {
      {"disconnected", [](GateWorld& t) { t.sim.set_connected(false); }, "broker_disconnected",
       "Broker non connecté", "Broker non connecté"},
      {"skill missing",
       [](GateWorld& t) { t.skill = [](const std::string&) -> std::string { throw core::SkillNotFoundError("Skill 'tape-reader' introuvable"); }; },
       "skill_missing", "SKILL tape absent", "SKILL tape absent : Skill 'tape-reader' introuvable"},
      {"skill empty", [](GateWorld& t) { t.skill = [](const std::string&) { return std::string("  \n"); }; },
       "skill_missing", "SKILL tape absent", "SKILL tape absent : SKILL tape-reader introuvable"},
      {"no print", [](GateWorld&) {}, "no_tape_data", "Aucun trade reçu — pas de liquidité",
       "Aucun trade reçu — garder"},
      {"model fails",
       [](GateWorld& t) {
         t.bullish_tape();
         t.reply = []() -> std::string { throw core::ClaudeOverloadedError(); };
       },
       "claude_error: " + std::string(core::ClaudeOverloadedError().what()), "Erreur Claude — entrée refusée (local=STRONG)",
       "Erreur Claude — garder (fallback local=STRONG)"},
      {"no trade buffer (a level-1 broker)",
       [](GateWorld& t) {
         t.bullish_tape();
         t.sim.set_offer(brokers::Feature::ts_buffer, false);
       },
       "no_tape_data", "Aucun trade reçu — pas de liquidité", "Aucun trade reçu — garder"},
      {"collection fails", [](GateWorld&) {}, "collect_error", "Erreur collecte : socket fermé",
       "Erreur collecte : socket fermé", true},
  };
  for (const Row& r : rows) {
    for (std::string mode : {"entry", "hold"}) {
      SCOPED_TRACE(std::string(r.name) + " / " + mode);
      GateWorld t;
      BrokenQuoteBroker broken{t.clock};
      r.setup(t);
      brokers::BrokerAdapter* b = r.with_broken_broker ? static_cast<brokers::BrokerAdapter*>(&broken) : &t.sim;
      Json v = run_tape_confirm(cand("runner_picker"), b, t.opts(mode, 20));
      if (mode == "entry") {
        EXPECT_FALSE(v["go"].get<bool>());
        EXPECT_EQ(v["verdict"], "WAIT");
        EXPECT_EQ(v["reason"], r.entry_reason);
        EXPECT_EQ(v["tape_summary"], r.entry_summary);
      } else {
        EXPECT_TRUE(v["go"].get<bool>());
        EXPECT_EQ(v["verdict"], "HOLD");
        EXPECT_EQ(v["action"], "HOLD");
        EXPECT_FALSE(v["exit"].get<bool>());
        EXPECT_EQ(v["reason"], r.hold_reason);
        EXPECT_EQ(v["ts_trades"], 0);
      }
      // The gate owned the feed on every path that subscribed: released once in entry mode,
      // kept in hold mode.
      SimBroker& used = r.with_broken_broker ? broken : t.sim;
      bool subscribed = !used.subscription_calls().empty();
      EXPECT_EQ(used.releases("ABCD"), subscribed && mode == "entry" ? 1 : 0);
    }
  }
  // No broker at all.
  EXPECT_EQ(run_tape_confirm(cand(), nullptr, opts())["reason"], "broker_disconnected");
  EXPECT_EQ(run_tape_confirm(cand(), nullptr, opts("hold"))["reason"], "Broker non connecté");
}

TEST_F(TapeGateTest, StrongTapeSkipsTheModelOnlyForTheEnginesOwnScan) {
  for (std::string source : {"", "jorvane", "runner_picker"}) {
    SCOPED_TRACE(source);
    GateWorld t;
    t.bullish_tape();
    t.book(0.5, 1000, 100);  // bids dominate
    Json v = run_tape_confirm(cand(source), &t.sim, t.opts());
    EXPECT_EQ(v["metrics"]["local_score"], 7) << v["metrics"].dump();
    EXPECT_EQ(v["local_signal"], "STRONG");
    EXPECT_TRUE(v["go"].get<bool>());
    EXPECT_EQ(v["verdict"], "LONG");
    EXPECT_EQ(v["confidence"], "HIGH");
    EXPECT_EQ(t.prompts.size(), source == "runner_picker" ? 1u : 0u);
    if (source != "runner_picker") {
      EXPECT_EQ(v["tape_summary"], "Signal local STRONG 7/8");
      EXPECT_FALSE(v.contains("token_stats"));
    }
  }
}

TEST_F(TapeGateTest, StrongShortTapeGoesShort) {
  for (int i = 0; i < 6; ++i) sim.schedule_print("ABCD", at(1 + i), print(2.61 - i * 0.01, 10, Side::buy));
  for (int i = 0; i < 10; ++i) sim.schedule_print("ABCD", at(7 + i), print(2.50, 10, Side::sell));
  sim.schedule_print("ABCD", at(17), print(2.45, 30, Side::sell));
  book(0.5, 100, 1000);  // asks dominate
  Json k = cand();
  k["direction"] = "short";
  Json v = run_tape_confirm(k, &sim, opts());
  EXPECT_EQ(v["metrics"]["local_score"], 7);
  EXPECT_TRUE(v["go"].get<bool>());
  EXPECT_EQ(v["verdict"], "SHORT");
  EXPECT_TRUE(prompts.empty());
}

TEST_F(TapeGateTest, BullishPrintsAgainstAnAskHeavyBookLoseTheFastPath) {
  bullish_tape();
  book(0.5, 100, 1000);
  Json v = run_tape_confirm(cand(), &sim, opts());
  EXPECT_EQ(v["metrics"]["local_signal"], "STRONG");  // the metrics keep their own reading
  EXPECT_EQ(v["metrics"]["local_score"], 6);
  EXPECT_EQ(v["local_signal"], "MODERATE");
  EXPECT_TRUE(v["metrics"]["ts_l2_conflict"].get<bool>());
  EXPECT_EQ(v["metrics"]["conflict_note"],
            "CONFLIT T&S/L2 : T&S bullish CVD+36.8% Aggr68% vs L2 ASK_HEAVY -81.8% — signal ambigu");
  ASSERT_EQ(prompts.size(), 1u);  // the model decides
  EXPECT_NE(prompts[0].find("### ⚡ CONFLIT T&S / L2 DÉTECTÉ (ts_l2_conflict=true)"), std::string::npos);
}

TEST_F(TapeGateTest, EntryVerdictsAgainstDirectionAndMinimumConfidence) {
  struct Case {
    const char* reply;
    const char* direction;
    bool go;
    const char* verdict;
    const char* reason;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"verdict":"FADE_SHORT","confidence":"MEDIUM"})", "long", true, "FADE_SHORT", ""},
           {R"({"verdict":"LONG","confidence":"LOW"})", "long", false, "LONG", "confidence=LOW < minimum=MEDIUM"},
           {R"({"verdict":"FADE_LONG","confidence":"HIGH"})", "short", true, "FADE_LONG", ""},
           {R"({"verdict":"LONG","confidence":"HIGH"})", "short", false, "LONG", "tape=LONG != direction=SHORT"},
           {R"({"verdict":"BUY","confidence":"HIGH"})", "long", false, "WAIT", "tape=WAIT != direction=LONG"},
           {R"({"verdict":7,"confidence":"HIGH"})", "long", false, "WAIT", "tape=WAIT != direction=LONG"},
           {"pas de JSON ici", "long", false, "WAIT", "tape=WAIT != direction=LONG"},
           {R"({"verdict":"LONG","confidence":"CERTAIN"})", "long", false, "LONG", "confidence=CERTAIN < minimum=MEDIUM"},
       }) {
    SCOPED_TRACE(c.reply);
    GateWorld t;
    t.bullish_tape();
    t.reply = [&] { return std::string(c.reply); };
    Json k = cand("watchlist");
    k["direction"] = c.direction;
    Json v = run_tape_confirm(k, &t.sim, t.opts());
    EXPECT_EQ(v["go"], c.go);
    EXPECT_EQ(v["verdict"], c.verdict);
    EXPECT_EQ(v["reason"], c.reason);
    EXPECT_EQ(v["token_stats"]["cost_usd"], 0.01);
    EXPECT_TRUE(v["signals"].is_array());
    EXPECT_TRUE(v["l2_analysis"].is_object());
  }
}

TEST_F(TapeGateTest, HoldReadsTheActionAndNeverSellsIntoAHalt) {
  // The model's action, with a reply whose keys have the wrong types.
  bullish_tape();
  reply = [] {
    return std::string(
        R"({"verdict":"SELL","confidence":"MEDIUM","signals":"x","l2_analysis":[1],"exit_price":"oops","live_rr_note":"RR 1.2"})");
  };
  Json v = run_tape_confirm(cand(), &sim, opts("hold", 8));
  EXPECT_EQ(v["action"], "HOLD");
  EXPECT_TRUE(v["go"].get<bool>());
  EXPECT_FALSE(v["exit"].get<bool>());
  EXPECT_EQ(v["signals"], Json::array());
  EXPECT_EQ(v["l2_analysis"], Json::object());
  EXPECT_EQ(v["exit_price"], 2.55);  // the current price
  EXPECT_EQ(v["reward_remaining_pct"], 13.73);
  EXPECT_EQ(v["live_rr_note"], "RR 1.2");
  ASSERT_EQ(prompt_hold.size(), 1u);
  EXPECT_TRUE(prompt_hold[0]);
  EXPECT_EQ(sim.releases("ABCD"), 0);  // kept for the engine

  GateWorld t;
  t.bullish_tape(0.2);
  t.reply = [] { return std::string(R"({"verdict":"CUT","confidence":"HIGH","exit_price":2.52})"); };
  v = run_tape_confirm(cand(), &t.sim, t.opts("hold", 8));
  EXPECT_EQ(v["action"], "CUT");
  EXPECT_TRUE(v["exit"].get<bool>());
  EXPECT_FALSE(v["go"].get<bool>());
  EXPECT_EQ(v["exit_price"], 2.52);

  // Buyers sweeping a thinning ask: held, and the model is not asked.
  GateWorld h;
  for (int i = 0; i < 20; ++i) h.sim.schedule_print("ABCD", h.at(0.3 + i * 0.35), print(2.50 + i * 0.001, 10 + i, Side::buy));
  h.sim.schedule_book("ABCD", h.at(1), {{2.00, 100, ""}}, std::vector<DepthLevel>(10, DepthLevel{2.02, 100, ""}));
  h.sim.schedule_book("ABCD", h.at(5), {{2.00, 100, ""}}, {{2.07, 100, ""}, {2.08, 100, ""}});
  ::testing::internal::CaptureStderr();
  v = run_tape_confirm(cand(), &h.sim, h.opts("hold", 8));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(v["reason"], "pre_halt_override");
  EXPECT_EQ(v["confidence"], "HIGH");
  EXPECT_EQ(v["action"], "HOLD");
  EXPECT_TRUE(v["pre_halt_signal"].get<bool>());
  EXPECT_EQ(v["tape_summary"], "⚡ PRE-HALT DÉTECTÉ — spread_delta=+2.50% aggr=100% — position maintenue (halt up imminent)");
  EXPECT_TRUE(h.prompts.empty());
}

// The window on the fake clock: prints already buffered count, each print once (with or without
// `seq`), a book every 2 s, and the feed left alone when someone else owns it.
TEST_F(TapeGateTest, WindowCountsEachPrintOnceAndLeavesAForeignFeedAlone) {
  for (bool with_seq : {true, false}) {
    SCOPED_TRACE(with_seq);
    GateWorld t;
    ASSERT_TRUE(t.sim.subscribe_symbol("ABCD"));  // the engine's own feed
    long long seq = 1;
    auto s = [&]() -> std::optional<long long> { return with_seq ? std::optional<long long>(seq++) : std::nullopt; };
    TapeTrade early = print(2.50, 10, Side::buy, s());
    early.ts = t.clock.epoch() - 5;
    t.sim.push_print("ABCD", early);  // buffered before the gate starts
    for (int i = 0; i < 30; ++i) t.sim.schedule_print("ABCD", t.at(0.25 + i * 0.5), print(2.50 + (i % 3) * 0.01, 10, Side::buy, s()));
    // Same time, price and size, opposite sides: two prints.
    t.sim.schedule_print("ABCD", t.at(16), print(2.52, 7, Side::sell, s()));
    t.sim.schedule_print("ABCD", t.at(16), print(2.52, 7, Side::buy, s()));
    t.reply = [] { return std::string(R"({"verdict":"LONG","confidence":"HIGH"})"); };
    const auto wall_start = std::chrono::steady_clock::now();
    Json v = run_tape_confirm(cand("manual"), &t.sim, t.opts());
    EXPECT_LT(std::chrono::steady_clock::now() - wall_start, 10s);  // no real wait
    EXPECT_EQ(v["ts_trades"], 33);
    EXPECT_EQ(t.clock.now() - T0, 20s);
    auto calls = t.sim.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "get_l2_snapshot"), 10);
    EXPECT_EQ(t.sim.releases("ABCD"), 0);  // the gate got false: not its feed
  }
}

// A strong local reading on a handful of prints is no reading: the fast path opens only from the
// floor up, and below it the real model client asks the (fake) Messages API, an entry failing
// closed when the model does.
TEST(TapeGateFloor, StrongSignalSkipsTheModelOnlyFromEightPrints) {
  testing::TempDir dir;
  testing::FakeMessagesApi api;
  core::set_config_path(dir / "config.json");
  core::set_secret_store(std::make_shared<platform::MemorySecretStore>());
  platform::set_env_var("ANTHROPIC_API_KEY", api.api_key());
  struct Row {
    int prints;
    std::function<void(testing::FakeMessagesApi&)> script;  // the model's answer, when asked
    bool go;
    const char* verdict;
    size_t asked;
    const char* reason;
  };
  const auto says = [](const char* text) { return [text](testing::FakeMessagesApi& a) { a.push_text(text); }; };
  const std::vector<Row> rows = {
      {1, says(R"({"verdict":"WAIT","confidence":"HIGH","tape_summary":"un seul print"})"), false, "WAIT", 1,
       "tape=WAIT != direction=LONG"},
      {1, [](testing::FakeMessagesApi& a) { a.push_error(400, "invalid_request_error", "requête refusée"); }, false,
       "WAIT", 1, nullptr},
      {7, says(R"({"verdict":"LONG","confidence":"HIGH"})"), true, "LONG", 1, ""},
      {8, says(R"({"verdict":"WAIT","confidence":"HIGH"})"), true, "LONG", 0, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.prints);
    GateWorld t;
    t.seams.call_model = nullptr;  // the real client
    core::configure_claude_client({api.base_url(), 2000ms, 10000ms, &t.clock});
    for (int i = 0; i < r.prints; ++i)  // buys of growing size at one price
      t.sim.schedule_print("ABCD", t.at(1 + i), print(2.50, 100 + 50 * i, Side::buy));
    t.book(0.5, 1000, 100);
    r.script(api);
    const size_t before = api.requests();
    Json v = run_tape_confirm(GateWorld::cand(), &t.sim, t.opts());
    core::configure_claude_client({});
    EXPECT_EQ(v["metrics"]["local_signal"], "STRONG") << v["metrics"].dump();
    EXPECT_EQ(v["metrics"]["local_score"], 6);
    EXPECT_EQ(v["ts_trades"], r.prints);
    EXPECT_EQ(v["go"], r.go);
    EXPECT_EQ(v["verdict"], r.verdict);
    EXPECT_EQ(api.requests() - before, r.asked);
    if (r.reason)
      EXPECT_EQ(v["reason"], r.reason);
    else
      EXPECT_EQ(v["reason"].get<std::string>().rfind("claude_error: ", 0), 0u) << v.dump();
    if (r.asked == 0) {
      EXPECT_EQ(v["tape_summary"], "Signal local STRONG 6/8");
      EXPECT_FALSE(v.contains("token_stats"));
    }
  }
  EXPECT_TRUE(api.refused().empty());
  platform::set_env_var("ANTHROPIC_API_KEY", "");
}

TEST_F(TapeGateTest, StopSignalEndsTheWindowWithoutAModelCall) {
  bullish_tape();
  std::atomic<bool> stop{true};
  TapeConfirmOptions o = opts();
  o.stop = &stop;
  Json v = run_tape_confirm(cand("watchlist"), &sim, o);
  EXPECT_FALSE(v["go"].get<bool>());
  EXPECT_EQ(v["reason"], "stopped");
  EXPECT_TRUE(prompts.empty());
  EXPECT_EQ(sim.releases("ABCD"), 1);
  EXPECT_LT(clock.now() - T0, 1s);
}

}  // namespace
}  // namespace zetrona::analysis
