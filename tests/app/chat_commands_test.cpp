// The chat commands against the fake Messages API: which commands the day's cached card answers
// without a request, and for the others the request's budget, instructions and cost counter;
// the news refresh's copy rules on a copy of the card (racing a scan that replaces it); the
// squeeze card; the Zavaz Aroru answers that are not JSON.
#include "app/scanner_commands.hpp"

#include "app/core_stores.hpp"
#include "core/claude_client.hpp"
#include "core/config_manager.hpp"
#include "core/journal.hpp"
#include "core/scan_cache.hpp"
#include "fakes/fake_account_backend.hpp"
#include "fakes/fake_messages_api.hpp"
#include "fakes/test_support.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace zetrona;
using namespace std::chrono_literals;
using zetrona::testing::FakeAccountBackend;
using zetrona::testing::FakeMessagesApi;
using zetrona::testing::FakeUsage;

namespace {

Json acme_card() {
  return {{"ticker", "ACME"},
          {"price", "$2.01"},
          {"float", "1.2M actions"},
          {"mcap", "$12.4M"},
          {"news_summary", "FDA nod"},
          {"news_full", "Acme a reçu un avis favorable de la FDA."},
          {"news_url", "https://www.globenewswire.com/a"},
          {"signals", Json::array({{{"icon", "✅"}, {"label", "Catalyseur"}, {"detail", "FDA < 24h"}}})},
          {"stars", "★★★☆☆"},
          {"score_detail", "brut 3 · +0.5 R/S = 3.5"},
          {"sizing", "0.5% du capital"},
          {"sizing_reason", "float court"},
          {"squeeze_score", 6},
          {"verdict_class", "caution"},
          {"verdict_title", "⚠️ CAUTION"},
          {"verdict_sub", "attendre la cassure"}};
}

class ChatCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auth = app::test::install_core_stores(dir, clock, backend.base_url());
    core::reset_skill_loader();
    const std::string access = FakeAccountBackend::make_jwt(clock.epoch() + 3600);
    backend.set_pair(access, "rt-chat-1");
    auth->save_tokens(access, "rt-chat-1");
    backend.add_skill("alpha-board", "SKILL ALPHA");
    for (const char* m : {"crypto", "forex", "alpha-board"}) core::_skill_cache().set(m, "");
    core::_skill_cache().set("intraday", "SKILL INTRADAY");
    platform::set_env_var("ANTHROPIC_API_KEY", api.api_key());
    core::configure_claude_client({api.base_url(), 2000ms, 10000ms, &clock});
    opts.clock = &clock;
  }
  void TearDown() override {
    app::test::release_core_stores();
    core::configure_claude_client({});
    core::reset_skill_loader();
    for (const char* m : {"intraday", "crypto", "forex", "alpha-board"}) core::_skill_cache().set(m, "");
    platform::set_env_var("ANTHROPIC_API_KEY", "");
  }

  Json run(const std::string& command, const std::string& mode = "intraday", const std::string& lang = "fr") {
    ::testing::internal::CaptureStdout();
    std::string text = app::run_command(command, "ACME", mode, lang, opts);
    printed = ::testing::internal::GetCapturedStdout();
    return Json::parse(text);
  }
  double counter(const char* key) const { return platform::num_or(core::load_config(), key, 0); }
  void write_history(const Json& entries) {
    std::filesystem::create_directories(core::_history_file("intraday").parent_path());
    zetrona::testing::write_text(core::_history_file("intraday"), entries.dump(2));
  }

  zetrona::testing::TempDir dir;
  // Sunday 26 July 2026, 10:15 US Eastern.
  platform::FakeClock clock{platform::eastern_to_wall(2026, 7, 26, 10, 15)};
  FakeMessagesApi api;
  FakeAccountBackend backend{[this] { return clock.epoch(); }};
  std::shared_ptr<core::AuthClient> auth;
  app::CommandOptions opts;
  std::string printed;
};

