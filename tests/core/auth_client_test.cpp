#include "core/auth_client.hpp"

#include "core/config_manager.hpp"
#include "fakes/fake_account_backend.hpp"
#include "fakes/test_support.hpp"
#include "platform/atomic_file.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

using namespace zetrona;
using namespace std::chrono_literals;
using zetrona::testing::FakeAccountBackend;
using zetrona::testing::slurp;
using zetrona::testing::TempDir;
using zetrona::testing::write_text;
using Mode = FakeAccountBackend::Mode;
namespace fs = std::filesystem;

namespace {

// A store that refuses every write (no Secret Service and no writable fallback).
class BrokenSecretStore final : public platform::SecretStore {
 public:
  std::optional<std::string> get(const std::string&) override { return std::nullopt; }
  bool set(const std::string&, const std::string&) override { return false; }
  bool remove(const std::string&) override { return false; }
  std::string kind() const override { return "broken"; }
};

class AuthClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::set_config_path(dir / "config.json");
    client = make_client(secrets);
  }
  std::shared_ptr<core::AuthClient> make_client(std::shared_ptr<platform::SecretStore> store) {
    core::AuthClientOptions o;
    o.base_url = backend.base_url();
    o.token_file = dir / "dist" / "auth_token.json";
    o.secrets = std::move(store);
    o.clock = &clock;
    o.refresh_timeout = 3000ms;
    o.skill_timeout = 3000ms;
    return std::make_shared<core::AuthClient>(o);
  }
  // Stores a pair that the backend accepts; `ttl` seconds of access-token life.
  std::pair<std::string, std::string> sign_in(double ttl, Json user = Json::object()) {
    std::string access = FakeAccountBackend::make_jwt(clock.epoch() + ttl);
    std::string refresh = "rt-first-Qw9LmN";
    backend.set_pair(access, refresh);
    client->save_tokens(access, refresh, user);
    return {access, refresh};
  }

  platform::FakeClock clock{platform::from_epoch(1.8e9)};
  FakeAccountBackend backend{[this] { return clock.epoch(); }};
  TempDir dir;
  std::shared_ptr<platform::MemorySecretStore> secrets = std::make_shared<platform::MemorySecretStore>();
  std::shared_ptr<core::AuthClient> client;
};

}  // namespace

TEST_F(AuthClientTest, ExpiryIsReadFromTheTokenPayload) {
  double now = clock.epoch();
  struct Case {
    std::string token;
    bool expiring;
  } cases[] = {
      {FakeAccountBackend::make_jwt(now + 100), true},
      {FakeAccountBackend::make_jwt(now + 200), false},
      {FakeAccountBackend::make_jwt(now - 5), true},
      {"opaque-token-without-dots", false},
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.sig", false},  // no exp
      {"eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjB9.sig", false},      // exp 0
      {"a.!!!.c", false},
      {"a.bm90IGpzb24.c", false},  // payload is not JSON
  };
  for (const auto& c : cases) EXPECT_EQ(client->token_is_expiring(c.token), c.expiring) << c.token;
  EXPECT_FALSE(client->token_is_expiring(FakeAccountBackend::make_jwt(now + 100), 60));
}

TEST_F(AuthClientTest, ExpiringTokenIsRefreshedBeforeUseAndTheUserIsKept) {
  auto [old_access, old_refresh] = sign_in(60, {{"email", "ana@example.com"}});
  std::string token = client->get_token();
  EXPECT_EQ(backend.refresh_requests(), 1u);
  EXPECT_EQ(token, backend.access_token());
  EXPECT_NE(token, old_access);
  Json rec = client->load_tokens();
  EXPECT_EQ(rec["access_token"], token);
  EXPECT_EQ(rec["refresh_token"], backend.refresh_token());
  EXPECT_EQ(rec["user"], Json({{"email", "ana@example.com"}}));  // the reply had no user
  EXPECT_TRUE(std::regex_match(rec["saved_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00)")));
  // Fresh now: no second refresh.
  EXPECT_EQ(client->get_token(), token);
  EXPECT_EQ(backend.refresh_requests(), 1u);

  // A reply with a user replaces it.
  backend.set_refresh_user({{"email", "new@example.com"}});
  EXPECT_TRUE(client->refresh_access_token());
  EXPECT_EQ(client->load_tokens()["user"], Json({{"email", "new@example.com"}}));
}

