// The end-of-day post-mortem's own pieces against the fake account backend and the fake Messages
// API: the prompt of a trade, the strict reading of the model's answer, the record sent, the sync
// with its one refresh after a 401, and the scheduler on parked virtual time in both seasons
// (catch-up, window, one run a day, retries of a day whose sync failed).
#include "selection/jorvane_postmortem.hpp"

#include "core/auth_client.hpp"
#include "core/cache.hpp"
#include "core/claude_client.hpp"
#include "core/config_manager.hpp"
#include "core/journal.hpp"
#include "fakes/fake_account_backend.hpp"
#include "fakes/fake_messages_api.hpp"
#include "fakes/test_support.hpp"
#include "platform/paths.hpp"
#include "platform/secret_store.hpp"
#include "platform/text.hpp"
#include "selection/postmortem_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace zetrona;
using namespace zetrona::selection;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using zetrona::testing::FakeAccountBackend;
using zetrona::testing::FakeMessagesApi;
using zetrona::testing::TempDir;

namespace {

class PostMortemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::set_config_path(dir / "config.json");
    core::set_secret_store(std::make_shared<platform::MemorySecretStore>());
    core::override_folders({dir.path(), dir.path(), false});
    core::set_journal_clock(&clock);
    access = FakeAccountBackend::make_jwt(clock.epoch() + 3600);
    auth = zetrona::testing::bind_account_backend(backend, clock, dir / "dist" / "auth_token.json", access);
    platform::set_env_var("ANTHROPIC_API_KEY", api.api_key());
    core::configure_claude_client({api.base_url(), 2000ms, 10000ms, &clock});
  }
  void TearDown() override {
    core::configure_claude_client({});
    platform::set_env_var("ANTHROPIC_API_KEY", "");
    core::set_auth_client(nullptr);
    core::set_journal_clock(nullptr);
  }

  // A closed engine trade of the clock's local day, as the journal holds it.
  Json trade(const std::string& id, const std::string& ticker, double pnl) const {
    return Json{{"id", id},           {"ticker", ticker},     {"date", clock.local().format("%Y-%m-%d")},
                {"time", "10:42"},    {"source", "jorvane"},  {"trade_taken", true},
                {"result", "STOP_HIT"}, {"pnl", pnl},         {"verdict_class", "jorvane"}};
  }

  TempDir dir;
  platform::FakeClock clock{platform::eastern_to_wall(2026, 12, 15, 16, 20)};
  FakeAccountBackend backend{[this] { return clock.epoch(); }};
  FakeMessagesApi api;
  std::shared_ptr<core::AuthClient> auth;
  std::string access;
};

// ---------------------------------------------------------------------------------------------
// the prompt

// A stopped long whose post-exit watch saw the price come back.
Json golden_trade() {
  return Json{{"id", "a1b2c3d4"},
              {"ticker", "ACME"},
              {"date", "2026-07-14"},
              {"time", "10:42"},
              {"verdict_class", "jorvane"},
              {"verdict_title", "STOP_HIT"},
              {"verdict_sub", "pullback_vwap"},
              {"stars", "N/D"},
              {"squeeze_score", 7},
              {"scan_source", "radar"},
              {"pmh", 5.25},
              {"bull_trap_risk", "HIGH"},
              {"open_strategy", nullptr},
              {"highest", 5.18},
              {"tp1_done", false},
              {"scaling", 0},
              {"trade_taken", true},
              {"source", "jorvane"},
              {"result", "STOP_HIT"},
              {"pnl", -18.4},
              {"pnl_r", -0.92},
              {"entry_real", 5.02},
              {"exit_real", 4.83},
              {"post_exit",
               {{"reason", "STOP_HIT"}, {"base", 4.83}, {"extreme", 4.99}, {"follow_through_pct", 3.31},
                {"verdict", "stop chassé"}, {"window_min", 3}}},
              {"intended_entry", 5.0},
              {"posted_limit", 5.01},
              {"intended_stop", 4.8},
              {"intended_target", 5.4},
              {"intended_qty", 100},
              {"t0_epoch", platform::to_epoch(platform::local_to_wall(2026, 7, 14, 10, 30))},
              {"direction", "long"},
              {"entry_slippage", 0.02},
              {"exit_slippage", 0.03},
              {"slippage_cost_total", -1.0},
              {"latency_ms", 850.0},
              {"fill_status", "FILLED"},
              {"notes", "🦅 JORVANE — broker:IBKR tier:TIER_1 stop:4.8 target:5.4 highest:5.18 tp1:False scale_ins:0"}};
}

