// The fake TWS's order engine: placeOrder and cancelOrder as TWS answers them. Untransmitted
// orders wait for the transmitted order of their bracket; what-if orders are simulated only; a
// parent may be rejected ("Inactive", then its reason). Working orders fill when marketable
// against the scripted touch or when a test fills them; every fill is reported the way TWS
// reports it (orderStatus, execDetails, commissionReport, the new position) and releases or
// cancels the other orders of its bracket. Cancels answer 202, 10147 (unknown order) or 10148
// (too late: the order is final). An order may also be cancelled by TWS after its
// acknowledgement (a late rejection), with its bracket children.
#include "fakes/fake_tws.hpp"

#include <cmath>
#include <cstdio>

namespace zetrona::testing {

namespace {

const char* UNSET = "1.7976931348623157E308";

std::string price_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

// Fields of a plain placeOrder after its id at a server version, counted from the protocol's
// field list: the order path without combo legs, algos, conditions or scale parts.
size_t place_order_fields(int v) {
  size_t n = 115;
  if (v < 177) ++n;              // FA profile
  if (v < 183) --n;              // customer account
  if (v < 184) --n;              // professional customer
  if (v >= 187 && v < 190) n += 2;  // interim RFQ fields
  if (v >= 189) ++n;             // include overnight
  if (v >= 192) ++n;             // manual order indicator
  return n;
}

std::string status_frame(const FakeTws::FakeOrder& o, double last_fill_price = 0.0) {
  const std::string avg = o.filled ? price_text(o.avg_price) : "0";
  const std::string last = o.filled ? price_text(last_fill_price ? last_fill_price : o.avg_price) : "0";
  return tws_frame({"3", std::to_string(o.id), o.status, std::to_string(o.filled),
                    std::to_string(o.quantity - o.filled), avg, std::to_string(9000 + o.id),
                    std::to_string(o.parent_id), last, std::to_string(o.client_id), "", "0"});
}

bool is_final(const std::string& status) {
  return status == "Filled" || status == "Cancelled" || status == "Inactive";
}

double number(const std::string& text) {
  try {
    return text.empty() ? 0.0 : std::stod(text);
  } catch (...) {
    return 0.0;
  }
}

std::string position_frame(const FakePosition& p, const std::string& shown) {
  return tws_frame({"61", "3", p.account, std::to_string(p.con_id), p.symbol, p.sec_type, "", "0.0", "", "",
                    p.exchange, p.currency, p.symbol, p.symbol, shown, p.avg_cost});
}

}  // namespace

void FakeTws::set_order_rejection(const std::string& key, int code, const std::string& text, ReasonTiming timing,
                                  const std::string& status) {
  std::lock_guard g(_mu);
  _order_rejections[key] = {code, text};
  _reason_timings[key] = timing;
  _rejection_statuses[key] = status;
}
void FakeTws::release_reasons() {
  std::string frames;
  {
    std::lock_guard g(_mu);
    frames.swap(_held_reasons);
  }
  if (!frames.empty()) send_raw(frames);
}
void FakeTws::set_late_rejection(const std::string& key, int code, const std::string& text,
                                 std::optional<platform::Duration> after) {
  std::lock_guard g(_mu);
  _late_rejections[key] = {code, text, after};
}
void FakeTws::set_late_leg_rejection(const std::string& key, int code, const std::string& text,
                                     platform::Duration after) {
  std::lock_guard g(_mu);
  _late_rejections[key] = {code, text, after, true};
}
void FakeTws::lift_rejections(const std::string& key) {
  std::lock_guard g(_mu);
  _order_rejections.erase(key);
  _late_rejections.erase(key);
}
void FakeTws::release_late_rejections() {
  if (std::string frames = take_late_rejections(true); !frames.empty()) send_raw(frames);
}
std::string FakeTws::take_late_rejections(bool all) {
  std::lock_guard g(_mu);
  if (_pending_rejections.empty()) return "";
  const platform::WallTime now = (_clock ? *_clock : platform::system_clock()).now();
  const int v = _negotiated.load();
  std::string out;
  std::vector<PendingRejection> keep;
  for (auto& p : _pending_rejections) {
    const bool due = all || (p.rejection.after && now >= p.placed + std::chrono::duration_cast<platform::WallTime::duration>(
                                                                          *p.rejection.after));
    if (!due) {
      keep.push_back(std::move(p));
      continue;
    }
    auto it = _orders.find(p.id);
    if (it == _orders.end()) continue;
    if (p.rejection.legs_after_fill) {
      // Only once the parent filled; a parent still working waits, one gone ends it.
      if (it->second.status != "Filled") {
        if (!is_final(it->second.status)) keep.push_back(p);
        continue;
      }
      for (auto& [cid, child] : _orders)
        if (child.parent_id == p.id && !is_final(child.status)) {
          child.status = "Cancelled";
          out += tws_error_frame(std::to_string(child.id), p.rejection.code, p.rejection.text, v) + status_frame(child);
        }
      continue;
    }
    if (is_final(it->second.status)) continue;
    FakeOrder& o = it->second;
    o.status = "Cancelled";
    out += tws_error_frame(std::to_string(o.id), p.rejection.code, p.rejection.text, v) + status_frame(o);
    for (auto& [cid, child] : _orders)
      if (child.parent_id == o.id && !is_final(child.status)) {
        child.status = "Cancelled";
        out += status_frame(child);
      }
  }
  _pending_rejections.swap(keep);
  return out;
}
void FakeTws::set_what_if_answer(const std::string& key, int code, const std::string& text) {
  std::lock_guard g(_mu);
  _what_if_answers[key] = {code, text};
}
void FakeTws::set_fill_cap(const std::string& key, long long qty) {
  std::lock_guard g(_mu);
  if (qty < 0)
    _fill_caps.erase(key);
  else
    _fill_caps[key] = qty;
}
void FakeTws::fill_on_cancel(long long id) {
  std::lock_guard g(_mu);
  _fill_on_cancel.insert(id);
}
void FakeTws::set_position_lag(int reads) {
  std::lock_guard g(_mu);
  _position_lag = reads;
}
long long FakeTws::position(const std::string& key) const {
  std::lock_guard g(_mu);
  for (const auto& p : _positions)
    if (fake_contract_key(p.symbol, p.sec_type, p.currency) == key) return std::llround(number(p.position));
  return 0;
}
FakeTws::Book FakeTws::book(const std::string& key) const {
  std::lock_guard g(_mu);
  Book b;
  for (const auto& p : _positions)
    if (fake_contract_key(p.symbol, p.sec_type, p.currency) == key) b.position = std::llround(number(p.position));
  for (const auto& [id, o] : _orders)
    if (o.key == key && o.action == "SELL" && (o.order_type == "STP LMT" || o.order_type == "STP") &&
        o.status == "Submitted" && !o.what_if)
      b.sell_stops += o.quantity - o.filled;
  for (const auto& e : _executions)
    if (e.symbol == key) b.executions.push_back(e);
  return b;
}

std::vector<FakeTws::FakeOrder> FakeTws::orders() const {
  std::lock_guard g(_mu);
  std::vector<FakeOrder> out;
  for (const auto& [id, o] : _orders) out.push_back(o);
  return out;
}

void FakeTws::fill_order(long long id, long long qty, std::optional<double> price) {
  std::string frames;
  {
    std::lock_guard g(_mu);
    auto it = _orders.find(id);
    if (it == _orders.end() || is_final(it->second.status) || it->second.what_if) return;
    FakeOrder& o = it->second;
    frames = fill_locked(o, qty > 0 ? qty : o.quantity - o.filled, price ? *price : default_fill_price(o));
  }
  if (!frames.empty()) send_raw(frames);
}

// One position answer per position, a lagging one still showing its quantity before the fill.
std::string FakeTws::positions_frames() {
  std::string out;
  for (const auto& p : _positions) {
    std::string shown = p.position;
    const std::string key = fake_contract_key(p.symbol, p.sec_type, p.currency);
    if (auto stale = _stale_positions.find(key); stale != _stale_positions.end()) {
      shown = stale->second.first;
      if (--stale->second.second <= 0) _stale_positions.erase(stale);
    }
    out += position_frame(p, shown);
  }
  return out;
}

std::string FakeTws::execution_frame(const std::string& req, const FakeExecution& e, int version) const {
  std::vector<std::string> f = {"11", req, std::to_string(e.order_id), std::to_string(e.con_id), e.symbol, "STK",
                                "", "0.0", "", "", "SMART", "USD", e.symbol, e.symbol, e.exec_id, e.time,
                                _accounts.empty() ? "" : _accounts[0], "ISLAND", e.side, e.shares, e.price,
                                "0", "0", "0", e.shares, e.price, "", "", "", "", "1"};
  if (version >= 178) f.push_back("0");
  return tws_frame(f);
}

std::string FakeTws::commission_frame(const FakeExecution& e) {
  return tws_frame({"59", "1", e.exec_id, e.commission, "USD", e.realized_pnl, UNSET, ""});
}

double FakeTws::default_fill_price(const FakeOrder& o) const {
  if (auto touch = marketable_price(o)) return *touch;
  if (o.order_type == "LMT" || o.order_type == "STP LMT") {
    if (const double lmt = number(o.lmt_price); lmt > 0) return lmt;
  }
  if (const double aux = number(o.aux_price); aux > 0) return aux;
  if (auto t = _ticks.find(o.key); t != _ticks.end())
    for (const auto& x : t->second)
      if (x.kind == FakeTick::price && x.type == 4 && number(x.value) > 0) return number(x.value);
  return 1.0;
}

// The price at which the order trades now against the scripted bid (1) and ask (2): a market
// order at the far side (or the last price, or 1.0 when nothing is scripted), a limit order only
// when it reaches the far side; stops wait for a test to trigger them.
std::optional<double> FakeTws::marketable_price(const FakeOrder& o) const {
  double bid = 0, ask = 0, last = 0;
  if (auto t = _ticks.find(o.key); t != _ticks.end())
    for (const auto& x : t->second) {
      if (x.kind != FakeTick::price) continue;
      if (x.type == 1) bid = number(x.value);
      if (x.type == 2) ask = number(x.value);
      if (x.type == 4) last = number(x.value);
    }
  const bool buy = o.action == "BUY";
  const double far = buy ? ask : bid;
  if (o.order_type == "MKT") return far > 0 ? far : last > 0 ? last : 1.0;
  if (o.order_type == "LMT" && far > 0) {
    const double lmt = number(o.lmt_price);
    if (buy ? lmt >= far : lmt <= far) return far;
  }
  return std::nullopt;
}

std::string FakeTws::fill_locked(FakeOrder& o, long long qty, double price) {
  qty = std::min(qty, o.quantity - o.filled);
  if (qty <= 0) return "";
  o.avg_price = (o.avg_price * static_cast<double>(o.filled) + price * static_cast<double>(qty)) /
                static_cast<double>(o.filled + qty);
  o.filled += qty;
  o.status = o.filled == o.quantity ? "Filled" : "Submitted";
  std::string out = status_frame(o, price);

  // The position moves; the realized P&L of the part that reduces it is reported.
  FakePosition* pos = nullptr;
  for (auto& p : _positions)
    if (fake_contract_key(p.symbol, p.sec_type, p.currency) == o.key) pos = &p;
  if (!pos) {
    _positions.push_back({_accounts.empty() ? "" : _accounts.front(), o.symbol, 0, "0", "0", o.sec_type, o.exchange,
                          o.currency});
    pos = &_positions.back();
    if (auto c = _contracts.find(o.key); c != _contracts.end()) pos->con_id = c->second.con_id;
  }
  const long long before = std::llround(number(pos->position));
  const long long delta = o.action == "BUY" ? qty : -qty;
  const double avg_cost = number(pos->avg_cost);
  const double commission = std::max(1.0, 0.005 * static_cast<double>(qty));
  std::string realized = UNSET;
  if (before != 0 && (before > 0) != (delta > 0)) {
    const double closed = static_cast<double>(std::min(std::llabs(before), qty));
    realized = price_text((price - avg_cost) * closed * (before > 0 ? 1 : -1) - commission);
  } else {
    // As TWS does for a stock, the average cost carries the opening commission: the realized P&L
    // of the close is net of both commissions. (The fake's commission is a stock's; a currency
    // pair's average stays at its prices.)
    const double held = static_cast<double>(std::llabs(before));
    const double fee = o.sec_type == "STK" ? commission : 0.0;
    const double paid = price * static_cast<double>(qty) + (delta > 0 ? fee : -fee);
    pos->avg_cost = price_text((avg_cost * held + paid) / (held + static_cast<double>(qty)));
  }
  if (_position_lag > 0 && !_stale_positions.count(o.key)) _stale_positions[o.key] = {pos->position, _position_lag};
  pos->position = std::to_string(before + delta);

  FakeExecution e;
  e.symbol = o.symbol;
  e.con_id = pos->con_id;
  e.order_id = o.id;
  char id[40];
  std::snprintf(id, sizeof id, "0000f00d.%08lld.01.01", ++_exec_seq);
  e.exec_id = id;
  e.time = platform::utc_parts((_clock ? *_clock : platform::system_clock()).now()).format("%Y%m%d %H:%M:%S");
  e.side = o.action == "BUY" ? "BOT" : "SLD";
  e.shares = std::to_string(qty);
  e.price = price_text(price);
  e.commission = price_text(commission);
  e.realized_pnl = realized;
  _executions.push_back(e);
  const int v = _negotiated.load();
  out += execution_frame("-1", e, v) + commission_frame(e);
  if (!_stale_positions.count(o.key)) out += position_frame(*pos, pos->position);

  if (o.filled < o.quantity) {
    // A bracket's children share a reducing one-cancels-all group: a leg that fills in part takes
    // as many shares off its working sibling, so the two never cover more than is held.
    if (o.parent_id != 0)
      for (auto& [oid, x] : _orders)
        if (oid != o.id && x.parent_id == o.parent_id && !is_final(x.status)) {
          x.quantity = std::max(x.filled, x.quantity - qty);
          out += open_order_frame(x, v, false) + status_frame(x);
        }
    return out;
  }
  for (auto& [oid, x] : _orders) {
    if (oid == o.id || is_final(x.status)) continue;
    if (x.parent_id == o.id && x.status == "PreSubmitted") {  // a filled parent releases its children
      x.status = "Submitted";
      out += status_frame(x);
    } else if (o.parent_id != 0 && x.parent_id == o.parent_id) {  // one child filled: the other goes
      x.status = "Cancelled";
      out += status_frame(x);
    }
  }
  return out;
}

// Order ids are the account's: the next one is above every order any client placed.
long long FakeTws::next_valid_id() const {
  return _orders.empty() ? 1 : _orders.rbegin()->first + 1;
}

std::string FakeTws::cancel_order(long long id, int version) {
  auto it = _orders.find(id);
  // A client cancels only its own orders: another client's order is unknown to it.
  if (it == _orders.end() || it->second.client_id != _caller_client)
    return tws_error_frame(std::to_string(id), 10147,
                           "OrderId " + std::to_string(id) + " that needs to be cancelled is not found.", version);
  FakeOrder& o = it->second;
  std::string out;
  if (_fill_on_cancel.erase(id) && !is_final(o.status)) out = fill_locked(o, o.quantity - o.filled, default_fill_price(o));
  if (is_final(o.status))
    return out + tws_error_frame(std::to_string(id), 10148,
                                 "OrderId " + std::to_string(id) +
                                     " that needs to be cancelled cannot be cancelled, state: " + o.status + ".",
                                 version);
  o.status = "Cancelled";
  out += status_frame(o) + tws_error_frame(std::to_string(id), 202, "Order Canceled - reason:", version);
  for (auto& [cid, child] : _orders)  // a parent takes its children with it
    if (child.parent_id == id && !is_final(child.status)) {
      child.status = "Cancelled";
      out += status_frame(child);
    }
  return out;
}

// The transmitted order of a bracket releases it: the parent works and its children wait for
// its fill; a parent marketable now fills at once (at most its key's fill cap).
std::string FakeTws::release_bracket(long long parent_id) {
  std::string out;
  auto& parent = _orders.at(parent_id);
  if (parent.status == "Inactive" || parent.status == "Cancelled") {
    for (auto& [id, x] : _orders)
      if (x.parent_id == parent_id) {
        x.status = "Cancelled";
        out += status_frame(x);
      }
    return out;
  }
  for (auto& [id, x] : _orders) {
    if (id != parent_id && x.parent_id != parent_id) continue;
    x.status = id == parent_id ? "Submitted" : "PreSubmitted";
    out += status_frame(x);
  }
  if (auto price = marketable_price(parent)) {
    long long qty = parent.quantity;
    if (auto cap = _fill_caps.find(parent.key); cap != _fill_caps.end()) qty = std::min(qty, cap->second);
    out += fill_locked(parent, qty, *price);
  }
  return out;
}

// One openOrder as TWS lays it out for a plain order: the order's fields, then its order state
// (the margins of a what-if answer, or the unset value), then the later order fields.
std::string FakeTws::open_order_frame(const FakeOrder& o, int version, bool margins) const {
  std::vector<std::string> f = {"5", std::to_string(o.id), "0", o.symbol, o.sec_type, "", "0", "", "", o.exchange,
                                o.currency, o.symbol, o.symbol, o.action, std::to_string(o.quantity), o.order_type,
                                o.lmt_price, o.aux_price, o.tif, "", _accounts.empty() ? "" : _accounts.front(), "",
                                "0", "", std::to_string(o.client_id), std::to_string(9000 + o.id),
                                o.outside_rth == "1" ? "1" : "0", "0", "",
                                "",                  // hidden, discretionary amount, good after
                                "", "", "", ""};     // shares allocation, FA group, method, percentage
  if (version < 177) f.push_back("");                // FA profile
  for (const char* x : {"", "", "", "", "",          // model code, good till, rule 80A, % offset, settling firm
                        "0", "", "-1", "0",          // short sale slot, designated location, exempt, auction
                        "", "", "", "", "",          // starting price, stock ref price, delta, ranges
                        "", "0", "0", "0", "", "3",  // display size, block, sweep, AON, min qty, OCA type
                        "0", "0", ""})               // e-trade only, firm quote only, NBBO cap
    f.push_back(x);
  f.push_back(std::to_string(o.parent_id));
  for (const char* x : {"0", "", "0", "", "",  // trigger method, volatility, type, delta-neutral type, aux
                        "0", "", "", "",       // continuous update, ref price type, trail stop, trailing %
                        "", "",                // basis points, type
                        "", "0", "0", "0",     // combo description, legs, order legs, smart routing params
                        "", "", "",            // scale init, subs, price increment
                        "", "0", "", "IB",     // hedge type, opt out of SMART, clearing account, intent
                        "0", "0", "",          // not held, no delta-neutral contract, no algo
                        "0"})                  // solicited
    f.push_back(x);
  f.push_back(o.what_if ? "1" : "0");
  f.push_back(o.what_if ? "PreSubmitted" : o.status);
  if (margins) {
    for (const char* x : {"25000.0", "20000.0", "100000.0", "0.01", "0.01", "0.0", "25000.01", "20000.01",
                          "100000.0", "1.0", "1.0", "1.0", "USD", ""})
      f.push_back(x);
  } else {
    for (int i = 0; i < 12; ++i) f.push_back(UNSET);
    f.push_back("");
    f.push_back("");
  }
  for (const char* x : {"0", "0", "0",                   // randomize size, price; conditions
                        "", "", "", "", "", "", "", "0",  // adjusted order parts
                        "", "", "", "",                   // soft dollar tier, cash qty
                        "0", "0", "0", "0", "", "", "0",  // hedge auto price ... auto cancel parent
                        "", "", "", "", ""})              // peg best / peg mid offsets
    f.push_back(x);
  return tws_frame(f);
}

std::string FakeTws::open_orders_frames(std::optional<int> client_id) const {
  std::string out;
  for (const auto& [id, o] : _orders) {
    if (o.what_if || o.status.empty() || is_final(o.status)) continue;
    if (client_id && o.client_id != *client_id) continue;
    out += open_order_frame(o, _negotiated.load(), false);
  }
  return out;
}

bool FakeTws::handle_order(const FakeRequest& r, int version, std::string& out) {
  if (r.id == 4) {
    out = cancel_order(std::atoll(r.get("orderId").c_str()), version);
    return true;
  }
  if (r.fields.size() != place_order_fields(version)) {
    out = tws_error_frame(r.get("orderId"), 320,
                          "Error reading request: placeOrder has " + std::to_string(r.fields.size()) + " fields, " +
                              std::to_string(place_order_fields(version)) + " expected",
                          version);
    return true;
  }
  FakeOrder o;
  o.id = std::atoll(r.get("orderId").c_str());
  o.parent_id = std::atoll(r.get("parentId").c_str());
  o.symbol = r.get("symbol");
  o.sec_type = r.get("secType");
  o.exchange = r.get("exchange");
  o.currency = r.get("currency");
  o.key = fake_contract_key(o.symbol, o.sec_type, o.currency);
  o.action = r.get("action");
  o.order_type = r.get("orderType");
  o.lmt_price = r.get("lmtPrice");
  o.aux_price = r.get("auxPrice");
  o.tif = r.get("tif");
  o.outside_rth = r.get("outsideRth");
  if (version >= 177) {  // named from that version's layout
    o.short_sale_slot = r.get("shortSaleSlot");
    o.designated_location = r.get("designatedLocation");
  }
  o.quantity = std::atoll(r.get("totalQuantity").c_str());
  o.transmit = r.get("transmit") == "1";
  o.client_id = _caller_client;
  const size_t what_if_at = version < 177 ? 84 : 83;  // after the algo id
  o.what_if = r.fields.size() > what_if_at && r.fields[what_if_at] == "1";
  auto& stored = _orders[o.id] = o;
  if (o.what_if) {
    // Simulated only: TWS answers the margins or an error and keeps nothing.
    auto a = _what_if_answers.find(o.key);
    const int code = a == _what_if_answers.end() ? 0 : a->second.first;
    if (code == 0) out = open_order_frame(stored, version, true);
    else if (code > 0) out = tws_error_frame(std::to_string(o.id), code, a->second.second, version);
    return true;
  }
  if (o.parent_id == 0) {
    if (auto rej = _order_rejections.find(o.key); rej != _order_rejections.end()) {
      stored.status = _rejection_statuses[o.key];
      out = status_frame(stored);
      const std::string reason =
          tws_error_frame(std::to_string(o.id), rej->second.first, rej->second.second, version);
      switch (_reason_timings[o.key]) {
        case ReasonTiming::with_status: out += reason; break;
        case ReasonTiming::on_release: _held_reasons += reason; break;
        case ReasonTiming::never: break;
      }
      return true;
    }
  }
  if (o.parent_id == 0) {
    if (auto late = _late_rejections.find(o.key); late != _late_rejections.end())
      _pending_rejections.push_back({o.id, late->second, (_clock ? *_clock : platform::system_clock()).now()});
  }
  if (!o.transmit) return true;  // kept until a transmitted child releases it
  out = release_bracket(o.parent_id && _orders.count(o.parent_id) ? o.parent_id : o.id);
  return true;
}

}  // namespace zetrona::testing
