// What a trade on the in-process broker leaves behind, whatever happened during it: never short
// and never more than the buy orders bought at any fill, never more shares under sell stops than
// held, every held share under a stop or the close-failed banner raised, one journal entry and
// one realized add once the trade ended (none before), and the realized P&L the fills' own.
#pragma once

#include "core/journal.hpp"
#include "engine/jorvane.hpp"
#include "fakes/sim_broker.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace zetrona::engine::test {

// Shares under working sell stops of `sym`.
inline double sell_stops(testing::SimBroker& b, const std::string& sym) {
  double q = 0;
  for (const auto& o : b.working_orders(sym))
    if (o.kind == testing::SimBroker::Kind::stop && !o.buy) q += o.qty;
  return q;
}

// True while the book holds: no more shares under sell stops than held.
inline bool stops_within_held(testing::SimBroker& b, const std::string& sym) {
  const auto book = b.book(sym);
  return book.sell_stops <= std::fabs(book.position) + 1e-9;
}

struct BookExpect {
  bool ended = true;       // the trade was finalised
  bool fills_pnl = true;   // the realized P&L is checked against the fills
  double realized_before = 0.0;  // the day's realized P&L before this trade
};

inline void expect_book_safe(testing::SimBroker& b, const JorvaneManager& jv, const std::string& sym,
                             BookExpect want = {}) {
  double bought = 0;
  for (const auto& o : b.orders(sym))
    if (o.buy && o.parent_id == 0 && o.kind == testing::SimBroker::Kind::limit) bought += o.qty;
  double held = 0, cash = 0, commission = 0;
  for (const auto& f : b.fills(sym)) {
    held += f.buy ? f.qty : -f.qty;
    cash += f.buy ? -f.qty * f.price : f.qty * f.price;
    commission += f.commission;
    EXPECT_GE(held, -1e-9) << "short";
    EXPECT_LE(held, bought + 1e-9) << "more than the buy orders";
  }
  EXPECT_DOUBLE_EQ(held, b.position(sym));
  const double stopped = sell_stops(b, sym);
  EXPECT_LE(stopped, held + 1e-9) << stopped << " under sell stops for " << held << " held";
  const Json cf = jv._close_failed.get();
  if (held > 0) {
    EXPECT_TRUE(stopped >= held || (cf.is_object() && cf["ticker"] == sym))
        << held << " held, " << stopped << " under a stop, no banner";
  }
  const Json j = core::_load_journal_raw();
  int entries = 0;
  Json entry;
  for (const auto& e : j)
    if (platform::str_or(e, "ticker", "") == sym) {
      ++entries;
      entry = e;
    }
  int adds = 0, finals = 0;
  for (const auto& e : jv.log_tail(1000)) {
    adds += e.event == "PNL_RECONCILED" || e.event == "PNL_ESTIMATE";
    finals += e.event == "FINALIZED" || e.event == "REARM";
  }
  EXPECT_EQ(entries, want.ended ? 1 : 0);
  EXPECT_EQ(adds, want.ended ? 1 : 0);
  EXPECT_EQ(finals, want.ended ? 1 : 0);
  const double realized = jv._limits.counters().session_realized - want.realized_before;
  if (!want.ended || entries != 1) {
    EXPECT_NEAR(realized, 0.0, 1e-9);
    return;
  }
  if (platform::bool_or(entry, "unconfirmed_close", false)) {
    EXPECT_NEAR(realized, 0.0, 1e-9);
    return;
  }
  EXPECT_NEAR(realized, platform::num_or(entry, "pnl", 0.0), 1e-6);
  // Each booked figure is rounded to the cent: a cent per partial and one for the rest.
  if (want.fills_pnl && held == 0) {
    EXPECT_NEAR(realized, cash - commission, 0.025) << entry.dump();
  }
}

}  // namespace zetrona::engine::test