const char* const GOLDEN_HEAD = R"(Tu es JORVANE, moteur autonome Zetrona AI. Analyse ton propre verdict sur ce trade clôturé.

TRADE:
Ticker   : ACME | Direction: long
Résultat : LOSS | PnL: $-18.40 | -0.92R
Sortie   : STOP_HIT | Stratégie: pullback_vwap
Score ★  : 7 | Classe: jorvane
Contexte : Chemin: radar | bull_trap_risk: HIGH | PMH: $5.25

SETUP (intentions à l'entrée):
Signal visé : $5 | Limite postée: $5.01 | Fill réel: $5.02
Stop        : $4.8 | Target: $5.4 | Sortie réelle: $4.83
Durée       : 12.0 min

TRAJECTOIRE:
Plus haut atteint : $5.18 (MFE 0.73R) | TP1 pris: false | Scale-ins: 0
)";

const char* const GOLDEN_POST_EXIT = R"(POST-SORTIE (suivi 3 min après la sortie) :
Follow-through : 3.31% | Extrême atteint: $4.99 | Verdict watcher: stop chassé
)";

const char* const GOLDEN_TAIL = R"(
EXÉCUTION:
Slippage entrée : 0.02 | Slippage sortie: 0.03
Coût slippage   : $-1 | Latence: 850ms
Fill status     : FILLED

Notes    : 🦅 JORVANE — broker:IBKR tier:TIER_1 stop:4.8 target:5.4 highest:5.18 tp1:False scale_ins:0

Réponds UNIQUEMENT en JSON valide, aucun texte avant ni après :
{
  "post_verdict": "LOSS",
  "post_analysis": "2 ou 3 phrases : pourquoi ce verdict était juste ou faux, quelle information a été bien ou mal pondérée",
  "post_error_type": null,
  "post_bias_flag": null
}
Valeurs post_error_type (FACTUEL — ce qui s'est passé · null si WIN): fakeout | stop_hunt | early_exit | missed_continuation | entry_quality
Valeurs post_bias_flag (PONDÉRATION — pourquoi mal jugé · null si aucun biais clair): confirmation_bias | volume_underweight | resistance_ignored | relvol_inflated | spread_ignored
Règles d'honnêteté :
- Ne conclus jamais à partir d'une donnée absente : null plutôt qu'une invention.
- early_exit et missed_continuation seulement si le bloc POST-SORTIE est présent avec un follow-through supérieur à 0.5 %.
- stop_hunt seulement pour une sortie sur stop dont le bloc POST-SORTIE montre une reprise après la mèche.
- entry_quality se juge sur l'écart entre le signal visé et le fill réel (chasse) et sur la place de l'entrée entre le stop et la target.
- Toute valeur N/A n'est pas évaluable et n'est pas un indice.)";

TEST(PostMortemPrompt, GoldenWithAndWithoutPostExit) {
  Json t = golden_trade();
  EXPECT_EQ(_build_postmortem_prompt(t), std::string(GOLDEN_HEAD) + GOLDEN_POST_EXIT + GOLDEN_TAIL);
  t["post_exit"] = nullptr;
  EXPECT_EQ(_build_postmortem_prompt(t), std::string(GOLDEN_HEAD) +
                                             "POST-SORTIE : non disponible (pas de watcher sur cette sortie)\n" +
                                             GOLDEN_TAIL);
}

