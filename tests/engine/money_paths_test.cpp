// Guards of the entry held through the entry itself: a position record the engine still holds and
// a day whose loss is at the limit or cannot be read each keep every order at the broker.
#include "engine/jorvane_session_fixture.hpp"

#include "core/journal.hpp"

#include <filesystem>

namespace zetrona::engine::test {
namespace {

struct MoneyPathFixture : SessionFixture {
  MoneyPathFixture() {
    core::save_config({{"lang", "fr"}, {"trader_profile_intraday", {{"capital", 10000}, {"risk", 1}}}});
    clock.set(platform::eastern_to_wall(2026, 12, 21, 10, 0));
  }
  int orders_placed() {
    int n = 0;
    for (const auto& c : ibkr.calls()) n += c == "place_bracket_order";
    return n;
  }
  static void focus(JorvaneManager& jv) {
    jv._active = true;
    jv._state = JorvaneManager::S_FOCUS;
    jv._candidate.set(Json{{"ticker", "ABCD"}, {"entry", 10}, {"stop", 9.5}, {"target", 11}, {"score", 5}});
  }
};

TEST_F(MoneyPathFixture, NoEntryLeavesWhileTheEngineHoldsAPositionRecordOrTheDayIsAtItsLimit) {
  struct Row {
    const char* name;
    std::function<void(MoneyPathFixture&, JorvaneManager&)> setup;
    const char* event;
  };
  const Row rows[] = {
      {"a close never confirmed",
       [](MoneyPathFixture&, JorvaneManager& jv) {
         jv._position.set(Json{{"ticker", "WXYZ"}, {"qty", 100}, {"entry", 5.0}, {"direction", "long"}});
       },
       "ENTER_ABORT"},
      {"realized loss at the limit",
       [](MoneyPathFixture&, JorvaneManager& jv) {
         jv._daily_loss_limit = -100.0;
         jv._limits.add_realized(-100.0);
       },
       "KILL_SWITCH"},
      {"day counters unreadable",
       [](MoneyPathFixture& f, JorvaneManager& jv) {
         std::filesystem::remove_all(f.dir / "config.json");
         std::filesystem::create_directory(f.dir / "config.json");  // every read fails
         ::testing::internal::CaptureStdout();
         jv._limits.restore_or_reset_daily_giveback();
         ::testing::internal::GetCapturedStdout();
       },
       "DAILY_LIMIT_REACHED"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    core::save_config({{"lang", "fr"}, {"trader_profile_intraday", {{"capital", 10000}, {"risk", 1}}}});
    ibkr.set_price("ABCD", 10);
    ibkr.set_quote_steps("ABCD", {Json::object()});
    const int before = orders_placed();
    JorvaneManager jv(&ibkr, clock, quiet_seams());
    row.setup(*this, jv);
    focus(jv);
    const Json held = jv._position.get();
    ::testing::internal::CaptureStdout();
    Json r = jv._enter_trade();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r["ok"], false) << r.dump();
    EXPECT_EQ(orders_placed(), before);
    EXPECT_EQ(count(jv, row.event), 1) << row.event;
    EXPECT_EQ(jv._position.get(), held);  // the record it held is left as it was
    std::filesystem::remove_all(dir / "config.json");
    jv._active = false;
  }
}

}  // namespace
}  // namespace zetrona::engine::test