TEST_F(ChatCommands, DispatchTableThroughTheFake) {
  const Json history = Json::array({{{"ticker", "ACME"}, {"date", "2026-07-25"}, {"data", acme_card()}}});
  struct Row {
    const char* name;
    const char* command;
    bool card;
    bool history;
    Json answer_keys;          // key -> value the answer must hold
    int max_uses = 0;          // 0: no request expected
    int max_tokens = 0;
    const char* skill = "";    // the cached system block
    const char* system = "";   // first words of the instruction block
    const char* user = "";     // first words of the user message
    const char* counter = "";  // the cost counter that moved
  };
  const char* kAnalyst = "Tu es un analyste intraday small caps. Réponds UNIQUEMENT en JSON valide";
  const char* kAlpha = "Tu es le moteur Zavaz Aroru de Zetrona AI. Réponds UNIQUEMENT en JSON valide";
  const Row rows[] = {
      {"load_cache avec card", "load_cache", true, false, {{"verdict_title", "⚠️ CAUTION"}}, 0, 0, "", "", "", ""},
      {"load_cache depuis l'historique", "LOAD_CACHE", false, true, {{"stars", "★★★☆☆"}}, 0, 0, "", "", "", ""},
      {"load_cache sans rien", "load_cache", false, false,
       {{"error", "Aucune donnée en cache pour ACME — relance un scan"}}, 0, 0, "", "", "", ""},
      {"détail news", "DÉTAIL NEWS", true, false,
       {{"type", "news"}, {"content", "Acme a reçu un avis favorable de la FDA."}, {"url", "https://www.globenewswire.com/a"}},
       0, 0, "", "", "", ""},
      {"détail news sans card", "detail news", false, false, {{"type", "news"}, {"content", "N/D"}, {"url", "N/D"}}, 0, 0,
       "", "", "", ""},
      {"détail score avec card", "détail score", true, false,
       {{"type", "info"},
        {"content", "Score : ★★★☆☆\nbrut 3 · +0.5 R/S = 3.5\n\nSizing : 0.5% du capital\nfloat court\n\nVerdict : ⚠️ CAUTION\n"
                    "attendre la cassure"}}},
      {"détail score sans card", "détail score", false, false, {{"type", "info"}, {"content", "réponse"}}, 5, 4096,
       "SKILL INTRADAY", kAnalyst, "Commande : détail score\nDonnées disponibles : Aucun scan en cache", "cost_scan"},
      {"update sans card", "update", false, false,
       {{"error", "Aucun scan en cache pour ACME — lance un scan d'abord"}}, 0, 0, "", "", "", ""},
      {"squeeze avec card", "squeeze", true, false, {{"type", "squeeze"}, {"score", "6/10"}}, 0, 0, "", "", "", ""},
      {"squeeze sans card", "squeeze", false, false, {{"type", "info"}}, 5, 4096, "SKILL INTRADAY", kAnalyst,
       "Commande : squeeze check ACME\nAucun cache", "cost_scan"},
      {"continuation", "continuation", true, false, {{"type", "info"}}, 2, 4096, "SKILL INTRADAY", kAnalyst,
       "Commande : continuation check ACME\nRéponds UNIQUEMENT en français.\nDonnées du dernier scan : Ticker: ACME | "
       "Prix: $2.01 | Pre-mkt: N/D | Float: 1.2M actions",
       "cost_scan"},
      {"scan forex en intraday", "Scan Forex", true, false, {{"cmd", "board"}}, 15, 8192, "SKILL ALPHA", kAlpha,
       "Commande : Scan Forex\nDate et heure actuelles : Sunday 26 July 2026 ", "cost_alpha"},
      {"briefing", "briefing du matin", false, false, {{"cmd", "board"}}, 5, 8192, "SKILL ALPHA", kAlpha,
       "Commande : briefing du matin", "cost_alpha"},
      {"texte libre", "que vaut le float ?", true, false, {{"type", "info"}}, 5, 4096, "SKILL INTRADAY", kAnalyst,
       "Commande : que vaut le float ?\nDonnées disponibles : {\"ticker\":\"ACME\",\"price\":\"$2.01\"", "cost_scan"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    core::clear_scan_cache();
    core::save_config({{"cost_scan", 0}, {"cost_alpha", 0}});
    write_history(r.history ? history : Json::array());
    if (r.card) core::_cache_set("intraday", "ACME", acme_card());
    const size_t before = api.received().size();
    const bool alpha = std::string(r.skill) == "SKILL ALPHA";
    if (r.max_uses) {
      if (alpha) api.push_text(R"({"type": "alpha", "cmd": "board", "items": []})", FakeUsage{1000, 400});
      else api.push_text(R"({"type": "info", "ticker": "ACME", "content": "réponse"})", FakeUsage{1000, 400});
    }
    Json got = run(r.command);
    for (auto it = r.answer_keys.begin(); it != r.answer_keys.end(); ++it) EXPECT_EQ(got.value(it.key(), Json()), it.value()) << got.dump();
    auto sent = api.received();
    ASSERT_EQ(sent.size() - before, r.max_uses ? 1u : 0u);
    for (const char* key : {"cost_scan", "cost_alpha"})
      EXPECT_EQ(counter(key) > 0, std::string(key) == r.counter) << key;
    if (!r.max_uses) continue;
    const Json& body = sent.back().body;
    EXPECT_EQ(body["tools"], Json::array({{{"type", "web_search_20250305"}, {"name", "web_search"}, {"max_uses", r.max_uses}}}));
    EXPECT_EQ(body["max_tokens"], r.max_tokens);
    EXPECT_EQ(body["system"][0]["text"], r.skill);
    EXPECT_EQ(body["system"][1]["text"].get<std::string>().rfind(r.system, 0), 0u) << body["system"][1]["text"];
    const std::string user = body["messages"][0]["content"];
    EXPECT_EQ(user.rfind(r.user, 0), 0u) << user;
    if (alpha) EXPECT_EQ(got["token_stats"]["cost_usd"], 0.009) << got.dump();
    else EXPECT_FALSE(got.contains("token_stats"));
  }
  // The history card went back into the day's cache.
  core::clear_scan_cache();
  write_history(history);
  run("load_cache");
  EXPECT_EQ(core::_cache_get("intraday", "ACME")->value("stars", ""), "★★★☆☆");
}

TEST_F(ChatCommands, AlphaBoardSkillLoadedOnDemandOrRefused) {
  api.push_text(R"({"cmd": "board"})");
  Json got = run("idée du jour");
  EXPECT_EQ(got["cmd"], "board");
  EXPECT_NE(printed.find("✅ SKILL [alpha-board] chargé à la demande : 11 chars"), std::string::npos) << printed;
  EXPECT_EQ(core::_skill_cache().get("alpha-board"), "SKILL ALPHA");

  core::_skill_cache().set("alpha-board", "");
  core::reset_skill_loader();
  core::clear_skills_cache();
  backend.add_skill("alpha-board", "");  // an empty text on the backend and no local file
  got = run("n'importe quoi", "alpha-board");
  EXPECT_EQ(got, (Json{{"type", "info"}, {"content", "⚠️ SKILL alpha-board introuvable."}}));
  EXPECT_EQ(api.requests(), 1u);
}

TEST_F(ChatCommands, UpdateCopiesOnlyRealValuesOntoTheCardAndLeavesHistoryAlone) {
  core::_save_to_history("ACME", acme_card(), "intraday");
  const std::string history_before = zetrona::testing::slurp(core::_history_file("intraday"));
  const std::string journal_before = core::get_journal();
  struct Row {
    const char* name;
    Json answer;
    Json expected;  // keys of the stored card
  };
  const Row rows[] = {
      {"nouvelle news",
       {{"type", "update_result"}, {"new_news_found", true}, {"news_summary", "Contrat DoD signé"},
        {"news_url", "https://x.example/dod"}, {"stars", "★★★★☆"}, {"squeeze_score", 0}, {"signals", Json::array()},
        {"sizing", ""}, {"verdict_title", "✅ GO"}},
       {{"news_summary", "Contrat DoD signé"}, {"news_url", "https://x.example/dod"}, {"stars", "★★★★☆"},
        {"squeeze_score", 6}, {"signals", acme_card()["signals"]}, {"sizing", "0.5% du capital"},
        {"verdict_title", "✅ GO"}, {"type", "update_result"}, {"new_news_found", true}}},
      {"aucune nouvelle news",
       {{"type", "update_result"}, {"new_news_found", false}, {"news_summary", "rien"}, {"verdict_title", "🔴 NO TRADE"}},
       {{"news_summary", "FDA nod"}, {"verdict_title", "⚠️ CAUTION"}, {"type", "update_result"}, {"new_news_found", false}}},
      {"réponse sans le drapeau", {{"news_summary", "rien"}},
       {{"news_summary", "FDA nod"}, {"new_news_found", false}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    core::_cache_set("intraday", "ACME", acme_card());
    core::save_config({{"cost_scan", 0}});
    api.push_search_then_text(r.answer.dump(), 2, FakeUsage{2000, 300});
    Json got = run("update", "intraday", "en");
    Json stored = *core::_cache_get("intraday", "ACME");
    for (auto it = r.expected.begin(); it != r.expected.end(); ++it) {
      EXPECT_EQ(got[it.key()], it.value()) << it.key();
      EXPECT_EQ(stored[it.key()], it.value()) << it.key();
    }
    EXPECT_EQ(stored["token_stats"], (Json{{"input", 2000}, {"output", 300}, {"cache_read", 0}, {"cache_write", 0},
                                           {"web_searches", 2}, {"cost_usd", 0.0305}}));
    EXPECT_DOUBLE_EQ(counter("cost_scan"), 0.0305);
    const Json body = api.received().back().body;
    EXPECT_EQ(body["tools"][0]["max_uses"], 3);
    EXPECT_EQ(body["max_tokens"], 2048);
    EXPECT_EQ(body["system"].size(), 1u);  // the skill alone, no instruction block
    const std::string user = body["messages"][0]["content"];
    EXPECT_EQ(user.rfind("Tu es un assistant de trading intraday. Respond ENTIRELY in English.\n\nTICKER : ACME", 0), 0u) << user;
    EXPECT_NE(user.find("- Score précédent : ★★★☆☆ (brut 3 · +0.5 R/S = 3.5)"), std::string::npos) << user;
  }
  EXPECT_EQ(zetrona::testing::slurp(core::_history_file("intraday")), history_before);
  EXPECT_EQ(core::get_journal(), journal_before);

  api.push_error(400, "invalid_request_error", "max_tokens: too large");
  Json failed = run("update");
  EXPECT_EQ(failed["error"].get<std::string>().rfind("Erreur update : Erreur API Anthropic 400", 0), 0u) << failed;
}

TEST_F(ChatCommands, ConcurrentUpdatesNeverOverwriteTheCardOfANewerScan) {
  core::_cache_set("intraday", "ACME", acme_card());
  const Json refresh = {{"new_news_found", true}, {"news_summary", "Contrat DoD signé"}};
  for (int i = 0; i < 8; ++i) api.push_text(refresh.dump());
  Json newer = acme_card();
  newer["verdict_title"] = "✅ GO (scan 2)";
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([this] { (void)app::run_command("update", "ACME", "intraday", "fr", opts); });
  threads.emplace_back([&] { core::_cache_set("intraday", "ACME", newer); });
  for (auto& t : threads) t.join();
  Json stored = *core::_cache_get("intraday", "ACME");
  EXPECT_EQ(stored["verdict_title"], "✅ GO (scan 2)");
  EXPECT_EQ(api.received().size(), 8u);
  EXPECT_NEAR(counter("cost_scan"), 8 * 0.00105, 1e-9);
}

TEST_F(ChatCommands, SqueezeCardTable) {
  struct Row {
    Json score;
    const char* shown;
    const char* status;
  };
  const Row rows[] = {
      {"N/D", "0/10", "⚪ NON — pas le bon profil squeeze"},
      {Json(), "0/10", "⚪ NON — pas le bon profil squeeze"},
      {4, "4/10", "⚪ NON — pas le bon profil squeeze"},
      {5, "5/10", "⚡ PARTIEL — move possible, amplitude limitée"},
      {"7", "7/10", "⚡ PARTIEL — move possible, amplitude limitée"},
      {7.9, "7/10", "⚡ PARTIEL — move possible, amplitude limitée"},
      {8, "8/10", "🚀 PROFIL GAMMA — exécution immédiate si GO"},
  };
  for (const Row& r : rows) {
    Json card = acme_card();
    if (r.score.is_null()) card.erase("squeeze_score");
    else card["squeeze_score"] = r.score;
    Json got = app::squeeze_card(card, "ACME");
    EXPECT_EQ(got["score"], r.shown) << r.score;
    EXPECT_EQ(got["status"], r.status) << r.score;
  }
  Json bare = {{"squeeze_score", "N/D"}};
  EXPECT_EQ(app::squeeze_card(bare, "ACME")["details"],
            "Float     : N/D\nMCap      : N/D\nScore     : 0/10\nVerdict   : N/D\n\nSignaux actifs :\nAucun signal détecté\n\nN/D");
  EXPECT_EQ(app::squeeze_card(acme_card(), "ACME")["details"],
            "Float     : 1.2M actions\nMCap      : $12.4M\nScore     : 6/10\nVerdict   : ⚠️ CAUTION\n\nSignaux actifs :\n"
            "✅ Catalyseur — FDA < 24h\n\nbrut 3 · +0.5 R/S = 3.5");
}

TEST_F(ChatCommands, ZavazAroruAnswersThatAreNotJson) {
  std::string prose;
  for (int i = 0; i < 60; ++i) prose += "Idée n°" + std::to_string(i) + " ";
  api.push_text(prose);
  Json got = run("idée du jour");
  EXPECT_EQ(got["type"], "alpha");
  EXPECT_EQ(got["cmd"], "error");
  EXPECT_EQ(got["error"].get<std::string>().rfind("Parse JSON échoué : ", 0), 0u) << got;
  EXPECT_EQ(got["raw"], platform::utf8_cut(prose, 500));
  EXPECT_TRUE(got.contains("token_stats"));
  EXPECT_NE(printed.find("⚠️ Zavaz Aroru parse error : "), std::string::npos);

  api.push_search_then_text("", 3);
  got = run("briefing");
  EXPECT_EQ(got["error"], "Réponse vide — relance la commande.");
  EXPECT_EQ(got["token_stats"]["web_searches"], 3);
  EXPECT_GT(counter("cost_alpha"), 0.03);

  api.push_error(401, "authentication_error", "invalid x-api-key");
  got = run("briefing");
  EXPECT_EQ(got["type"], "alpha");
  EXPECT_EQ(got["content"].get<std::string>().rfind("❌ Erreur : Erreur API Anthropic 401", 0), 0u) << got;
  api.push_text("pas du json");
  got = run("question libre");
  EXPECT_EQ(got["type"], "info");
  EXPECT_EQ(got["content"].get<std::string>().rfind("Erreur : ", 0), 0u) << got;
  EXPECT_EQ(app::run_command("x", "ACME", "swing"), R"x({"error":"❌ Mode inconnu : swing (intraday, crypto, forex ou alpha-board)"})x");
}

}  // namespace
