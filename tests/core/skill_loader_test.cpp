#include "core/auth_client.hpp"
#include "core/cache.hpp"
#include "core/claude_client.hpp"
#include "core/config_manager.hpp"
#include "fakes/fake_account_backend.hpp"
#include "fakes/test_support.hpp"

#include <gtest/gtest.h>

using namespace zetrona;
using namespace std::chrono_literals;
using zetrona::testing::FakeAccountBackend;
using zetrona::testing::TempDir;
using zetrona::testing::write_text;
using Mode = FakeAccountBackend::Mode;
namespace fs = std::filesystem;

namespace {
class SkillLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::set_config_path(dir / "config.json");
    core::override_folders({dir.path(), dir / "data", false});
    core::AuthClientOptions o;
    o.base_url = backend.base_url();
    o.token_file = dir / "dist" / "auth_token.json";
    o.secrets = std::make_shared<platform::MemorySecretStore>();
    o.clock = &clock;
    auth = std::make_shared<core::AuthClient>(o);
    core::set_auth_client(auth);
    core::configure_claude_client({std::nullopt, std::nullopt, std::nullopt, &clock});
    core::reset_skill_loader();
    std::string access = FakeAccountBackend::make_jwt(clock.epoch() + 3600);
    backend.set_pair(access, "rt-skill-1");
    ::testing::internal::CaptureStdout();
    auth->save_tokens(access, "rt-skill-1");
    ::testing::internal::GetCapturedStdout();
  }
  void TearDown() override {
    core::set_auth_client(nullptr);
    core::configure_claude_client({});
    core::reset_skill_loader();
  }
  void local_skill(const std::string& name, const std::string& text, std::map<std::string, std::string> refs = {}) {
    fs::create_directories(dir / "skills" / name / "references");
    write_text(dir / "skills" / name / "SKILL.md", text);
    for (const auto& [r, t] : refs) write_text(dir / "skills" / name / "references" / r, t);
  }

  platform::FakeClock clock{platform::from_epoch(1.8e9)};
  FakeAccountBackend backend{[this] { return clock.epoch(); }};
  TempDir dir;
  std::shared_ptr<core::AuthClient> auth;
};
}  // namespace

TEST_F(SkillLoaderTest, BackendDownRetriesThenServesLocalFilesAndHonoursTheDownWindow) {
  for (const char* s : {"jorvane", "tape-reader", "runner-picker"}) backend.add_skill(s, std::string("SERVEUR ") + s);
  local_skill("jorvane", "\n  LOCAL JORVANE \n");
  local_skill("tape-reader", "LOCAL TAPE");
  backend.set_skill_mode(Mode::drop);

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(core::_load_skill_file("jorvane"), "LOCAL JORVANE");
  EXPECT_EQ(backend.skill_requests("jorvane"), 3u);
  EXPECT_EQ(clock.waits(), (std::vector<platform::Duration>{5s, 5s}));
  EXPECT_DOUBLE_EQ(core::_srv_down_ts(), clock.epoch());

  // Within the window: straight to the local files.
  clock.advance(200s);
  EXPECT_EQ(core::_load_skill_file("tape-reader"), "LOCAL TAPE");
  EXPECT_EQ(backend.skill_requests("tape-reader"), 0u);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("(tentative 1/3)"), std::string::npos);
  EXPECT_NE(out.find("après 3 tentatives"), std::string::npos);
  EXPECT_NE(out.find("retry auto dans 100s) — fallback local direct pour tape-reader"), std::string::npos);

  // After it the backend is asked again, and a success clears the mark.
  clock.advance(101s);
  backend.set_skill_mode(Mode::normal);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(core::_load_skill_file("runner-picker"), "SERVEUR runner-picker");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(core::_srv_down_ts(), 0.0);
  // Loaded texts stay cached, the local one too.
  EXPECT_EQ(core::_load_skill_file("jorvane"), "LOCAL JORVANE");
  EXPECT_EQ(backend.skill_requests("jorvane"), 3u);
}

TEST_F(SkillLoaderTest, NothingFromTheBackendFallsBackAtOnce) {
  // Unknown on the backend (404): one request, no wait.
  local_skill("chart-analyzer", "LOCAL CHART");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(core::_load_skill_file("chart-analyzer"), "LOCAL CHART");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(backend.skill_requests("chart-analyzer"), 1u);
  EXPECT_TRUE(clock.waits().empty());
  EXPECT_EQ(core::_srv_down_ts(), 0.0);
}

TEST_F(SkillLoaderTest, LocalReferencesFollowTheOrderGivenAndShareOneEntry) {
  local_skill("intraday-scanner-smallcaps", "BASE", {{"scalp-cn.md", "CN"}, {"ownership.md", "OWN"}});
  ::testing::internal::CaptureStdout();
  std::string first = core::_load_skill_file("intraday-scanner-smallcaps", {"scalp-cn.md", "absent.md", "ownership.md"});
  std::string second = core::_load_skill_file("intraday-scanner-smallcaps", {"ownership.md", "scalp-cn.md", "absent.md"});
  local_skill("runner-picker", "   ");
  std::string empty = core::_load_skill_file("runner-picker");
  write_text(dir / "skills" / "runner-picker" / "SKILL.md", "RUNNER");
  std::string refilled = core::_load_skill_file("runner-picker");
  ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(first, "BASE\n\n---\n\nCN\n\n---\n\nOWN");
  EXPECT_EQ(second, first);
  // An empty local file answers an empty text and is not cached.
  EXPECT_EQ(empty, "");
  EXPECT_EQ(refilled, "RUNNER");
}