// What the model is told when the entry knows little: every unknown says so, nothing is invented.
TEST(PostMortemPrompt, UnknownValuesReadAsNotAvailable) {
  const Json t = {{"ticker", "ZZZ"}, {"result", "KILL_SWITCH"}, {"pnl", 0}, {"squeeze_score", 0},
                  {"t0_epoch", 0},   {"latency_ms", nullptr},    {"notes", std::string(400, 'x')},
                  {"post_exit", {{"follow_through_pct", nullptr}}}};
  const std::string p = _build_postmortem_prompt(t);
  for (const char* line : {"Ticker   : ZZZ | Direction: long\n", "Résultat : BREAKEVEN | PnL: $0.00\n",
                           "Sortie   : KILL_SWITCH | Stratégie: N/A\n", "Score ★  : N/D | Classe: N/A\n",
                           "Contexte : Chemin: N/A\n",
                           "Signal visé : $N/A | Limite postée: $N/A | Fill réel: $N/A\n", "Durée       : N/A\n",
                           "Plus haut atteint : $N/A | TP1 pris: N/A | Scale-ins: N/A\n",
                           "POST-SORTIE (suivi 3 min après la sortie) :\n",
                           "Follow-through : N/A% | Extrême atteint: $N/A | Verdict watcher: N/A\n",
                           "Slippage entrée : N/A | Slippage sortie: N/A\n", "Latence: N/Ams\n",
                           "\"post_verdict\": \"BREAKEVEN\""})
    EXPECT_THAT(p, HasSubstr(line));
  EXPECT_THAT(p, HasSubstr("Notes    : " + std::string(300, 'x') + "\n\n"));
}

// ---------------------------------------------------------------------------------------------
// the answer

