#include "core/telegram_notify.hpp"

#include "core/config_manager.hpp"
#include "fakes/fake_telegram.hpp"
#include "fakes/test_support.hpp"
#include "platform/secret_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using namespace zetrona;
using zetrona::testing::FakeTelegram;
using zetrona::testing::TempDir;
using zetrona::testing::write_text;

namespace {

constexpr const char* kToken = "123456:AAH-secretTOKENvalue";

class TelegramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::set_config_path(dir / "config.json");
    secrets = std::make_shared<platform::MemorySecretStore>();
    core::set_secret_store(secrets);
    secrets->set("telegram_bot_token", std::string("  ") + kToken + "\n");
    configure(bot.base_url());
    core::set_telegram_executor(&executor);
    ::testing::internal::CaptureStdout();
  }
  void TearDown() override {
    executor.wait_idle();
    core::set_telegram_executor(nullptr);
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.find(kToken), std::string::npos) << printed;
    EXPECT_EQ(printed.find("secretTOKEN"), std::string::npos) << printed;
  }
  void configure(const std::string& api) {
    // A chat id saved as a number is sent as text.
    write_text(dir / "config.json", R"({"telegram_chat_id": 987654321, "telegram_api_url": ")" + api +
                                        R"(", "chart_site_url": "https://charts.example/"})");
  }

  TempDir dir;
  std::shared_ptr<platform::MemorySecretStore> secrets;
  FakeTelegram bot{kToken, "987654321"};
  platform::TrackedExecutor executor;
};

