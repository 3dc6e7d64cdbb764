// The runner picker through the real Interactive Brokers adapter on the fake TWS: the gainers,
// the quote and the picker's own 30-minute request of 5-minute bars as TWS receives it; then the
// same rescan with the bars held past the 6 s wait.
#include "core/cache.hpp"
#include "core/claude_client.hpp"
#include "core/config_manager.hpp"
#include "fakes/fake_messages_api.hpp"
#include "fakes/test_support.hpp"
#include "platform/paths.hpp"
#include "platform/secret_store.hpp"
#include "selection/jorvane_runner_picker.hpp"
#include "tws_scan_fixture.hpp"

#include <gtest/gtest.h>

using namespace zetrona;
using namespace std::chrono_literals;
using zetrona::testing::FakeTick;

namespace {

TEST(RunnerPickerIbkrConcurrency, MovesFromTheAdaptersOwnHistoryRequest) {
  zetrona::testing::TempDir dir;
  core::set_config_path(dir / "config.json");
  core::set_secret_store(std::make_shared<platform::MemorySecretStore>());
  core::override_folders({dir.path(), dir.path(), false});
  std::filesystem::create_directories(dir / "skills" / "runner-picker");
  zetrona::testing::write_text(dir / "skills" / "runner-picker" / "SKILL.md", "RUNNER PICKER SKILL");
  core::reset_skill_loader();

  selection::test::TwsScanDesk desk{"RPIB", 5151};
  zetrona::testing::FakeMessagesApi api;
  platform::set_env_var("ANTHROPIC_API_KEY", api.api_key());
  core::configure_claude_client({api.base_url(), 2000ms, 10000ms, &desk.clock});
  desk.fake.set_ticks("RPIB", {{FakeTick::price, 1, "2.19"},
                               {FakeTick::price, 2, "2.21"},
                               {FakeTick::price, 4, "2.20"},
                               {FakeTick::price, 6, "2.205"},
                               {FakeTick::price, 7, "1.80"},
                               {FakeTick::price, 9, "1.70"},
                               {FakeTick::size, 8, "600000"}});
  auto at = [](int h, int m) { return selection::test::epoch_at(7, 14, h, m); };
  desk.fake.set_bars("RPIB", "5 mins", {{at(10, 15), 1.9, 2.0, 1.9, 2.00, 90000},
                                        {at(10, 20), 2.0, 2.1, 2.0, 2.10, 90000},
                                        {at(10, 25), 2.1, 2.2, 2.1, 2.20, 90000}});
  ASSERT_TRUE(desk.connect());

  selection::RunnerPickerSeams seams;
  seams.clock = &desk.clock;
  seams.fund_profile = [](const std::string&) { return Json{{"float_shares", 4000000}}; };
  api.push_text(R"({"runner": "RPIB", "score": 74, "alert_level": "potential"})");
  api.push_text(R"({"runner": null, "score": 20})");
  ::testing::internal::CaptureStdout();
  const Json first = Json::parse(selection::run_runner_picker_scan(&desk.ib, "FOCUS", 0.0, "fr", seams));

  // The bars held past 6 s of clock time: the row goes on without its moves.
  desk.clock.advance(20s);  // past TWS's pacing of identical requests
  desk.fake.hold(20);
  const auto t0 = desk.clock.now();
  const Json second = Json::parse(selection::run_runner_picker_scan(&desk.ib, "FOCUS", 0.0, "fr", seams));
  desk.fake.release_held();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  desk.ib.disconnect();

  EXPECT_EQ(first["runner"], "RPIB") << first.dump();
  EXPECT_EQ(first["candidates"], Json::array({"RPIB"}));
  ASSERT_EQ(api.received().size(), 2u);
  auto row_of = [&](size_t call) {
    const std::string user = api.received()[call].body["messages"][0]["content"].get<std::string>();
    const size_t open = user.find("```json\n"), close = user.rfind("\n```");
    return Json::parse(user.substr(open + 8, close - open - 8))["candidates"][0];
  };
  const Json row = row_of(0);
  EXPECT_EQ(row["move_5min_pct"], 4.76);      // 2.10 -> 2.20
  EXPECT_EQ(row["move_prev5min_pct"], 5.0);   // 2.00 -> 2.10
  EXPECT_EQ(row["float_shares"], 4000000.0);
  EXPECT_GE(row["volume"].get<long long>(), 100000);

  bool half_hour = false;
  for (const auto& r : desk.fake.requests_of(20))
    half_hour |= r.get("durationStr") == "1800 S" && r.get("barSizeSetting") == "5 mins" && r.get("useRTH") == "0" &&
                 r.get("whatToShow") == "TRADES" && r.get("symbol") == "RPIB";
  EXPECT_TRUE(half_hour);

  EXPECT_GE(desk.clock.now() - t0, std::chrono::nanoseconds(6s));
  const Json held = row_of(1);
  EXPECT_EQ(held["move_5min_pct"], 0.0);
  EXPECT_EQ(held["move_prev5min_pct"], 0.0);
  EXPECT_NE(printed.find("⚠️ runner_picker bars RPIB: "), std::string::npos) << printed;

  core::configure_claude_client({});
  core::reset_skill_loader();
  platform::set_env_var("ANTHROPIC_API_KEY", "");
}

}  // namespace