TEST(PostMortemAnswer, StrictReadingOfTheModelsAnswer) {
  const Json fallback = {{"post_verdict", "LOSS"}, {"post_analysis", "Post-mortem indisponible."},
                         {"post_error_type", nullptr}, {"post_bias_flag", nullptr}};
  struct Row {
    const char* name;
    std::string raw;
    Json want;           // null: the answer must be refused
    const char* error;   // part of the refusal's text
  };
  const std::string body =
      R"({"post_verdict": "LOSS", "post_analysis": "Entrée chassée.", "post_error_type": "entry_quality", "post_bias_flag": "spread_ignored"})";
  const Json full = {{"post_verdict", "LOSS"}, {"post_analysis", "Entrée chassée."},
                     {"post_error_type", "entry_quality"}, {"post_bias_flag", "spread_ignored"}};
  const std::vector<Row> rows = {
      {"json fence after a sentence", "Voici mon analyse :\n```json\n" + body + "\n```\nBonne journée.", full, ""},
      {"first plain fence", "```\n" + body + "\n```", full, ""},
      {"a fence inside a text value",
       "```json\n{\"post_verdict\": \"LOSS\", \"post_analysis\": \"voir ```log```\", \"post_error_type\": null}\n```",
       {{"post_verdict", "LOSS"}, {"post_analysis", "voir ```log```"}, {"post_error_type", nullptr},
        {"post_bias_flag", nullptr}},
       ""},
      {"prose around the braces", "Analyse : " + body + " (fin)", full, ""},
      {"missing keys from the fallback", R"({"post_verdict": "WIN"})",
       {{"post_verdict", "WIN"}, {"post_analysis", "Post-mortem indisponible."}, {"post_error_type", nullptr},
        {"post_bias_flag", nullptr}},
       ""},
      {"values outside their lists", R"({"post_verdict": "MAYBE", "post_analysis": 3, "post_error_type": "bad_luck", "post_bias_flag": null})",
       fallback, ""},
      {"truncated", "```json\n{\"post_verdict\": \"LOSS\", \"post_analysis\": \"Le trade a été", nullptr,
       "chaîne non terminée"},
      {"trailing comma (no repair)", R"({"post_verdict": "LOSS",})", nullptr, "JSON invalide"},
      {"no object", "Je ne peux pas juger ce trade.", nullptr, "JSON invalide"},
      {"a list", R"(["LOSS", "stop_hunt"])", nullptr, "réponse sans objet JSON"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.want.is_null()) {
      try {
        _parse_postmortem_answer(r.raw, fallback);
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr(r.error));
      }
    } else {
      EXPECT_EQ(_parse_postmortem_answer(r.raw, fallback), r.want);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// the record sent

TEST(PostMortemSyncRecord, EveryKeyAlwaysThere) {
  const std::vector<std::string> keys = {
      "local_id",       "trade_date",    "ticker",        "direction",     "entry_price",
      "exit_price",     "qty",           "pnl_dollars",   "pnl_r",         "result",
      "reason",         "strategy",      "jv_score",      "jv_action",     "jv_reasoning",
      "entry_slippage", "exit_slippage", "slippage_cost_total", "latency_ms", "fill_status",
      "broker",         "scan_source",   "bull_trap_risk", "open_strategy", "pmh",
      "mfe_high",       "post_exit_follow_pct", "post_verdict", "post_analysis", "post_error_type",
      "post_bias_flag"};
  const Json pm = {{"post_verdict", "LOSS"}, {"post_analysis", "Stop chassé."}, {"post_error_type", "stop_hunt"},
                   {"post_bias_flag", nullptr}};
  Json t = golden_trade();
  t["notes"] = std::string(1200, 'n');
  const Json full = _build_sync_record(t, pm);
  std::vector<std::string> got;
  for (const auto& [k, v] : full.items()) got.push_back(k);
  EXPECT_EQ(got, keys);
  EXPECT_EQ(full, (Json{{"local_id", "a1b2c3d4"}, {"trade_date", "2026-07-14"}, {"ticker", "ACME"},
                        {"direction", "long"}, {"entry_price", 5.02}, {"exit_price", 4.83}, {"qty", 100},
                        {"pnl_dollars", -18.4}, {"pnl_r", -0.92}, {"result", "STOP_HIT"}, {"reason", "STOP_HIT"},
                        {"strategy", "pullback_vwap"}, {"jv_score", 7}, {"jv_action", "jorvane"},
                        {"jv_reasoning", std::string(1000, 'n')}, {"entry_slippage", 0.02},
                        {"exit_slippage", 0.03}, {"slippage_cost_total", -1.0}, {"latency_ms", 850.0},
                        {"fill_status", "FILLED"}, {"broker", nullptr}, {"scan_source", "radar"},
                        {"bull_trap_risk", "HIGH"}, {"open_strategy", nullptr}, {"pmh", 5.25}, {"mfe_high", 5.18},
                        {"post_exit_follow_pct", 3.31}, {"post_verdict", "LOSS"}, {"post_analysis", "Stop chassé."},
                        {"post_error_type", "stop_hunt"}, {"post_bias_flag", nullptr}}));

  // An entry that knows almost nothing: the same keys, unknowns null, the entry on its estimate.
  const Json sparse = _build_sync_record(Json{{"id", "ff00ff00"}, {"ticker", "ZZZ"}, {"intended_entry", 2.5}}, pm);
  got.clear();
  for (const auto& [k, v] : sparse.items()) got.push_back(k);
  EXPECT_EQ(got, keys);
  EXPECT_EQ(sparse["entry_price"], 2.5);
  EXPECT_EQ(sparse["direction"], "long");
  for (const char* k : {"exit_price", "pnl_dollars", "jv_reasoning", "mfe_high", "post_exit_follow_pct", "fill_status"})
    EXPECT_TRUE(sparse[k].is_null()) << k;
}

// ---------------------------------------------------------------------------------------------
// the sync

TEST_F(PostMortemTest, SyncAcceptedRefreshedOrRefused) {
  using Mode = FakeAccountBackend::Mode;
  using Lines = std::vector<std::string>;
  struct Row {
    const char* name;
    std::function<void(FakeAccountBackend&)> setup;
    bool ok;
    Lines lines;
    size_t sync_requests, refreshes, accepted;
  };
  auto revoke = [this](const std::string& refresh) {
    return [this, refresh](FakeAccountBackend& b) {
      b.set_pair(FakeAccountBackend::make_jwt(clock.epoch() + 3600, "other-device"), refresh);
    };
  };
  const std::vector<Row> rows = {
      {"accepted", [](FakeAccountBackend&) {}, true, {"[POSTMORTEM] ✅ Sync OK — 1/1 trades"}, 1, 0, 1},
      {"token revoked at the backend: one refresh, one retry", revoke("rt-1"), true,
       {"[POSTMORTEM] Token expiré (401) — refresh + retry", "[POSTMORTEM] ✅ Sync OK — 1/1 trades"}, 2, 1, 1},
      {"refresh refused", revoke("rt-other"), false,
       {"[POSTMORTEM] ❌ Refresh échoué — reconnexion requise sur https://zetrona.ai"}, 1, 1, 0},
      {"refused again after the refresh", [](FakeAccountBackend& b) { b.set_sync_mode(Mode::unauthorized); }, false,
       {"[POSTMORTEM] ❌ Sync Bexmoor erreur : HTTP 401"}, 2, 1, 0},
      {"server error", [](FakeAccountBackend& b) { b.set_sync_mode(Mode::server_error); }, false,
       {"[POSTMORTEM] ❌ Sync Bexmoor erreur : HTTP 503"}, 1, 0, 0},
      {"connection dropped", [](FakeAccountBackend& b) { b.set_sync_mode(Mode::drop); }, false,
       {"[POSTMORTEM] ❌ Sync Bexmoor erreur : "}, 1, 0, 0},
      {"no token", [this](FakeAccountBackend&) { auth->save_tokens("", ""); }, false,
       {"[POSTMORTEM] Token JWT manquant — sync annulé"}, 0, 0, 0},
      {"backend in clear off this machine",
       [](FakeAccountBackend&) { core::save_config({{"backend_url", "http://192.0.2.7:8080"}}); }, false,
       {"[POSTMORTEM] ❌ Sync Bexmoor erreur : adresse du backend refusée"}, 0, 0, 0},
  };
  const Json records = Json::array({_build_sync_record(trade("id000001", "ACME", 12.5), Json::object())});
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row on its own backend and token record.
    TempDir d;
    FakeAccountBackend b{[this] { return clock.epoch(); }};
    auth = zetrona::testing::bind_account_backend(b, clock, d / "auth_token.json", access);
    r.setup(b);
    ::testing::internal::CaptureStdout();
    const bool ok = _sync_to_bexmoor(records);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, r.ok);
    for (const auto& line : r.lines) EXPECT_THAT(out, HasSubstr(line));
    EXPECT_EQ(b.journal_sync_requests(), r.sync_requests);
    EXPECT_EQ(b.refresh_requests(), r.refreshes);
    ASSERT_EQ(b.journal_syncs().size(), r.accepted);
    if (r.accepted) {
      EXPECT_EQ(b.journal_syncs()[0], (Json{{"trades", records}}));
    }
    EXPECT_THAT(out, Not(HasSubstr(access)));  // no token on a printed line
  }
}