TEST_F(AuthClientTest, WhatGetTokenAnswersWithoutAUsableRefresh) {
  // Expiring token, no refresh token: the stored token, no request.
  std::string access = FakeAccountBackend::make_jwt(clock.epoch() + 30);
  client->save_tokens(access, "");
  EXPECT_EQ(client->get_token(), access);
  EXPECT_EQ(backend.refresh_requests(), 0u);

  // A refused proactive refresh keeps and answers the stored token.
  auto [a2, r2] = sign_in(30);
  backend.set_refresh_mode(Mode::unauthorized);
  EXPECT_EQ(client->get_token(), a2);
  EXPECT_EQ(client->load_tokens()["refresh_token"], r2);

  // Only a refresh token: refreshed, or an empty text when that fails; the record stays.
  client->save_tokens("", "rt-first-Qw9LmN");
  backend.set_pair("", "rt-first-Qw9LmN");
  EXPECT_EQ(client->get_token(), "");
  EXPECT_EQ(client->load_tokens()["refresh_token"], "rt-first-Qw9LmN");
  backend.set_refresh_mode(Mode::normal);
  std::string fresh = client->get_token();
  EXPECT_FALSE(fresh.empty());
  EXPECT_EQ(fresh, backend.access_token());

  // Nothing stored at all.
  auto empty = make_client(std::make_shared<platform::MemorySecretStore>());
  EXPECT_EQ(empty->get_token(), "");
  EXPECT_EQ(empty->load_tokens(), Json::object());
}

TEST_F(AuthClientTest, SkillDownloadRefreshesOnceAfter401AndRetries) {
  backend.add_skill("jorvane", "TEXTE JORVANE", {{"a.md", "REF A"}, {"b.md", "REF B"}});
  // The stored access token has expired on the backend's side; the client only learns it from the 401.
  sign_in(-10);
  core::SkillDownload d = client->get_skill_from_server("jorvane", {"b.md", "a.md", "zz.md"});
  ASSERT_EQ(d.kind, core::SkillDownload::Kind::text);
  EXPECT_EQ(d.text, "TEXTE JORVANE\n\n---\n\nREF B\n\n---\n\nREF A");
  EXPECT_EQ(backend.skill_requests("jorvane"), 2u);
  EXPECT_EQ(backend.refresh_requests(), 1u);
  auto reqs = backend.requests();
  EXPECT_EQ(reqs.back().params.find("refs")->second, "b.md,a.md,zz.md");  // the order given
  EXPECT_TRUE(backend.refused().empty());

  // Same references in another order: the download cache answers.
  EXPECT_EQ(client->get_skill_from_server("jorvane", {"zz.md", "a.md", "b.md"}).text, d.text);
  EXPECT_EQ(backend.skill_requests("jorvane"), 2u);

  // A second 401 answers nothing, without a second refresh.
  backend.add_skill("tape-reader", "X");
  backend.set_skill_mode(Mode::unauthorized);
  EXPECT_EQ(client->get_skill_from_server("tape-reader").kind, core::SkillDownload::Kind::nothing);
  EXPECT_EQ(backend.skill_requests("tape-reader"), 2u);
  EXPECT_EQ(backend.refresh_requests(), 2u);
}

