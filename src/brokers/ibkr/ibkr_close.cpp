// The exit side of the stock adapter: the full close with its escalation, the partial close and
// the protective stop. A close takes its side from the position's sign (a short is bought back),
// waits for its cancellations and orders to be confirmed, reads the position afresh before every
// order (checked against the executions reported since the close began, as TWS's position can
// lag a fill), and never sends more than is held; a close and a partial close of one ticker exclude
// each other through the ticker's close lock, held on the caller's thread.
#include "brokers/ibkr/ibkr_forex.hpp"
#include "brokers/ibkr/ibkr_manager.hpp"
#include "brokers/ibkr/ibkr_steps.hpp"
#include "brokers/order_checks.hpp"

#include "platform/numbers.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"

#include <cmath>
#include <set>

namespace zetrona::brokers {

using platform::format_number;
using platform::print_line;
using namespace std::chrono_literals;

namespace ibkr {

void attach_orders(tws::OrderTracker& orders, tws::Client& c) {
  if (!orders.attached_to(c) || !c.on_order_message) orders.attach(c);
}

// Every open order of the account is listed (reqAllOpenOrders), not only this client's: the
// legs of a bracket placed under an earlier client id stay working after a reconnect. This
// client cancels its own; those of another client are reported in `foreign`, since only their
// client can cancel them.
std::vector<long long> cancel_symbol_orders(Steps& steps, tws::OrderTracker& orders, const std::string& upper,
                                            std::vector<tws::TrackedOrder>* foreign) {
  using Lists = std::pair<std::vector<long long>, std::vector<tws::TrackedOrder>>;
  auto got = steps.call<Lists>([&orders, upper](tws::Client& c, const auto& reply) {
    attach_orders(orders, c);
    orders.refresh_all_open_orders(c, [&orders, &c, upper, reply] {
      Lists out;
      for (const auto& o : orders.open_orders())
        if (platform::to_upper_ascii(o.contract.symbol) == upper) {
          orders.cancel(c, o.id);
          out.first.push_back(o.id);
        }
      for (const auto& o : orders.foreign_open_orders())
        if (platform::to_upper_ascii(o.contract.symbol) == upper) out.second.push_back(o);
      reply->set(out);
    });
  });
  if (!got) return {};
  if (foreign) *foreign = got->second;
  return got->first;
}

std::string foreign_orders_note(const std::vector<tws::TrackedOrder>& foreign) {
  std::string ids;
  for (const auto& o : foreign)
    ids += (ids.empty() ? "" : ", ") + std::to_string(o.id) + " (client " + std::to_string(o.client_id) + ")";
  return std::to_string(foreign.size()) + " ordre(s) d'une autre connexion TWS encore actif(s), impossible(s) à " +
         "annuler d'ici — ids " + ids + " : à annuler dans TWS";
}

void await_orders(Steps& steps, tws::OrderTracker& orders, const std::vector<long long>& ids,
                  std::function<bool(const tws::TrackedOrder&)> ready, platform::Duration cap) {
  if (ids.empty()) return;
  steps.call<bool>(
      [&orders, ids, ready](tws::Client& c, const auto& reply) {
        auto poll = std::make_shared<std::function<void()>>();
        std::weak_ptr<std::function<void()>> weak = poll;
        *poll = [&orders, &c, ids, ready, reply, weak] {
          if (reply->cancelled() || reply->done()) return;
          bool all = true;
          for (long long id : ids)
            if (!ready(orders.get(id).value_or(tws::TrackedOrder{}))) all = false;
          if (all) {
            reply->set(true);
            return;
          }
          if (auto p = weak.lock()) c.connection().post_after(10ms, [p] { (*p)(); });
        };
        (*poll)();
      },
      cap);
}

void await_final(Steps& steps, tws::OrderTracker& orders, const std::vector<long long>& ids, platform::Duration cap) {
  // An order TWS never reported (unknown to it) is nothing to wait for.
  await_orders(steps, orders, ids, [](const tws::TrackedOrder& o) { return o.id == 0 || o.is_final(); }, cap);
}

long long place_order(Steps& steps, tws::OrderTracker& orders, const tws::Contract& contract, const tws::OrderSpec& spec) {
  auto got = steps.call<long long>([&orders, contract, spec](tws::Client& c, const auto& reply) {
    attach_orders(orders, c);
    const long long id = orders.next_id(c);
    reply->set(orders.place(c, id, contract, spec) ? id : 0);
  });
  if (!got) throw StepTimeout();
  if (*got == 0) throw std::runtime_error("ordre non envoyé : requête refusée");
  return *got;
}

// The signed position of the ticker, 0 when none; a row of it whose amount does not read makes
// the whole reading unknown (UnreadablePosition), never flat.
double signed_position(Steps& steps, const std::string& upper) {
  double held = 0.0;
  for (const auto& p : fresh_positions(steps)) {
    if (platform::to_upper_ascii(p.contract.symbol) != upper) continue;
    if (!p.position) throw UnreadablePosition(upper);
    if (held == 0) held = *p.position;
  }
  return held;
}

// What a close may trade against. TWS's position answer can lag a fill by a moment; the fill's
// execution report does not. The position read when the close begins plus the executions of
// the symbol reported since then give a second reading of what is held; when the two differ the
// one nearer flat is taken (on opposite sides: flat), so no order is ever sized on shares that
// either reading says are gone.
class CloseReading {
 public:
  CloseReading(Steps& steps, std::string upper) : _upper(std::move(upper)) {
    _start = signed_position(steps, _upper);
    for (const auto& f : steps.client().fills())
      if (platform::to_upper_ascii(f.contract.symbol) == _upper) _counted.insert(f.execId);
  }