// ---------------------------------------------------------------------------------------------
// the model call

TEST_F(PostMortemTest, ModelCallShapeCostAndFallbacks) {
  const Json t = trade("id000001", "ACME", -12.0);
  api.push_text("Voici :\n```json\n{\"post_verdict\": \"LOSS\", \"post_analysis\": \"Stop touché.\", "
                "\"post_error_type\": \"fakeout\", \"post_bias_flag\": null}\n```",
                zetrona::testing::FakeUsage{1000, 100});
  api.push_text("{\"post_verdict\": \"LOSS\", \"post_analysis\": \"Le stop", zetrona::testing::FakeUsage{1000, 100});
  api.push_error(400, "invalid_request_error",
                 "prompt is too long: 250000 tokens > 200000 maximum for this model, shorten the prompt");
  ::testing::internal::CaptureStdout();
  const PostMortemAnswer good = _call_postmortem_claude(t), cut = _call_postmortem_claude(t),
                         refused = _call_postmortem_claude(t);
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_FALSE(good.fallback);
  EXPECT_EQ(good.verdict, (Json{{"post_verdict", "LOSS"}, {"post_analysis", "Stop touché."},
                                {"post_error_type", "fakeout"}, {"post_bias_flag", nullptr}}));
  // Both failures fall back on the P&L's word, with the error's first 80 characters.
  for (const auto* a : {&cut, &refused}) {
    EXPECT_TRUE(a->fallback);
    EXPECT_EQ(a->verdict["post_verdict"], "LOSS");
    EXPECT_TRUE(a->verdict["post_error_type"].is_null());
    EXPECT_TRUE(a->verdict["post_bias_flag"].is_null());
  }
  EXPECT_THAT(cut.verdict["post_analysis"].get<std::string>(),
              HasSubstr("Post-mortem indisponible : JSON invalide : chaîne non terminée"));
  const std::string api_error =
      "Erreur API Anthropic 400 (invalid_request_error) : prompt is too long: 250000 tokens > 200000 maximum for "
      "this model, shorten the prompt";
  EXPECT_EQ(refused.verdict["post_analysis"], "Post-mortem indisponible : " + platform::utf8_cut(api_error, 80));
  EXPECT_THAT(out, HasSubstr("[POSTMORTEM] Claude error sur ACME : " + api_error));

  // Every request: the small model, 300 tokens, no skill, the search tool as by default, the prompt.
  const auto got = api.received();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& r : got) {
    EXPECT_EQ(r.body["model"], POSTMORTEM_MODEL);
    EXPECT_EQ(r.body["max_tokens"], 300);
    EXPECT_TRUE(!r.body.contains("system") || r.body["system"].empty());
    EXPECT_EQ(r.body["tools"], Json::parse(R"([{"type": "web_search_20250305", "name": "web_search", "max_uses": 10}])"));
    ASSERT_EQ(r.body["messages"].size(), 1u);
    EXPECT_EQ(r.body["messages"][0]["role"], "user");
    EXPECT_EQ(r.body["messages"][0]["content"], _build_postmortem_prompt(t));
  }
  // The two answered calls are booked (1,000 in and 100 out at the small model's rates each).
  EXPECT_NEAR(platform::num_or(core::load_config(), "cost_postmortem", 0), 0.003, 1e-9);
}