TEST_F(SkillLoaderTest, LegacyFileLosesItsModificationProtocolSections) {
  write_text(dir / "SKILL_intraday.md",
             "# SCANNER\nRègles.\n## Protocole de modification\nNe pas toucher.\n### détail\nencore\n"
             "## Sorties\nJSON.\n## protocole DE MODIFICATION\nfin\nfin2\n");
  ::testing::internal::CaptureStdout();
  std::string text = core::_load_skill_file("intraday-scanner-smallcaps", {"scalp-cn.md"});
  std::string out = ::testing::internal::GetCapturedStdout();
  // A sub-heading ends the removed section; the last section goes to the end of the text.
  EXPECT_EQ(text, "# SCANNER\nRègles.\n\n### détail\nencore\n## Sorties\nJSON.");
  EXPECT_NE(out.find("⚠️ [skill_loader] Fallback legacy : SKILL_intraday.md"), std::string::npos);
}

TEST_F(SkillLoaderTest, UnknownSkillIsItsOwnError) {
  ::testing::internal::CaptureStdout();
  try {
    core::_load_skill_file("jorvane-premarket");
    ADD_FAILURE() << "no error";
  } catch (const core::SkillNotFoundError& e) {
    std::string t = e.what();
    EXPECT_EQ(t.substr(0, t.find('\n')), "Skill 'jorvane-premarket' introuvable — serveur et local.");
    EXPECT_NE(t.find("\n  Cherché : " + (dir / "skills" / "jorvane-premarket" / "SKILL.md").string()), std::string::npos);
    EXPECT_NE(t.find("\n  Legacy  : " + (dir / "?").string()), std::string::npos);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong error: " << e.what();
  }
  EXPECT_THROW(core::_load_skill_file("../etc"), core::SkillNotFoundError);
  ::testing::internal::GetCapturedStdout();
}

TEST_F(SkillLoaderTest, PreloadFillsTheSharedMapAndClearingRefetches) {
  EXPECT_EQ(core::_skill_cache().snapshot(),
            (std::map<std::string, std::string>{{"alpha-board", ""}, {"crypto", ""}, {"forex", ""}, {"intraday", ""}}));
  backend.add_skill("crypto-scanner", "CRYPTO v1");
  local_skill("alpha-board", "ALPHA");
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(core::preload_all_skills());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(core::_skill_cache().get("crypto"), "CRYPTO v1");
  EXPECT_EQ(core::_skill_cache().get("alpha-board"), "ALPHA");
  EXPECT_EQ(core::_skill_cache().get("intraday"), "");
  EXPECT_NE(out.find("✅ SKILL [crypto] préchargé : 9 chars (~2 tokens)"), std::string::npos);
  EXPECT_NE(out.find("⚠️ SKILL [intraday] introuvable : Skill 'intraday-scanner-smallcaps' introuvable"),
            std::string::npos);

  backend.add_skill("crypto-scanner", "CRYPTO v2");
  ::testing::internal::CaptureStdout();
  core::clear_skill_cache();
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("🗑️ [skill_loader] Cache SKILL vidé — refetch immédiat..."), std::string::npos);
  EXPECT_EQ(core::_skill_cache().get("crypto"), "CRYPTO v2");
}

TEST(IntradayRefs, ChosenFromTheContext) {
  struct Case {
    Json ctx;
    std::vector<std::string> refs;
  } cases[] = {
      {{{"full_scan", true}, {"is_cn", true}},
       {"scalp-cn.md", "scalp-us.md", "continuation.md", "squeeze-meme.md", "ownership.md", "sizing-score.md",
        "compliance-squeeze.md"}},
      {{{"is_cn", true}, {"is_us_pump", true}, {"move_pct", 50.5}, {"has_rsplit", true}},
       {"scalp-cn.md", "scalp-us.md", "continuation.md", "squeeze-meme.md"}},
      {{{"move_pct", 50}}, {}},
      {{{"compliance_risk", true}, {"needs_ownership", true}}, {"ownership.md", "compliance-squeeze.md"}},
      {{{"compliance_risk", true}}, {"compliance-squeeze.md", "ownership.md"}},
      {{{"is_cn", "false"}}, {}},
      {Json::object(), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(core::_infer_intraday_refs(c.ctx), c.refs) << c.ctx.dump();
}

TEST(ComplianceRisk, KeywordsOrNanoCapPenny) {
  struct Case {
    Json base, news, raw;
    bool risk;
  } cases[] = {
      {Json::object(), {{"title", "Company receives Nasdaq NOTICE of deficiency"}}, Json::object(), true},
      {Json::object(), Json::object(), {{"edgar", "Plan to regain compliance"}}, true},
      {{{"notes", "Bid Price rule"}}, Json::object(), Json::object(), true},
      {{{"mcap_raw", 15000000}, {"price_live", "$1.20"}}, Json::object(), Json::object(), true},
      {{{"mcap_raw", ""}, {"price", "0.95"}}, Json::object(), Json::object(), true},
      {{{"mcap_raw", 15000000}, {"price_live", 0}, {"price", "1,60"}}, Json::object(), Json::object(), false},
      {{{"mcap_raw", 25000000}, {"price", 1.2}}, Json::object(), Json::object(), false},
      {{{"mcap_raw", 1000}, {"price", "N/D"}}, Json::object(), Json::object(), false},
      {Json::object(), {{"title", "Strong earnings"}, {"summary", nullptr}}, Json::object(), false},
  };
  ::testing::internal::CaptureStdout();
  for (const auto& c : cases)
    EXPECT_EQ(core::_detect_compliance_risk(c.base, c.news, c.raw), c.risk) << c.base.dump() << c.news.dump();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("⚠️ COMPLIANCE RISK possible — nano-cap $15.0M + prix $1.20"), std::string::npos);
}