TEST_F(TelegramTest, EveryAlertReachesTheBotWithItsText) {
  core::send_pending_alert({"ABCD", 2.5, -3.04, 7.6, "Cassure du PMH sur volume", 120, false});
  core::send_pending_alert({"WXYZ", 0.0, 12.0, 0.0, "", 180, true});
  core::send_cost_cap_alert(5.0, 4.999);
  core::send_close_failed_alert("ABCD", "STOP_HIT", -1.0);
  core::send_close_failed_alert("EFGH", "TAPE_EXIT", 250.7);
  core::send_scan_error_alert("session expirée", 7);
  executor.wait_idle();

  EXPECT_TRUE(bot.violations().empty());
  std::vector<std::string> got;
  for (const auto& m : bot.messages()) {
    EXPECT_EQ(m.chat_id, "987654321");
    got.push_back(m.text);
  }
  std::vector<std::string> want = {
      "⏸️ PUMP EN ATTENTE — ABCD\n\n💵 $2.5000   📈 -3.0%   🔥 RelVol 8x\n\n🧠 Cassure du PMH sur volume\n\n"
      "Approbation manuelle requise (120s), sinon → watchlist.\nOuvre la PWA pour lire le tape et agir.\n\n"
      "📊 https://charts.example/chart/?symbol=ABCD",
      "🤖 PUMP AUTO-APPROUVÉ (paper) — WXYZ\n\n💵 —   📈 +12.0%   🔥 RelVol —\n\n"
      "JORVANE entre avec protections momentum_only.\n👀 Observe le tape — sortie auto au 1er signe de faiblesse.\n\n"
      "📊 https://charts.example/chart/?symbol=WXYZ",
      "🛑 Zetrona JORVANE — plafond coût atteint\nCumul du jour : $5.00 ≥ plafond $5.00\n"
      "Bascule en pré-gate gratuit (aucun appel Claude).\nReset automatique à minuit ET.",
      "🚨 Zetrona JORVANE — FERMETURE ÉCHOUÉE\nABCD (STOP_HIT)\nPosition possiblement encore OUVERTE : quantité inconnue.\n"
      "⚠️ VÉRIFIE TWS ET FERME MANUELLEMENT.\nLe moteur est arrêté (aucun nouveau trade).\n\n"
      "📊 https://charts.example/chart/?symbol=ABCD",
      "🚨 Zetrona JORVANE — FERMETURE ÉCHOUÉE\nEFGH (TAPE_EXIT)\nPosition possiblement encore OUVERTE : 250 actions.\n"
      "⚠️ VÉRIFIE TWS ET FERME MANUELLEMENT.\nLe moteur est arrêté (aucun nouveau trade).\n\n"
      "📊 https://charts.example/chart/?symbol=EFGH",
      "🔴 Zetrona JORVANE — SCAN EN ÉCHEC [#7]\nsession expirée\n\n"
      "Le radar tourne toujours, mais AUCUN scan Claude n'aboutit —\nles accélérations détectées sont perdues.\n"
      "Retry auto chaque 60s.\n⚠️ Si c'est la session : reconnecte-toi puis redémarre JORVANE.",
  };
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_F(TelegramTest, PendingFigureFormats) {
  struct Case {
    std::optional<double> price, change, relvol;
    std::string line;
  };
  const Case cases[] = {
      {1.23456, -3.04, 2.4, "💵 $1.2346   📈 -3.0%   🔥 RelVol 2x"},
      {std::nullopt, 12.0, std::nullopt, "💵 —   📈 +12.0%   🔥 RelVol —"},
      {0.0, 0.0, 0.0, "💵 —   📈 +0.0%   🔥 RelVol —"},
      {3.0, std::nullopt, 15.5, "💵 $3.0000   📈 —   🔥 RelVol 16x"},
  };
  for (const auto& c : cases) {
    std::string text = core::_fmt_message({"T", c.price, c.change, c.relvol, "", 180, false});
    EXPECT_NE(text.find("\n\n" + c.line + "\n\n"), std::string::npos) << text;
  }
}

TEST_F(TelegramTest, LongScanErrorIsCutToWholeCodePoints) {
  std::string msg;
  for (int i = 0; i < 600; ++i) msg += "é";
  std::string text = core::_fmt_scan_error(msg, std::nullopt, 30);
  std::string first = text.substr(text.find('\n') + 1);
  first = first.substr(0, first.find('\n'));
  std::string want;
  for (int i = 0; i < 300; ++i) want += "é";
  EXPECT_EQ(first, want);
  EXPECT_EQ(text.rfind("🔴 Zetrona JORVANE — SCAN EN ÉCHEC\n", 0), 0u);
  EXPECT_NE(text.find("Retry auto chaque 30s."), std::string::npos);
}

TEST_F(TelegramTest, TestMessageReportsTheOutcomeWithHints) {
  struct Case {
    FakeTelegram::Mode mode;
    Json want;
  };
  const Case cases[] = {
      {FakeTelegram::Mode::ok, {{"ok", true}}},
      {FakeTelegram::Mode::forbidden,
       {{"ok", false},
        {"error", "Forbidden: bot can't initiate conversation with a user — envoie d'abord un message (/start) à ton "
                  "bot pour débloquer l'envoi bot→toi"}}},
      {FakeTelegram::Mode::unauthorized,
       {{"ok", false}, {"error", "Unauthorized — token invalide (vérifie via @BotFather)"}}},
      {FakeTelegram::Mode::chat_not_found,
       {{"ok", false}, {"error", "Bad Request: chat not found — chat_id erroné (récupère-le via @userinfobot)"}}},
      {FakeTelegram::Mode::not_json, {{"ok", false}, {"error", "HTTP 502"}}},
  };
  for (const auto& c : cases) {
    bot.set_mode(c.mode);
    EXPECT_EQ(core::send_test_alert(), c.want);
  }
  ASSERT_EQ(bot.messages().size(), 1u);
  EXPECT_EQ(bot.messages()[0].text,
            "✅ Zetrona JORVANE — test alerte-réveil OK.\nSi tu vois ce message, le push Telegram fonctionne.");
  EXPECT_TRUE(bot.violations().empty());
}

TEST_F(TelegramTest, UnreachableServiceAndMissingSettings) {
  {
    zetrona::testing::FakeHttpServer gone;
    configure("http://127.0.0.1:" + std::to_string(gone.port()));
  }
  Json r = core::send_test_alert();
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"].get<std::string>().rfind("réseau : ", 0), 0u);
  EXPECT_EQ(r.dump().find("secretTOKEN"), std::string::npos);
  core::send_cost_cap_alert(1, 1);  // swallowed
  executor.wait_idle();

  configure(bot.base_url());
  secrets->set("telegram_bot_token", "   ");
  EXPECT_EQ(core::send_test_alert(), Json({{"ok", false}, {"error", "token/chat_id absents de config.json"}}));
  core::send_scan_error_alert("x");
  executor.wait_idle();
  EXPECT_EQ(bot.server().requests().size(), 0u);
}

}  // namespace

namespace {

// Not in the sanitizer run: the fake server's HTTP library is not instrumented.
TEST_F(TelegramTest, AlertsFromSeveralThreadsAllArrive) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 3; ++i) core::send_scan_error_alert("échec " + std::to_string(t), t * 10 + i);
    });
  for (auto& th : threads) th.join();
  executor.wait_idle();
  EXPECT_EQ(bot.messages().size(), 12u);
  EXPECT_TRUE(bot.violations().empty());
}

}  // namespace