// ---------------------------------------------------------------------------------------------
// the scheduler, on parked virtual time: the test's thread counts for the clock, so time moves
// only when the test advances it, five minutes at a time, each step ending once the scheduler
// sleeps again.

struct Season {
  const char* name;
  int year, month, day;
  int utc_hours;  // US Eastern is this many hours behind UTC that day
};

class PostMortemSchedulerConcurrencyTest : public PostMortemTest, public ::testing::WithParamInterface<Season> {
 protected:
  platform::WallTime et(int day_offset, int h, int m) const {
    const Season& s = GetParam();
    return platform::eastern_to_wall(s.year, s.month, s.day + day_offset, h, m);
  }
  // "d HH:MM" in UTC of an Eastern time of the season's day (or the next one).
  std::string utc(int day_offset, int h, int m) const {
    const Season& s = GetParam();
    char buf[40];
    std::snprintf(buf, sizeof buf, "%02d %02d:%02d", s.day + day_offset, h + s.utc_hours, m);
    return buf;
  }
  // Waits (in real time, bounded) until the scheduler sleeps on the clock again.
  void settle() {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (clock.parked() != 1) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the scheduler never went back to sleep";
      std::this_thread::yield();
    }
  }
  // Starts the scheduler at `start`; answers the UTC moments ("d HH:MM") at which a batch ran,
  // checking every five minutes until `until`.
  std::vector<std::string> run(EodPostMortem& pm, platform::WallTime start, platform::WallTime until,
                               const std::function<void()>& each_check = {}) {
    clock.set(start);
    std::vector<std::string> at;
    ::testing::internal::CaptureStdout();
    pm.start();
    settle();
    if (pm.batches() > 0) at.push_back(clock.utc().format("%d %H:%M"));
    auto moved = [&](const std::function<void()>& move) {
      const int before = pm.batches();
      move();
      settle();
      if (pm.batches() != before) at.push_back(clock.utc().format("%d %H:%M"));
    };
    while (clock.now() < until && !HasFatalFailure()) {
      if (each_check) moved(each_check);  // may move time itself (a machine waking up)
      moved([&] { clock.advance(std::chrono::seconds(CHECK_INTERVAL)); });
    }
    printed = ::testing::internal::GetCapturedStdout();
    return at;
  }

  std::string printed;
};

