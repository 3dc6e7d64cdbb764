// Position reads and fills of the Interactive Brokers adapter: the four-state P&L of a stock
// position, the open position, the quick open quantity of the close path and the executions
// report. Positions are asked afresh from TWS on every read, never taken from a cache that may
// lag behind a fill.
#include "brokers/ibkr/ibkr_manager.hpp"
#include "brokers/ibkr/ibkr_steps.hpp"

#include "platform/print.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <cmath>

namespace zetrona::brokers {

using platform::print_line;

namespace ibkr {

// Takes the first contract TWS lists for the ticker. A ticker with no match and a request that got
// no answer in time both come back as nullopt, so the caller cannot tell them apart.
std::optional<tws::Contract> qualify_stock(Steps& steps, const std::string& ticker, platform::Duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  auto got = steps.call<std::optional<tws::Contract>>(
      [ticker, ms](tws::Client& c, const auto& reply) {
        const int cd = c.req_contract_details(tws::Contract::stock(ticker),
                                              [reply](std::vector<tws::ContractDetails> found, std::optional<tws::ApiError>) {
                                                if (found.empty()) {
                                                  reply->set(std::nullopt);
                                                  return;
                                                }
                                                tws::Contract k = found.front().contract;
                                                // The listing exchange is overwritten on this copy,
                                                // so orders and quotes built from the result are
                                                // routed through SMART.
                                                k.exchange = "SMART";
                                                reply->set(k);
                                              });
        // Dropping the route on cancel keeps a late answer from reaching a request nobody waits
        // for.
        reply->on_cancel([&c, cd] { c.unroute(cd); });
        // This timer fires at `limit`, half a second before the step's own bound, so silence ends
        // as nullopt here first. It is not withdrawn when details arrive, so `set` can be called
        // twice and the first value has to win.
        c.connection().post_after(ms, [&c, reply, cd] {
          c.unroute(cd);
          reply->set(std::nullopt);
        });
      },
      limit + std::chrono::milliseconds(500));
  return got ? *got : std::nullopt;
}

// The list is read inside the refresh callback, not right after the call: read earlier, it would
// still hold the rows from before the refresh.
std::vector<tws::Position> fresh_positions(Steps& steps) {
  auto got = steps.call<std::vector<tws::Position>>([](tws::Client& c, const auto& reply) {
    c.refresh_positions([&c, reply] { reply->set(c.positions()); });
  });
  return got ? *got : std::vector<tws::Position>{};
}

// Ends on whichever comes first, the snapshot-end message or the timer at `limit`. The timer path
// hands over the ticks received so far, so the result may be partial. Other messages on the route,
// errors included, are ignored and leave the wait to the timer.
tws::Ticker market_snapshot(Steps& steps, const tws::Contract& contract, platform::Duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  auto got = steps.call<tws::Ticker>([contract, ms](tws::Client& c, const auto& reply) {
    const int md = c.req_mkt_data(contract, "", true);
    reply->on_cancel([&c, md] { c.cancel_mkt_data(md); });
    c.route(md, [&c, reply, md](const tws::Message& m) {
      if (static_cast<tws::In>(m.id) != tws::In::tick_snapshot_end) return;
      // The ticker is looked up by request id, so it is read before that request is cancelled.
      if (auto t = c.ticker(md)) reply->set(*t);
      c.cancel_mkt_data(md);
    });
    c.connection().post_after(ms, [&c, reply, md] {
      auto t = c.ticker(md);
      reply->set(t ? *t : tws::Ticker{});
      c.cancel_mkt_data(md);
    });
  });
  return got ? *got : tws::Ticker{};
}


}  // namespace ibkr

namespace {

// List order is priority. Absent, NaN, infinite, zero and negative values are skipped: {none, -1,
// 10.2, 10.0} gives 10.2.
std::optional<double> first_positive(std::initializer_list<std::optional<double>> values) {
  for (const auto& v : values)
    if (v && std::isfinite(*v) && *v > 0) return v;
  return std::nullopt;
}

// The ticker's first open row (null when none); `unreadable` when a row of the ticker holds an
// amount that does not read: what is held is then unknown, whatever the other rows say.
struct OpenRow {
  // Points into the vector given to first_open, so that vector must outlive the row.
  const tws::Position* p = nullptr;
  bool unreadable = false;
};

// `upper` must already be upper-case, since only the row's symbol is folded here. The scan goes on
// after a match because a later unreadable row still cancels it: amounts 0, 100, unreadable give
// `unreadable`, while 0, 100, 50 give the row of 100.
OpenRow first_open(const std::vector<tws::Position>& positions, const std::string& upper) {
  OpenRow row;
  for (const auto& p : positions) {
    if (platform::to_upper_ascii(p.contract.symbol) != upper) continue;
    if (!p.position) return OpenRow{nullptr, true};
    if (!row.p && *p.position != 0) row.p = &p;
  }
  return row;
}

std::string unreadable_text(const std::string& ticker) {
  return "Position " + ticker + " illisible chez TWS — quantité inconnue";
}

}  // namespace

// Failures become an unknown report, not a flat one: a bad symbol, no connection, an unreadable
// row or an exception. Flat is returned when the position list was read and holds no open row for
// the ticker.
Json IBKRManager::stock_pnl(const std::string& ticker) {
  const auto clean = clean_ticker(ticker);
  if (!clean) return PnlReport::unknown(shown_symbol(ticker), invalid_symbol_message(ticker));
  if (!connected()) return PnlReport::unknown(ticker, "TWS non connecté");
  // The client is fetched once and tested again, because the connection can go away after the
  // connected() check.
  auto ib = _ib();
  if (!ib) return PnlReport::unknown(ticker, "TWS non connecté");
  const std::string upper = *clean;
  try {
    ibkr::Steps steps(_clock, ib, _options.waits.pnl);
    const auto positions = ibkr::fresh_positions(steps);
    const auto row = first_open(positions, upper);
    if (row.unreadable) {
      print_line("⚠️ get_pnl " + ticker + " : " + unreadable_text(ticker));
      return PnlReport::unknown(ticker, unreadable_text(ticker));
    }
    const tws::Position* p = row.p;
    if (!p) return PnlReport::flat(ticker);
    const double qty = *p->position;
    tws::Contract c = p->contract;
    // A position row can arrive without an exchange, which a quote request needs. The change is
    // made on a copy, leaving the row as reported.
    if (c.exchange.empty()) c.exchange = "SMART";
    const tws::Ticker t = ibkr::market_snapshot(steps, c, _options.waits.snapshot);
    // The last trade is preferred, then ask, bid and previous close, so a closed market can still
    // give a price.
    const auto price = first_positive({t.last, t.ask, t.bid, t.close});
    // The cost passes the same filter: a zero or negative average gives the report without price
    // even when a quote exists, because no percentage can be computed from it.
    const auto avg = first_positive({p->avgCost});
    if (price && avg) return PnlReport::priced(ticker, qty, *avg, *price);
    return PnlReport::open_without_price(ticker, qty, p->avgCost);
  } catch (const std::exception& e) {
    print_line("⚠️ get_pnl " + ticker + " : " + e.what());
    return PnlReport::unknown(ticker, e.what());
  }
}

// An empty result does not prove the position is flat: it also covers no connection, an invalid
// ticker, an unreadable row and an exception. Of these, the last two are printed.
std::optional<ibkr::OpenPositionInfo> IBKRManager::get_open_position(const std::string& ticker) {
  if (!connected() || !clean_ticker(ticker)) return std::nullopt;
  auto ib = _ib();
  if (!ib) return std::nullopt;
  try {
    ibkr::Steps steps(_clock, ib, _options.waits.pnl);
    const auto positions = ibkr::fresh_positions(steps);
    const auto row = first_open(positions, platform::to_upper_ascii(ticker));
    if (row.unreadable) print_line("⚠️ get_open_position " + ticker + " : " + unreadable_text(ticker));
    if (!row.p) return std::nullopt;
    const double qty = *row.p->position;
    // The quantity keeps its sign, so a short of 50 is returned as -50 with "short".
    return ibkr::OpenPositionInfo{ticker, qty, row.p->avgCost, qty > 0 ? "long" : "short"};
  } catch (const std::exception& e) {
    print_line("⚠️ get_open_position " + ticker + " : " + e.what());
    return std::nullopt;
  }
}

// Keeps 0 and -1 apart: 0 means the list was read and nothing is open, -1 means the quantity is
// unknown. Callers must test for -1 before using the value as a size. Exceptions also end as -1,
// so the close path has no throw to handle.
double IBKRManager::_safe_open_qty(const std::string& ticker) {
  if (!connected() || !clean_ticker(ticker)) return -1;
  auto ib = _ib();
  if (!ib) return -1;
  try {
    ibkr::Steps steps(_clock, ib, _options.waits.open_qty);
    const auto positions = ibkr::fresh_positions(steps);
    const auto row = first_open(positions, platform::to_upper_ascii(ticker));
    if (row.unreadable) return -1;
    if (!row.p) return 0.0;
    const auto shares = ibkr::whole_held(*row.p->position);
    return shares ? static_cast<double>(*shares) : -1.0;
  } catch (...) {
    return -1;
  }
}

// Every failure returns the same empty report with its reason in `message`, so callers get one
// shape whether or not executions could be read.
Json IBKRManager::get_fills(const std::string& ticker, const Json& since) {
  FillsReport empty;
  empty.broker = "IBKR";
  if (!clean_ticker(ticker)) {
    empty.message = invalid_symbol_message(ticker);
    return empty.to_json();
  }
  if (!connected()) {
    empty.message = "Non connecté";
    return empty.to_json();
  }
  auto ib = _ib();
  if (!ib) {
    empty.message = "Non connecté";
    return empty.to_json();
  }
  const FillsSince from = parse_fills_since(since);  // unreadable: every execution
  try {
    ibkr::Steps steps(_clock, ib, _options.waits.pnl);
    // Commission reports may follow the end of the executions: a missing one gets a short grace.
    const auto grace = _options.waits.commission_grace;
    // The answer goes out at once when every execution has its commission report, which includes
    // an empty list because all_of is true for it.
    auto got = steps.call<std::vector<tws::Fill>>([grace](tws::Client& c, const auto& reply) {
      c.req_executions([&c, reply, grace] {
        auto fills = c.fills();
        const bool complete =
            std::all_of(fills.begin(), fills.end(), [](const tws::Fill& f) { return f.has_report; });
        if (complete) {
          reply->set(std::move(fills));
          return;
        }
        // The client's fills are read again after the grace instead of reusing the copy above,
        // which would lack the reports that came in meanwhile. Executions still without a report
        // are handed over as they are.
        c.connection().post_after(grace, [&c, reply] { reply->set(c.fills()); });
      });
    });
    std::vector<ibkr::ExecutionRecord> records;
    // The fields are filled by position, so this order must match the declaration of
    // ExecutionRecord. Rows of other tickers go in too; the ticker is passed to
    // build_fills_report.
    for (const auto& f : got.value_or(std::vector<tws::Fill>{}))
      records.push_back({f.contract.symbol, f.side, f.shares, f.price, f.time, f.commission, f.realizedPNL});
    const platform::ZonedTime local = _clock.local();
    const FillsReport r = ibkr::build_fills_report(records, ticker, from.ok ? from.epoch : std::nullopt,
                                                   _clock.epoch(), local.utc_offset);
    return r.to_json();
  } catch (const ibkr::StepTimeout&) {
    // A timeout has its own handler, placed before the general one, so the report carries a fixed
    // text rather than the exception's.
    print_line("⏱️ get_fills " + ticker + " timeout 10s → coroutine annulée");
    empty.message = "Timeout get_fills";
    return empty.to_json();
  } catch (const std::exception& e) {
    print_line("⚠️ get_fills " + ticker + " : " + e.what());
    empty.message = e.what();
    return empty.to_json();
  }
}

}  // namespace zetrona::brokers
