// The money path of forex on the Interactive Brokers adapter: the three-leg forex bracket, the
// close with its escalation, and the P&L of an open pair, over the TWS client's loop. The rules
// without I/O (pairs, pips, leg prices, texts) are in ibkr_forex.cpp.
#include "brokers/ibkr/ibkr_forex.hpp"
#include "brokers/ibkr/ibkr_market_data.hpp"
#include "brokers/ibkr/ibkr_steps.hpp"
#include "brokers/ibkr/ibkr_trade_rules.hpp"
#include "brokers/order_checks.hpp"
#include "platform/numbers.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"

#include <cmath>

namespace zetrona::brokers {

using ibkr::contract_of;
using ibkr::positive;
using ibkr::resolved;
using platform::format_number;
using platform::print_line;

namespace {

// With the defaults the order stands alone and goes live as soon as it is placed. Bracket legs
// have to pass `transmit` false until the last one, or TWS would work them one by one.
tws::OrderSpec order(const std::string& action, long long qty, const char* type, std::optional<double> lmt = std::nullopt,
                     std::optional<double> aux = std::nullopt, long long parent = 0, bool transmit = true) {
  tws::OrderSpec o;
  o.action = action;
  o.quantity = qty;
  o.order_type = type;
  o.lmt_price = lmt;
  o.aux_price = aux;
  o.parent_id = parent;
  o.transmit = transmit;
  return o;
}

// The pair's open row as TWS last reported it, in signed whole units (0 and no row when none);
// nullopt when a row of the pair holds an amount that does not read: what is held is unknown.
struct PairRow {
  // `units` is non-zero exactly when `row` holds a value, so either can be tested for an open
  // position.
  long long units = 0;
  // A copy, so it stays usable after the client's own list changes.
  std::optional<tws::Position> row;
};

// Reads the rows the client already holds, without asking TWS for new ones, which is why the close
// path waits before each read that follows a cancel or an order. The first non-zero row is kept
// and rows are not added together; the scan still runs to the end, because one unreadable row
// makes the whole answer unknown.
std::optional<PairRow> pair_row(const tws::Client& c, const std::string& pair) {
  PairRow out;
  for (const auto& p : c.positions()) {
    if (!ibkr::belongs_to_pair(p.contract.symbol, p.contract.currency, pair)) continue;
    const auto units = p.position ? ibkr::rounded_units(*p.position) : std::nullopt;
    if (!units) return std::nullopt;
    if (out.units == 0 && *units != 0) out = PairRow{*units, p};
  }
  return out;
}

// The absolute units held of the pair; nullopt when unknown.
std::optional<long long> pair_position(const tws::Client& c, const std::string& pair) {
  // The sign is dropped here, so the result tells how much is held but not on which side.
  const auto r = pair_row(c, pair);
  if (!r) return std::nullopt;
  return std::llabs(r->units);
}

std::string unreadable_pair(const std::string& pair) {
  return "Position " + pair + " illisible chez TWS — quantité inconnue";
}

}  // namespace

// Settles the position before asking for a price, so a flat or unreadable pair returns without
// opening a market data request. The price is then waited for, and the units read at the start are
// the ones reported.
Json IbkrMarketData::get_forex_pnl(const std::string& given) {
  auto ib = _client();
  if (!ib) return ibkr::forex_pnl_unknown(platform::to_upper_ascii(given), "TWS non connecté");
  const std::string pair = ibkr::normalize_pair(given);
  const auto held = pair_row(*ib, pair);
  if (!held) {
    print_line("⚠️ get_forex_pnl " + pair + " : " + unreadable_pair(pair));
    return ibkr::forex_pnl_unknown(pair, unreadable_pair(pair));
  }
  const std::optional<tws::Position>& pos = held->row;
  if (!pos) return ibkr::forex_pnl_flat(pair);
  const double units = static_cast<double>(held->units);

  const auto k = contract_of(ibkr::pair_contract(pair));
  // Must be shorter than the call's own limit `_waits.forex_pnl`; otherwise the call gives up
  // before the fallback to the previous close can run.
  const auto snap = _waits.pnl_snapshot;
  using R = std::optional<double>;
  // The result has two levels: an empty outer value means the call timed out, an empty inner one
  // means it finished without a usable price. The callbacks use a raw client pointer, which the
  // local `ib` keeps alive during the call.
  auto got = ib->call<R>(_waits.forex_pnl, [ib = ib.get(), k, snap](const std::shared_ptr<tws::Reply<R>>& reply) {
    // This is a continuing stream, not a snapshot, so it runs until cancelled. Both the answering
    // path and the cancel handler therefore close it.
    const int req = ib->req_mkt_data(k, "", false);
    // An early read accepts a last trade and nothing else; without one it returns false and leaves
    // the stream open. The final read falls back to the close and answers even when that is
    // missing too. The deadline still fires after an early answer, so the cancel and `set` have to
    // accept a repeat.
    auto read = [ib, reply, req](bool final_read) {
      auto t = ib->ticker(req);
      std::optional<double> px;
      if (t) px = positive(t->last);
      if (!px && !final_read) return false;
      if (!px && t) px = positive(t->close);
      ib->cancel_mkt_data(req);
      reply->set(px);
      return true;
    };
    // The last trade answers at once; without one the previous close is taken at the deadline.
    ib->route(req, [read](const tws::Message& m) {
      // An error message does not trigger a read, so the request then waits for a later tick or
      // the deadline.
      if (static_cast<tws::In>(m.id) != tws::In::error) read(false);
    });
    reply->on_cancel([ib, req] { ib->cancel_mkt_data(req); });
    ib->connection().post_after(snap, [read] { read(true); });
  });
  if (!got) {
    print_line("⚠️ get_forex_pnl " + pair + " : timeout " + std::to_string(_waits.forex_pnl.count() / 1000) + "s");
    return ibkr::forex_pnl_unknown(pair, "Timeout get_forex_pnl " + pair);
  }
  // An empty price is passed on as it is: forex_pnl turns it into the open position with its quote
  // unavailable.
  return ibkr::forex_pnl(pair, units, pos->avgCost, *got);
}


// Runs every check on the input before the first order leaves, then places the parent, waits,
// places the two protective legs, waits again and reads the parent's status. The result is a
// timeout, a refusal with or without a parent id, or a placed bracket.
Json IbkrMarketData::place_forex_order(const std::string& given, double units_in, const std::string& direction,
                                       double entry, double stop, double target, const std::string& order_type) {
  auto ib = _client();
  if (!ib) return OrderResult::failed("TWS non connecté");
  const std::string pair = ibkr::normalize_pair(given);
  if (!is_forex_pair(pair)) return OrderResult::failed(forex_pair_invalid(given)["error"].get<std::string>());
  auto bad = quantity_refusal(pair, units_in);
  if (!bad) bad = price_refusal(pair, {{"prix d'entrée", entry}, {"stop", stop}, {"objectif", target}});
  if (bad) {
    print_line("❌ place_forex_order " + pair + " rejeté : " + *bad);
    return OrderResult::failed(*bad);
  }
  // An amount that cannot be turned into whole units becomes 0 here and is refused by the next
  // test, so the rest works with a positive count.
  const long long units = ibkr::rounded_units(units_in).value_or(0);
  if (units <= 0) return OrderResult::failed("Unités invalides pour " + pair + " : " + format_number(units_in));
  const auto plan = ibkr::plan_forex_bracket(pair, direction, entry, stop, target, order_type);
  if (!plan.error.empty()) {
    print_line("❌ place_forex_order " + pair + " rejeté : " + plan.error);
    return OrderResult::failed(plan.error);
  }
  print_line("📋 Forex bracket — " + pair + " " + direction + " " + ibkr::group_thousands(units) + "u entry=" +
             format_number(entry) + " stop=" + format_number(stop) + " (" + format_number(plan.sl_pips) +
             " pips) target=" + format_number(target) + " (" + format_number(plan.tp_pips) + " pips)");
  print_line("  Stop Limit : trigger=" + format_number(stop) + " limit=" + format_number(plan.stop_limit) +
             " buffer=" + format_number(plan.stop_offset));
  print_line("  Take Profit : target=" + format_number(target) + " limit=" + format_number(plan.tp_limit) +
             " buffer=" + format_number(plan.tp_offset));

  // Both flags false means no order was sent because the contract was not found; `rejected` means
  // TWS refused the parent after it was sent.
  struct Placed {
    bool ok = false, rejected = false;
    std::string message, status;
    long long parent = 0, stop_id = 0, tp_id = 0;
  };
  const auto k = contract_of(ibkr::pair_contract(pair));
  const auto qualify = _waits.qualify;
  const auto settle = _waits.parent_settle, check = _waits.order_check;
  // The callbacks hold this raw pointer to a member, so this object must live until they have run.
  tws::OrderTracker* orders = &_orders;
  auto got = ib->call<Placed>(_waits.place_forex, [=, ib = ib.get()](const std::shared_ptr<tws::Reply<Placed>>& reply) {
    // Attached before anything is placed, since the status read at the end comes from the tracker.
    // It is done again when the tracker follows another client or the message hook is empty.
    if (!orders->attached_to(*ib) || !ib->on_order_message) orders->attach(*ib);
    tws::qualify_contracts(*ib, {k}, qualify, [=](std::vector<std::optional<tws::ContractDetails>> f) {
      // Repeated at each stage: once the caller has timed out, no further leg is sent. Orders
      // already sent are not withdrawn.
      if (reply->cancelled()) return;
      if (f.empty() || !f[0]) {
        Placed none;
        none.message = "Contrat introuvable : " + pair;
        reply->set(none);
        return;
      }
      const auto rk = resolved(k, *f[0]);
      Placed ids;
      // All ids are drawn before any order goes out, the parent's first, because both protective
      // legs name it as their parent.
      ids.parent = orders->next_id(*ib);
      ids.stop_id = orders->next_id(*ib);
      ids.tp_id = orders->next_id(*ib);
      // Sent with `transmit` false: TWS holds the entry until a later leg of the bracket is
      // transmitted, so it cannot fill while its stop is still missing.
      auto parent = plan.market_parent ? order(plan.open_side, units, "MKT", std::nullopt, std::nullopt, 0, false)
                                       : order(plan.open_side, units, "LMT", entry, std::nullopt, 0, false);
      orders->place(*ib, ids.parent, rk, parent);
      // Gives TWS time to register the parent before orders arrive that refer to it.
      ib->connection().post_after(settle, [=] {
        if (reply->cancelled()) return;
        // In a stop-limit order the first price is the limit and the second the trigger. For the
        // long example with stop 1.0950 that is 1.0948, then 1.0950; swapped, the order would have
        // a different meaning.
        auto sl = order(plan.close_side, units, "STP LMT", plan.stop_limit, stop, ids.parent, false);
        // The one leg with `transmit` true, which releases the whole bracket. It must be placed
        // last.
        auto tp = order(plan.close_side, units, "LMT", plan.tp_limit, std::nullopt, ids.parent, true);
        orders->place(*ib, ids.stop_id, rk, sl);
        orders->place(*ib, ids.tp_id, rk, tp);
        ib->connection().post_after(check, [=] {
          if (reply->cancelled()) return;
          Placed out = ids;
          // The tracker may know nothing of the parent yet; the status is then empty and the
          // bracket counts as placed. The log below is reached with a non-empty status, so `st` is
          // set there.
          auto st = orders->get(ids.parent);
          out.status = st ? st->status : "";
          // Success means "not refused by now": any status other than these two passes, including
          // one still pending.
          if (out.status == "Inactive" || out.status == "Cancelled") {
            out.rejected = true;
            // Each non-empty line overwrites the one before, so the latest reason TWS gave is
            // shown.
            std::string newest;
            for (const auto& line : st->log)
              if (!line.message.empty()) newest = line.message;
            out.message = newest.empty() ? "Ordre rejeté par TWS (statut: " + out.status + ")" : newest;
          } else {
            out.ok = true;
          }
          reply->set(out);
        });
      });
    });
  });
  // A timeout is not a refusal: some legs may already be at TWS, hence the separate result and the
  // text asking to check the orders.
  if (!got) {
    print_line("⏱️ place_forex_order " + pair + " timeout " + std::to_string(_waits.place_forex.count() / 1000) +
               "s → coroutine annulée");
    return OrderResult::timed_out("Timeout placement forex " + pair + " — vérifier ordres TWS");
  }
  print_line("  Statut parent " + std::to_string(got->parent) + " : " + (got->status.empty() ? "?" : got->status) +
             " (stop " + std::to_string(got->stop_id) + ", tp " + std::to_string(got->tp_id) + ")");
  // Tested before the general failure because this result also carries the parent id, which the
  // one below does not have.
  if (got->rejected) {
    print_line("❌ place_forex_order " + pair + " rejeté : " + got->message);
    return OrderResult::forex_rejected(got->parent, got->message);
  }
  if (!got->ok) {
    print_line("❌ place_forex_order " + pair + " rejeté : " + got->message);
    return OrderResult::failed(got->message);
  }
  const std::string id = std::to_string(got->parent);
  print_line("✅ Forex BracketOrder " + pair + " " + direction + " " + ibkr::group_thousands(units) + "u entry=" +
             format_number(entry) + " stop=" + format_number(stop) + " target=" + format_number(target) + " id:" + id);
  // Reports the entry, stop and target as asked for, not the shifted limits of the legs.
  return OrderResult::forex_placed(got->parent, ibkr::forex_placed_message(pair, direction, units, id), pair,
                                   static_cast<double>(units), direction, entry, stop, target, plan.sl_pips,
                                   plan.tp_pips);
}

// Cancels the pair's own working orders, waits, reads what is held, sends a market order for it,
// and sends one more for whatever is left. The position is read again before each order, so its
// size follows what TWS last reported rather than an earlier figure. An unreadable position stops
// the sequence.
Json IbkrMarketData::close_forex_position(const std::string& given, const std::string& direction) {
  // Prepared for every failure exit: not flat, with -1 as an unknown remainder, so that a failed
  // close cannot be read as a finished one.
  CloseResult fail;
  fail.flat = false;
  fail.remaining = -1;
  auto ib = _client();
  if (!ib) {
    fail.message = "TWS non connecté";
    return fail.to_json();
  }
  const std::string pair = ibkr::normalize_pair(given);
  // The side comes from the caller's direction, not from the position's sign; anything other than
  // "long" buys.
  const std::string side = direction == "long" ? "SELL" : "BUY";

  struct Closed {
    bool qualified = false;
    // Counts the cancel requests sent, not the cancellations TWS confirmed.
    int cancelled = 0;
    // Stays 0 until the read after the cancels succeeds. Together with `unreadable` it later tells
    // whether a closing order had already been sent.
    long long opened = 0;  // absolute quantity found
    long long remaining = 0;
    bool unreadable = false;  // a position read did not read: nothing more is sent
    bool escalated = false;
    std::vector<tws::TrackedOrder> foreign;  // working orders of the pair under another client id
  };
  const auto k = contract_of(ibkr::pair_contract(pair));
  const auto qualify = _waits.qualify;
  const auto settle = _waits.cancel_settle, check = _waits.order_check;
  tws::OrderTracker* orders = &_orders;
  auto got = ib->call<Closed>(_waits.close_forex, [=, ib = ib.get()](const std::shared_ptr<tws::Reply<Closed>>& reply) {
    if (!orders->attached_to(*ib) || !ib->on_order_message) orders->attach(*ib);
    tws::qualify_contracts(*ib, {k}, qualify, [=](std::vector<std::optional<tws::ContractDetails>> f) {
      if (reply->cancelled()) return;
      if (f.empty() || !f[0]) {
        reply->set(Closed{});
        return;
      }
      const auto rk = resolved(k, *f[0]);
      // Every client's open orders: legs placed under an earlier client id keep working too.
      orders->refresh_all_open_orders(*ib, [=] {
        if (reply->cancelled()) return;
        // Shared because the nested callbacks run after this one has returned and all write to the
        // same record; the reply receives a copy of it.
        auto state = std::make_shared<Closed>();
        state->qualified = true;
        // Held unknown: the legs that protect it stay, nothing is sent.
        if (!pair_position(*ib, pair)) {
          state->unreadable = true;
          reply->set(*state);
          return;
        }
        // The pair's stop and take-profit are cancelled before the closing order. Left working,
        // one of them could fill as well and open a position the other way.
        for (const auto& o : orders->open_orders())
          if (ibkr::belongs_to_pair(o.contract.symbol, o.contract.currency, pair)) {
            orders->cancel(*ib, o.id);
            ++state->cancelled;
          }
        // Orders of other client ids are collected without being cancelled; they later keep the
        // result from being called flat.
        for (const auto& o : orders->foreign_open_orders())
          if (ibkr::belongs_to_pair(o.contract.symbol, o.contract.currency, pair)) state->foreign.push_back(o);
        // An order can still fill while its cancellation is under way, so the quantity is read
        // after this pause rather than taken from the check above.
        ib->connection().post_after(settle, [=] {
          if (reply->cancelled()) return;
          const auto held = pair_position(*ib, pair);
          if (!held) {
            state->unreadable = true;
            reply->set(*state);
            return;
          }
          const long long qty = *held;
          state->opened = qty;
          if (qty == 0) {
            reply->set(*state);
            return;
          }
          // No parent and default transmission, so the order goes live at once.
          orders->place(*ib, orders->next_id(*ib), rk, order(side, qty, "MKT"));
          ib->connection().post_after(check, [=] {
            if (reply->cancelled()) return;
            const auto left = pair_position(*ib, pair);
            if (!left) {
              state->unreadable = true;
              reply->set(*state);
              return;
            }
            // With 10,000 units found and 4,000 still held at this point, the second market order
            // is for 4,000, not for the original size.
            state->remaining = *left;
            if (state->remaining == 0) {
              reply->set(*state);
              return;
            }
            print_line("⚠️ close_forex_position " + pair + " — " + std::to_string(state->remaining) +
                       " restants → escalade");
            state->escalated = true;
            orders->place(*ib, orders->next_id(*ib), rk, order(side, state->remaining, "MKT"));
            // There is one escalation and no loop: whatever is held after this wait is reported as
            // the remainder.
            ib->connection().post_after(check, [=] {
              if (reply->cancelled()) return;
              const auto after = pair_position(*ib, pair);
              // The 0 stored below for an unreadable position does not pass for flat, because
              // `unreadable` is tested before the remainder once the call is over.
              state->unreadable = !after;
              state->remaining = after.value_or(0);
              reply->set(*state);
            });
          });
        });
      });
    });
  });
  if (!got) {
    print_line("⏱️ close_forex_position " + pair + " timeout " + std::to_string(_waits.close_forex.count() / 1000) +
               "s → coroutine annulée");
    // The remainder stays -1: orders sent before the timeout are not withdrawn, so what is held is
    // not known here.
    fail.timeout = true;
    fail.message = "Timeout fermeture forex " + pair;
    return fail.to_json();
  }
  if (!got->qualified) {
    fail.message = "Contrat introuvable : " + pair;
    print_line("❌ close_forex_position " + pair + " : " + fail.message);
    return fail.to_json();
  }
  if (got->unreadable) {
    // What is held is unknown: never flat, the remainder unreadable (-1).
    fail.cancelled = got->cancelled;
    // A quantity found earlier means the closing order had been sent before the read failed; 0
    // means nothing was sent.
    fail.message = unreadable_pair(pair) + (got->opened > 0 ? " après l'ordre de fermeture" : " — fermeture non envoyée");
    print_line("❌ close_forex_position " + pair + " : " + fail.message);
    return fail.to_json();
  }
  CloseResult r;
  r.cancelled = got->cancelled;
  const std::string note = got->foreign.empty() ? "" : " — " + ibkr::foreign_orders_note(got->foreign);
  if (got->opened == 0) {
    // With nothing held but another client's order still working, the result is not flat although
    // the remainder is 0, since that order could open a position.
    r.flat = got->foreign.empty();
    r.remaining = 0;
    r.message = "Aucune position ouverte sur " + pair + " — " + std::to_string(got->cancelled) + " ordres annulés" + note;
    return r.to_json();
  }
  // Stricter than the text below, which looks at the units alone: a closed position with foreign
  // orders reads as closed in the message, with the note added, while `flat` is false.
  r.flat = got->remaining == 0 && got->foreign.empty();
  r.remaining = static_cast<double>(got->remaining);
  r.escalated = got->escalated;
  r.message = ibkr::forex_close_message(pair, direction, got->remaining == 0, got->opened, got->remaining,
                                        got->escalated, got->cancelled) +
              note;
  print_line("🔴 close_forex_position " + pair + " : " + r.message);
  return r.to_json();
}

}  // namespace zetrona::brokers