INSTANTIATE_TEST_SUITE_P(Seasons, PostMortemSchedulerConcurrencyTest,
                         ::testing::Values(Season{"summer", 2026, 7, 14, 4}, Season{"winter", 2026, 12, 15, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(PostMortemSchedulerConcurrencyTest, CatchUpWindowAndOneRunADay) {
  struct Row {
    const char* name;
    int h, m;
    int wake_h, wake_m;  // the machine asleep from the start until then (0: awake)
    std::vector<std::string> runs;
  };
  const std::vector<Row> rows = {
      {"start at 18:30: the catch-up, then the next day's window", 18, 30, 0, 0, {utc(0, 18, 30), utc(1, 16, 15)}},
      {"start at 15:00: the first check at 16:15", 15, 0, 0, 0, {utc(0, 16, 15), utc(1, 16, 15)}},
      {"asleep through the window: the check at its wake-up at 17:02 does nothing", 16, 2, 17, 2, {utc(1, 16, 17)}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    clock.set_wait_mode(platform::FakeClock::WaitMode::park);
    platform::Clock::Track me(clock);
    PostMortemOptions o;
    o.clock = &clock;
    int sweeps = 0;
    o.reconcile = [&sweeps](bool today_only) {
      EXPECT_TRUE(today_only);
      ++sweeps;
      return 0;
    };
    EodPostMortem pm(o);
    bool awake = r.wake_h == 0;
    const auto runs = run(pm, et(0, r.h, r.m), et(1, 23, 55), [&] {
      if (!awake) clock.set(et(0, r.wake_h, r.wake_m));
      awake = true;
    });
    EXPECT_EQ(runs, r.runs);
    EXPECT_EQ(sweeps, static_cast<int>(r.runs.size()));  // each batch reconciles first
    EXPECT_EQ(pm.last_run_date(), platform::local_parts(et(1, 16, 20)).date_key());
    EXPECT_THAT(printed, HasSubstr("[POSTMORTEM] Scheduler actif (check toutes les 5 min, run à 16h15 ET)"));
    EXPECT_EQ(printed.find("catch-up") != std::string::npos, r.h >= 17);
    pm.stop();
  }
}

// A day whose sync fails is tried again at each of its later checks, the window past included,
// with the stored verdict (no model call), until the backend takes it; then nothing more that day.
TEST_P(PostMortemSchedulerConcurrencyTest, FailedSyncRetriedAtTheDaysNextChecks) {
  clock.set(et(0, 12, 0));
  Json t = trade("id000001", "ACME", -12.0);
  t["post_mortem_done"] = true;
  t["post_verdict"] = "LOSS";
  t["post_analysis"] = "Stop touché.";
  t["post_error_type"] = nullptr;
  t["post_bias_flag"] = nullptr;
  ASSERT_TRUE(core::_save_journal_raw(Json::array({t})));
  backend.set_sync_mode(FakeAccountBackend::Mode::server_error);

  clock.set_wait_mode(platform::FakeClock::WaitMode::park);
  platform::Clock::Track me(clock);
  PostMortemOptions o;
  o.clock = &clock;
  EodPostMortem pm(o);
  const auto runs = run(pm, et(0, 16, 50), et(0, 23, 55), [&] {
    if (clock.eastern().minutes_of_day() == 17 * 60) backend.set_sync_mode(FakeAccountBackend::Mode::normal);
  });
  EXPECT_EQ(runs, (std::vector<std::string>{utc(0, 16, 50), utc(0, 16, 55), utc(0, 17, 0), utc(0, 17, 5)}));
  EXPECT_EQ(backend.journal_sync_requests(), 4u);
  ASSERT_EQ(backend.journal_syncs().size(), 1u);
  EXPECT_EQ(backend.journal_syncs()[0]["trades"][0]["post_analysis"], "Stop touché.");
  EXPECT_EQ(api.requests(), 0u);
  EXPECT_EQ(pm.last_run_date(), platform::local_parts(et(0, 17, 5)).date_key());
  EXPECT_THAT(printed, HasSubstr("[POSTMORTEM] ⚠️ Sync Bexmoor échouée — analyse conservée en local"));
  EXPECT_THAT(printed, HasSubstr("[POSTMORTEM]   ⏭️ ACME — déjà analysé, réutilisé"));
}

}  // namespace