TEST_F(AuthClientTest, SkillDownloadOutcomes) {
  using K = core::SkillDownload::Kind;
  struct Case {
    const char* skill;
    Mode mode;
    K kind;
  } cases[] = {
      {"s-server-error", Mode::server_error, K::nothing},
      {"s-not-json", Mode::not_json, K::failed},
      {"s-dropped", Mode::drop, K::failed},
  };
  sign_in(3600);
  for (const auto& c : cases) {
    backend.add_skill(c.skill, "T");
    backend.set_skill_mode(c.mode);
    core::SkillDownload d = client->get_skill_from_server(c.skill);
    EXPECT_EQ(d.kind, c.kind) << c.skill;
    EXPECT_EQ(d.error.empty(), c.kind != K::failed) << c.skill;
  }
  // A backend that never answers: a transport failure once the time-out has run.
  {
    core::AuthClientOptions o;
    o.base_url = backend.base_url();
    o.token_file = dir / "dist" / "auth_token.json";
    o.secrets = secrets;
    o.clock = &clock;
    o.skill_timeout = 300ms;
    core::AuthClient quick(o);
    backend.add_skill("s-stalled", "T");
    backend.set_skill_mode(Mode::stall);
    core::SkillDownload d = quick.get_skill_from_server("s-stalled");
    EXPECT_EQ(d.kind, K::failed);
    EXPECT_EQ(d.error, "délai dépassé");
  }
  backend.set_skill_mode(Mode::normal);
  // Unknown on the backend: nothing.
  EXPECT_EQ(client->get_skill_from_server("inconnu").kind, K::nothing);
  // An empty text is a text, kept for the session.
  backend.add_skill("vide", "");
  EXPECT_EQ(client->get_skill_from_server("vide").kind, K::text);
  EXPECT_EQ(client->get_skill_from_server("vide").text, "");
  EXPECT_EQ(backend.skill_requests("vide"), 1u);
  client->clear_skills_cache();
  client->get_skill_from_server("vide");
  EXPECT_EQ(backend.skill_requests("vide"), 2u);
  // No token: nothing, and no request.
  auto anonymous = make_client(std::make_shared<platform::MemorySecretStore>());
  backend.add_skill("s9", "T");
  EXPECT_EQ(anonymous->get_skill_from_server("s9").kind, K::nothing);
  EXPECT_EQ(backend.skill_requests("s9"), 0u);
}

TEST_F(AuthClientTest, RecordIsProtectedAndAnOlderClearFileIsStillRead) {
  fs::path clear = dir / "dist" / "auth_token.json";
  fs::create_directories(clear.parent_path());
  write_text(clear, R"({"access_token": "acc-CLEAR-1", "refresh_token": "rt-first-Qw9LmN", "user": {"id": 7}})");
  EXPECT_EQ(client->load_tokens()["access_token"], "acc-CLEAR-1");
  backend.set_pair("acc-CLEAR-1", "rt-first-Qw9LmN");
  ASSERT_TRUE(client->refresh_access_token());
  // The new record sits in the secret store only; the clear copy is gone.
  EXPECT_FALSE(fs::exists(clear));
  Json stored = Json::parse(*secrets->get(core::TOKEN_SECRET_KEY));
  EXPECT_EQ(stored["access_token"], backend.access_token());
  EXPECT_EQ(stored["user"], Json({{"id", 7}}));

  // Without a working store the record goes whole into a file only the user can read.
  auto fallback = make_client(std::make_shared<BrokenSecretStore>());
  write_text(clear, "{}");
  fs::permissions(clear, fs::perms::all);
  ::testing::internal::CaptureStdout();
  fallback->save_tokens("acc-2", "rt-2");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(fs::status(clear).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fallback->load_tokens()["refresh_token"], "rt-2");

  // An unreadable record reads as none.
  write_text(clear, "{ torn");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(fallback->load_tokens(), Json::object());
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("[AUTH] Erreur lecture tokens: "), std::string::npos);
}

TEST_F(AuthClientTest, TokensNeverAppearInOutput) {
  backend.add_skill("jorvane", "T");
  ::testing::internal::CaptureStdout();
  auto [access, refresh] = sign_in(30);
  std::vector<std::string> tokens = {access, refresh};
  client->get_token();  // proactive refresh
  tokens.push_back(backend.access_token());
  tokens.push_back(backend.refresh_token());
  for (Mode m : {Mode::unauthorized, Mode::server_error, Mode::not_json, Mode::drop}) {
    backend.set_refresh_mode(m);
    backend.set_skill_mode(m);
    client->refresh_access_token();
    client->clear_skills_cache();
    client->get_skill_from_server("jorvane", {"a.md"});
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[AUTH] Refresh refusé (401)"), std::string::npos);
  EXPECT_NE(out.find("[AUTH] get_skill exception: "), std::string::npos);
  for (const auto& t : tokens) {
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(out.find(t), std::string::npos) << "token printed";
  }
}

class AuthClientConcurrency : public AuthClientTest {};

TEST_F(AuthClientConcurrency, OneRefreshForSixteenCallers) {
  sign_in(30);
  backend.set_refresh_delay(150ms);
  ::testing::internal::CaptureStdout();
  std::vector<std::string> got(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) threads.emplace_back([&, i] { got[i] = client->get_token(); });
  for (auto& t : threads) t.join();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(backend.refresh_requests(), 1u);
  EXPECT_TRUE(backend.refused().empty());
  for (const auto& g : got) EXPECT_EQ(g, backend.access_token());
}
