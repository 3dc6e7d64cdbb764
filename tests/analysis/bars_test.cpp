#include "analysis/bars.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

using namespace zetrona::analysis;

namespace {

// Runs `fn` with the process zone set to `zone`, then puts the old one back.
template <class Fn>
void in_zone(const char* zone, Fn fn) {
  const char* old = std::getenv("TZ");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("TZ", zone, 1);
  tzset();
  fn();
  if (saved)
    setenv("TZ", saved->c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace

TEST(BarTime, DateTimeTextsInEveryForm) {
  struct Case { const char* text; std::optional<double> want; };
  const Case cases[] = {
      {"20240105 09:30:00", 1704465000},  // zone-less: US Eastern (winter, UTC-5)
      {"20240105  09:30:00", 1704465000},  // padded with two blanks
      {"2024-07-05 09:30:00", 1720186200},  // summer, UTC-4
      {"2024-01-05T14:30:00Z", 1704465000},
      {"2024-01-05T09:30:00-05:00", 1704465000},
      {"2024-01-05T15:30:00+0100", 1704465000},
      {"2024-01-05T14:30:00.500Z", 1704465000.5},
      {"20240105 09:30:00 US/Eastern", 1704465000},
      {"20240105 15:30:00 Europe/Paris", 1704465000},
      {"20240105 09:30", 1704465000},
      {"20240105", 1704430800},  // a bare date is midnight US Eastern
      {"  2024-01-05 09:30:00 ", 1704465000},
      {"20240105 09:30:00 Nowhere/Zone", std::nullopt},
      {"2024-13-05 09:30:00", std::nullopt},
      {"1704465000", std::nullopt},
      {"", std::nullopt},
      {"hier", std::nullopt},
  };
  for (const char* zone : {"Europe/Paris", "America/New_York"}) {
    in_zone(zone, [&] {
      for (const auto& c : cases) EXPECT_EQ(epoch_from_text(c.text), c.want) << c.text << " in " << zone;
    });
  }
}

TEST(BarTime, BrokerBarDatesAndCalendarDates) {
  zetrona::brokers::BrokerBar text_bar{std::string("20240105 09:30:00"), 1, 1, 1, 1, 0};
  zetrona::brokers::BrokerBar epoch_bar{1704465000LL, 1, 1, 1, 1, 0};
  EXPECT_EQ(_bar_epoch(text_bar), 1704465000);
  EXPECT_EQ(_bar_epoch(epoch_bar), 1704465000);

  const CivilDate jan5{2024, 1, 5};
  EXPECT_EQ(date_from_text("2024-01-05"), jan5);
  EXPECT_EQ(date_from_text("20240105"), jan5);
  EXPECT_EQ(date_from_text("20240105 09:30:00"), jan5);
  EXPECT_EQ(date_from_text("2024-01-05T23:59:00Z"), jan5);
  EXPECT_FALSE(date_from_text("05/01/2024"));
  EXPECT_EQ(bar_date(epoch_bar), jan5);
  // A crypto daily bar opens at 00:00 UTC: its date is that UTC day, not the US Eastern evening before.
  EXPECT_EQ(bar_date(zetrona::brokers::BrokerBar{1704412800LL, 1, 1, 1, 1, 0}), jan5);
  EXPECT_EQ(jan5.key(), "2024-01-05");
  EXPECT_EQ(eastern_date(1704412800).key(), "2024-01-04");  // 19:00 the evening before in New York
}