  double read(Steps& steps) {
    const double reported = signed_position(steps, _upper);
    double executed = 0.0;
    for (const auto& f : steps.client().fills()) {
      if (platform::to_upper_ascii(f.contract.symbol) != _upper || _counted.count(f.execId)) continue;
      const std::string side = platform::to_upper_ascii(f.side);
      executed += (side == "BOT" || side == "BUY") ? std::fabs(f.shares) : -std::fabs(f.shares);
    }
    const double expected = _start + executed;
    if (reported == expected) return reported;
    if (reported == 0 || expected == 0 || (reported > 0) != (expected > 0)) return 0.0;
    return std::fabs(reported) < std::fabs(expected) ? reported : expected;
  }

 private:
  std::string _upper;
  double _start = 0.0;
  std::set<std::string> _counted;  // executions already in the starting position
};

std::string newest_message(const tws::TrackedOrder& o) {
  for (auto it = o.log.rbegin(); it != o.log.rend(); ++it)
    if (!it->message.empty()) return it->message;
  return "";
}

}  // namespace ibkr

namespace {

// The whole shares of a reading; one past any account's holdings is no quantity to send.
long long whole(double q, const std::string& upper) {
  const auto n = ibkr::whole_held(q);
  if (!n) throw ibkr::UnreadablePosition(upper);
  return *n;
}

// The exit order for `qty` shares: market in regular hours, else the priced limit (GTC, outside
// regular hours) from a snapshot, or a DAY market order outside regular hours when nothing prices.
tws::OrderSpec exit_order(ibkr::Steps& steps, const tws::Contract& contract, const std::string& action, long long qty,
                          bool rth, std::optional<ibkr::ExitLimit> (*price)(const tws::Ticker&, bool, bool),
                          bool aggressive, platform::Duration snapshot, const std::string& label, bool emergency) {
  tws::OrderSpec o;
  o.action = action;
  o.quantity = qty;
  if (rth) {
    o.order_type = "MKT";
    return o;
  }
  const tws::Ticker t = ibkr::market_snapshot(steps, contract, snapshot);
  auto lim = price(t, action == "BUY", aggressive);
  if (!lim) {
    o.order_type = "MKT";
    o.outside_rth = true;
    o.tif = "DAY";
    print_line("📋 " + label + " : pas de prix de référence → MKT DAY outsideRth qty=" + std::to_string(qty));
    return o;
  }
  o.order_type = "LMT";
  o.lmt_price = lim->limit;
  o.outside_rth = true;
  o.tif = "GTC";
  print_line("📋 " + label + " : " + action + " LMT $" + format_number(lim->limit) + " (ref $" +
             format_number(lim->reference) + " − offset $" + format_number(lim->offset) + ")" +
             (aggressive ? " AGRESSIF" : "") + (emergency ? " [KS]" : "") + " qty=" + std::to_string(qty));
  return o;
}

// The first steps of a close or a partial close: the contract, the session, the starting
// reading of the position, and every working order of the symbol withdrawn and confirmed. A
// failed cancellation is printed and the exit goes on; the operation's time-out goes through.
struct ExitStart {
  tws::Contract contract;
  bool rth = false;
  ibkr::CloseReading position;
  int cancelled = 0;
  std::vector<tws::TrackedOrder> foreign;  // working orders of the symbol this client cannot cancel
};

ExitStart begin_exit(ibkr::Steps& steps, tws::OrderTracker& orders, const std::string& upper, bool rth,
                     const IbkrWaits& w, const std::string& label, bool tell_none) {
  auto contract = ibkr::qualify_stock(steps, upper, w.qualify);
  if (!contract) throw std::runtime_error("contrat non qualifié chez IBKR");
  ExitStart x{*contract, rth, ibkr::CloseReading(steps, upper), 0, {}};
  try {
    const auto ids = ibkr::cancel_symbol_orders(steps, orders, upper, &x.foreign);
    x.cancelled = static_cast<int>(ids.size());
    if (ids.empty() && tell_none) print_line("⚠️ " + label + " — aucun ordre bracket trouvé à annuler");
    ibkr::await_final(steps, orders, ids, w.cancel_settle);
  } catch (const ibkr::StepTimeout&) {
    throw;
  } catch (const std::exception& e) {
    print_line("⚠️ " + label + " — annulation legs: " + e.what());
  }
  steps.sleep(w.cancel_settle);
  return x;
}

std::optional<ibkr::ExitLimit> close_price(const tws::Ticker& t, bool buying, bool aggressive) {
  return ibkr::close_exit_limit(buying, aggressive, t.bid, t.last, t.ask);
}
std::optional<ibkr::ExitLimit> partial_price(const tws::Ticker& t, bool buying, bool) {
  return ibkr::extended_exit_limit(buying ? ibkr::ExitKind::partial_buy : ibkr::ExitKind::partial_sell, t.bid, t.last,
                                   t.ask);
}

}  // namespace

Json IBKRManager::close_position(const std::string& ticker, const std::string& direction, bool emergency) {
  if (ibkr::is_forex_symbol(ticker)) return close_forex_position(ticker, direction);
  CloseResult r;
  r.remaining = -1;
  const auto clean = clean_ticker(ticker);
  if (!clean) {
    r.message = invalid_symbol_message(ticker);
    print_line("❌ close_position : " + r.message);
    return r.to_json();
  }
  auto ib = connected() ? _ib() : nullptr;
  if (!ib) {
    r.message = "TWS non connecté";
    return r.to_json();
  }
  std::lock_guard close_guard(_close_lock(*clean));
  const std::string upper = *clean;
  auto& orders = _md.orders();
  const auto& w = _options.waits;
  try {
    ibkr::Steps steps(_clock, ib, w.close);
    auto start = begin_exit(steps, orders, upper, ibkr::is_regular_hours(_clock.eastern()), w,
                            "close_position " + ticker, true);
    const auto& contract = start.contract;
    const bool rth = start.rth;
    auto& position = start.position;
    int cancelled = start.cancelled;

    double held = position.read(steps);
    if (held == 0) {
      // Nothing held; a leg this client cannot cancel could still open a position later.
      r.flat = start.foreign.empty();
      r.remaining = 0;
      r.escalated = false;
      r.cancelled = cancelled;
      r.message = ibkr::close_no_position_message(ticker, cancelled);
      if (!r.flat) r.message = "⚠️ " + r.message + " — " + ibkr::foreign_orders_note(start.foreign);
      print_line("🔴 close_position " + ticker + " : " + r.message);
      return r.to_json();
    }
    const double initial = std::fabs(held);

    // First order for what is held now, on the side that flattens it.
    const auto first = exit_order(steps, contract, ibkr::closing_action(held), whole(held, upper), rth, close_price, emergency,
                                  w.snapshot, "close_position " + ticker, emergency);
    const long long first_id = ibkr::place_order(steps, orders, contract, first);
    ibkr::await_final(steps, orders, {first_id}, w.order_check);
    steps.sleep(w.order_check);
    held = position.read(steps);

    bool escalated = false;
    if (held != 0) {
      escalated = true;
      print_line("⚠️ close_position " + ticker + " — " + std::to_string(whole(held, upper)) + " restants → escalade agressive");
      // The unfilled first order goes before anything else is sent, so the two never both fill.
      const auto ids = ibkr::cancel_symbol_orders(steps, orders, upper, nullptr);
      ibkr::await_final(steps, orders, ids, w.escalation_settle);
      steps.sleep(w.escalation_settle);
      held = position.read(steps);  // a late fill of the first order counts
      if (held != 0) {
        const auto second = exit_order(steps, contract, ibkr::closing_action(held), whole(held, upper), rth, close_price, true,
                                       w.snapshot, "close_position " + ticker, emergency);
        const long long second_id = ibkr::place_order(steps, orders, contract, second);
        ibkr::await_final(steps, orders, {second_id}, w.escalation_check);
        steps.sleep(w.escalation_check);
        held = position.read(steps);
      }
    }
    // Whatever still works is withdrawn: nothing of this close fills later unseen.
    std::vector<tws::TrackedOrder> foreign;
    const auto last_ids = ibkr::cancel_symbol_orders(steps, orders, upper, &foreign);
    cancelled += static_cast<int>(last_ids.size());
    ibkr::await_final(steps, orders, last_ids, w.cancel_settle);

    // Flat only with nothing held and nothing of the symbol left working.
    const double remaining = std::fabs(held);
    r.flat = remaining == 0 && foreign.empty();
    r.remaining = remaining;
    r.escalated = escalated;
    r.cancelled = cancelled;
    r.message = remaining == 0 ? ibkr::close_flat_message(ticker, initial, escalated, cancelled)
                               : ibkr::close_incomplete_message(ticker, remaining, cancelled);
    if (!foreign.empty()) r.message = "⚠️ " + r.message + " — " + ibkr::foreign_orders_note(foreign);
    print_line("🔴 close_position " + ticker + " : " + r.message);
    return r.to_json();
  } catch (const ibkr::StepTimeout&) {
    const double left = _safe_open_qty(ticker);
    const auto shares = ibkr::whole_held(left);
    const std::string v = left < 0 || !shares ? "-1" : std::to_string(*shares);
    print_line("⏱️ close_position " + ticker + " timeout 15s → coroutine annulée, restants=" + v);
    r.flat = left == 0;
    r.remaining = left;
    r.escalated.reset();
    r.timeout = true;
    r.message = "Timeout fermeture " + ticker + " — restants: " + v;
    return r.to_json();
  } catch (const std::exception& e) {
    print_line(std::string("❌ close_position ") + ticker + " : " + e.what());
    r.flat = false;
    r.remaining = -1;
    r.message = e.what();
    return r.to_json();
  }
}

Json IBKRManager::partial_close(const std::string& ticker, double qty, const std::string& direction) {
  PartialCloseResult r;
  const auto clean = clean_ticker(ticker);
  std::optional<std::string> bad;
  if (!clean) bad = invalid_symbol_message(ticker);
  if (!bad) bad = ibkr::shares_refusal(ticker, qty);
  if (bad) {
    print_line("❌ partial_close " + shown_symbol(ticker) + " : " + *bad);
    r.message = *bad;
    return r.to_json();
  }
  auto ib = connected() ? _ib() : nullptr;
  if (!ib) {
    r.message = "TWS non connecté";
    return r.to_json();
  }
  std::lock_guard close_guard(_close_lock(*clean));
  const std::string upper = *clean;
  auto& orders = _md.orders();
  const auto& w = _options.waits;
  try {
    ibkr::Steps steps(_clock, ib, w.close);
    auto start = begin_exit(steps, orders, upper, ibkr::is_regular_hours(_clock.eastern()), w,
                            "partial_close " + ticker, false);
    const int cancelled = start.cancelled;
    r.cancelled = cancelled;

    // Never more than is held: a partial beyond the position would open the other side.
    const std::string action = direction == "long" ? "SELL" : "BUY";
    const double held = start.position.read(steps);
    const bool same_side = (action == "SELL" && held > 0) || (action == "BUY" && held < 0);
    const long long want = ibkr::whole_shares(qty);
    const long long send = same_side ? std::min(want, whole(held, upper)) : 0;
    if (send <= 0) {
      r.message = "partial_close " + ticker + " — aucune position " + (action == "SELL" ? "longue" : "courte") +
                  " ouverte — " + std::to_string(cancelled) + " legs annulées";
      print_line("❌ " + r.message);
      return r.to_json();
    }
    const auto spec = exit_order(steps, start.contract, action, send, start.rth, partial_price, false, w.snapshot,
                                 "partial_close " + ticker, false);
    const long long id = ibkr::place_order(steps, orders, start.contract, spec);
    ibkr::await_final(steps, orders, {id}, w.order_check);
    steps.sleep(w.order_check);
    const auto o = orders.get(id).value_or(tws::TrackedOrder{});
    if (o.status == "Inactive" || o.status == "Cancelled") {
      std::string reason = ibkr::newest_message(o);
      if (reason.empty()) reason = "statut " + o.status;
      r.rejected = true;
      r.message = "partial_close " + ticker + " REJETÉ (" + reason + ") — " + std::to_string(cancelled) + " legs annulées";
      print_line("❌ " + r.message);
      return r.to_json();
    }
    r.ok = true;
    r.sold_qty = static_cast<double>(send);
    r.status = o.status;
    r.avg_fill_price = o.avg_fill_price;
    double commission = 0.0;
    bool any = false;
    for (const auto& f : ib->fills())
      if (f.orderId == id && f.has_report && f.commission) {
        commission += std::fabs(*f.commission);
        any = true;
      }
    if (any) r.commission = commission;
    r.message = "Vendu " + std::to_string(send) + " actions (" + o.status + ") + " + std::to_string(cancelled) +
                " ordres annulés";
    print_line("🔸 partial_close " + ticker + " : " + r.message);
    return r.to_json();
  } catch (const ibkr::StepTimeout&) {
    print_line("⏱️ partial_close " + ticker + " timeout 15s → coroutine annulée");
    PartialCloseResult t;
    t.timeout = true;
    t.message = "Timeout partial_close " + ticker + " — vérifier position/legs";
    return t.to_json();
  } catch (const std::exception& e) {
    print_line(std::string("❌ partial_close ") + ticker + " : " + e.what());
    PartialCloseResult f;
    f.message = e.what();
    return f.to_json();
  }
}

Json IBKRManager::set_stop_order(const std::string& ticker, double qty, double stop_price) {
  const auto clean = clean_ticker(ticker);
  std::optional<std::string> bad;
  if (!clean) bad = invalid_symbol_message(ticker);
  if (!bad) bad = ibkr::shares_refusal(ticker, qty);
  if (!bad) bad = price_refusal(ticker, {{"prix du stop", stop_price}});
  if (bad) {
    print_line("❌ set_stop_order " + shown_symbol(ticker) + " : " + *bad);
    return OrderResult::failed(*bad);
  }
  if (!connected()) return OrderResult::failed("TWS non connecté");
  auto ib = _ib();
  if (!ib) return OrderResult::failed("TWS non connecté");
  const std::string upper = *clean;
  auto& orders = _md.orders();
  const auto& w = _options.waits;
  try {
    ibkr::Steps steps(_clock, ib, w.close);
    auto contract = ibkr::qualify_stock(steps, upper, w.qualify);
    if (!contract) throw std::runtime_error("contrat non qualifié chez IBKR");
    // The stop protects what is held: on the side that flattens it, never beyond it.
    const double held = ibkr::signed_position(steps, upper);
    const long long send = std::min(ibkr::whole_shares(qty), whole(held, upper));
    if (held == 0 || send <= 0) {
      print_line("❌ set_stop_order " + ticker + " rejeté : aucune position ouverte");
      return OrderResult::failed("Stop non placé — aucune position ouverte sur " + ticker);
    }
    const bool buying = held < 0;
    auto prices = ibkr::protective_stop_prices(stop_price);
    if (buying) prices.limit = platform::round_to(prices.trigger + (prices.trigger - prices.limit), 2);
    tws::OrderSpec spec;
    spec.action = buying ? "BUY" : "SELL";
    spec.quantity = send;
    spec.order_type = "STP LMT";
    spec.aux_price = prices.trigger;
    spec.lmt_price = prices.limit;
    spec.outside_rth = true;
    spec.tif = "GTC";
    const long long id = ibkr::place_order(steps, orders, *contract, spec);
    ibkr::await_orders(steps, orders, {id}, [](const tws::TrackedOrder& x) { return !x.status.empty(); },
                       w.order_check);
    steps.sleep(w.order_check);
    const auto o = orders.get(id).value_or(tws::TrackedOrder{});
    if (o.status == "Inactive" || o.status == "Cancelled") {
      std::string reason = ibkr::newest_message(o);
      if (reason.empty()) reason = "statut " + o.status;
      print_line("❌ set_stop_order " + ticker + " rejeté : " + reason);
      Json j = OrderResult::failed("Stop rejeté (" + reason + ")");
      j["rejected"] = true;
      j["order_id"] = id;
      return j;
    }
    const std::string trig = format_number(prices.trigger);
    print_line("🛑 set_stop_order " + ticker + " : qty=" + std::to_string(send) + " trigger=$" + trig +
               " STP LMT GTC id=" + std::to_string(id) + " (" + o.status + ")");
    Json j = Json::object();
    j["ok"] = true;
    j["order_id"] = id;
    j["status"] = o.status;
    j["message"] = "Stop STP LMT placé — trigger $" + trig + " qty:" + std::to_string(send);
    return j;
  } catch (const ibkr::StepTimeout&) {
    print_line("⏱️ set_stop_order " + ticker + " timeout 15s → coroutine annulée");
    return OrderResult::timed_out("Timeout set_stop_order " + ticker + " — vérifier ordres TWS");
  } catch (const std::exception& e) {
    print_line(std::string("❌ set_stop_order ") + ticker + " : " + e.what());
    return OrderResult::failed(e.what());
  }
}

std::optional<double> IBKRManager::working_stop_qty(const std::string& ticker, const std::string& direction) {
  const auto clean = clean_ticker(ticker);
  if (!clean || !connected()) return std::nullopt;
  auto ib = _ib();
  if (!ib) return std::nullopt;
  const std::string upper = *clean;
  const std::string side = direction == "short" ? "BUY" : "SELL";
  auto& orders = _md.orders();
  // A stop (or trailing stop) of this ticker on the flattening side that is not being cancelled.
  auto protects = [upper, side](const tws::TrackedOrder& o) {
    const bool stop = o.order_type.rfind("STP", 0) == 0 || o.order_type.rfind("TRAIL", 0) == 0;
    return stop && o.action == side && o.status != "PendingCancel" && platform::to_upper_ascii(o.contract.symbol) == upper;
  };
  try {
    ibkr::Steps steps(_clock, ib, _options.waits.open_qty);
    auto got = steps.call<double>([&orders, protects](tws::Client& c, const auto& reply) {
      ibkr::attach_orders(orders, c);
      orders.refresh_all_open_orders(c, [&orders, protects, reply] {
        double covered = 0;
        for (const auto& o : orders.open_orders())
          if (protects(o)) covered += o.remaining > 0 ? o.remaining : std::max(0.0, o.quantity - o.filled);
        for (const auto& o : orders.foreign_open_orders())
          if (protects(o)) covered += o.quantity;
        reply->set(covered);
      });
    });
    return got;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace zetrona::brokers
