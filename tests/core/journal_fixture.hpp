// A data folder in a temporary directory and a fake local clock for the journal's tests.
#pragma once

#include "core/cache.hpp"
#include "core/journal.hpp"
#include "fakes/test_support.hpp"
#include "platform/clock.hpp"

#include <gtest/gtest.h>

namespace zetrona::testing {

class JournalFixture : public ::testing::Test {
 protected:
  JournalFixture() : clock(platform::local_to_wall(2026, 3, 10, 14, 30, 5)) {}
  void SetUp() override {
    core::override_folders({dir.path(), dir.path(), false});
    core::set_journal_clock(&clock);
  }
  void TearDown() override { core::set_journal_clock(nullptr); }
  Json journal() const {
    return nlohmann::ordered_json::parse(slurp(dir / "journal.json"));
  }
  Json parse(const std::string& text) const { return nlohmann::ordered_json::parse(text); }
  std::string add(const Json& data, const std::string& ticker = "abcd", const std::string& mode = "intraday") {
    auto id = core::_add_to_journal(ticker, data, mode);
    EXPECT_TRUE(id.has_value());
    return id.value_or("");
  }

  TempDir dir;
  platform::FakeClock clock;
};

}  // namespace zetrona::testing
