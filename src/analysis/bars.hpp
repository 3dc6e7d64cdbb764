// Bars as the readings see them, and the one place where a bar's date is read. A broker stamps a
// bar with a date-time text, a calendar date or epoch seconds; all three are read here. A date-time
// text without a zone is the exchange's wall time (US Eastern), never the machine's zone, so the
// readings give the same answer in Paris and in New York.
#pragma once

#include "brokers/records.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zetrona::analysis {

// One bar with finite prices; `ts` is its start in epoch seconds, empty when unreadable.
struct Bar {
  std::optional<double> ts;
  double open = 0, high = 0, low = 0, close = 0;
  double volume = 0;  // never below 0
};

struct CivilDate {
  int year = 0, month = 0, day = 0;
  auto operator<=>(const CivilDate&) const = default;
  std::string key() const;  // "YYYY-MM-DD"
};

// Epoch seconds of a date-time text: "20240105 09:30:00" (IB form, one or more blanks, an
// optional zone name after it), "2024-01-05 09:30:00", ISO 8601 with "T", fractions, "Z" or an
// offset. A bare date reads as midnight US Eastern. Zone-less times are US Eastern. Empty when the
// text holds none of these.
std::optional<double> epoch_from_text(std::string_view text);
// Calendar date of a date or date-time text: its first ten characters as year, month and day,
// with or without dashes. Empty when unreadable.
std::optional<CivilDate> date_from_text(std::string_view text);
// Calendar date of a bar stamped in epoch seconds: the UTC date of its start (a daily bar starts at
// 00:00 UTC on the crypto venues and at midnight US Eastern, the same UTC date, for stocks).
std::optional<CivilDate> date_from_epoch(double epoch);
// The US Eastern date of an instant (the one rule for "today" of every reading).
CivilDate eastern_date(double epoch);

// Start of a broker bar in epoch seconds: its text read as above, or its epoch seconds.
std::optional<double> _bar_epoch(const brokers::BrokerBar& raw);
// Calendar date of a broker bar (daily bars): a date or date-time text, or epoch seconds.
std::optional<CivilDate> bar_date(const brokers::BrokerBar& raw);
// True when the four prices are finite numbers; a peer's NaN or infinity makes a bar unreadable.
bool finite_prices(const brokers::BrokerBar& raw);
// The readable bars of a broker list, in order: bars with a non-finite price are skipped, a
// negative volume reads as 0. The last bar is kept even when it is still forming.
std::vector<Bar> read_bars(const std::vector<brokers::BrokerBar>& bars);

}  // namespace zetrona::analysis
