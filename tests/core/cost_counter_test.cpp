#include "core/cost_counter.hpp"

#include "core/config_manager.hpp"
#include "fakes/test_support.hpp"
#include "platform/numbers.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace zetrona;
using zetrona::testing::TempDir;
using zetrona::testing::write_text;

namespace {
class CostCounterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::set_config_path(dir / "config.json");
    core::set_secret_store(std::make_shared<platform::MemorySecretStore>());
  }
  TempDir dir;
};
}  // namespace

TEST_F(CostCounterTest, AddsRoundedToSixDecimalsAndKeepsOtherKeys) {
  core::save_config({{"lang", "fr"}, {"cost_scan", "0.5"}});
  core::_accumulate_cost("cost_jv", 0.0123456789);
  core::_accumulate_cost("cost_jv", 0.0000004);
  core::_accumulate_cost("cost_scan", 0.25);
  Json c = core::load_config();
  EXPECT_DOUBLE_EQ(c["cost_jv"].get<double>(), 0.012346);
  EXPECT_DOUBLE_EQ(c["cost_scan"].get<double>(), 0.75);
  EXPECT_EQ(c["lang"], "fr");

  // A counter that does not read as a number is left alone, and the failure is printed.
  core::save_config({{"cost_alpha", "beaucoup"}});
  ::testing::internal::CaptureStdout();
  core::_accumulate_cost("cost_alpha", 1.0);
  core::_accumulate_cost("cost_jv", std::nan(""));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(core::load_config()["cost_alpha"], "beaucoup");
  EXPECT_DOUBLE_EQ(core::load_config()["cost_jv"].get<double>(), 0.012346);
  EXPECT_NE(out.find("⚠️ _accumulate_cost(cost_alpha): "), std::string::npos);
  EXPECT_NE(out.find("⚠️ _accumulate_cost(cost_jv): "), std::string::npos);
}

class CostCounterConcurrency : public CostCounterTest {};

TEST_F(CostCounterConcurrency, NoAdditionIsLost) {
  core::save_config({{"lang", "fr"}});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) core::_accumulate_cost("cost_jv", 0.001234);
    });
  // A writer of other keys at the same time loses nothing either.
  threads.emplace_back([] {
    for (int i = 0; i < 50; ++i) core::save_config({{"last_mode", "crypto"}});
  });
  for (auto& th : threads) th.join();
  Json c = core::load_config();
  EXPECT_DOUBLE_EQ(c["cost_jv"].get<double>(), 0.9872);
  EXPECT_EQ(c["lang"], "fr");
  EXPECT_EQ(c["last_mode"], "crypto");
}
