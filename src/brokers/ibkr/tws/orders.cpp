#include "brokers/ibkr/tws/orders.hpp"

#include "platform/numbers.hpp"
#include "platform/text.hpp"

#include <algorithm>

namespace zetrona::brokers::tws {

bool TrackedOrder::is_final() const {
  return what_if || status == "Filled" || status == "Cancelled" || status == "ApiCancelled" || status == "Inactive";
}

void OrderTracker::attach(Client& c) {
  {
    std::lock_guard g(_mu);
    _orders.clear();
    _foreign.clear();
    _next = 0;
  }
  _open_end.clear();
  _client = &c;
  c.on_order_message = [this](const Message& m) { on_message(m); };
}

long long OrderTracker::next_id(Client& c) {
  std::lock_guard g(_mu);
  _next = std::max(_next, c.next_order_id());
  return _next++;
}

bool OrderTracker::place(Client& c, long long id, const Contract& contract, const OrderSpec& spec) {
  {
    std::lock_guard g(_mu);
    TrackedOrder& o = _orders[id];
    o.id = id;
    o.client_id = c.client_id();
    o.contract = contract;
    o.action = spec.action;
    o.order_type = spec.order_type;
    o.quantity = static_cast<double>(spec.quantity);
    o.remaining = o.quantity;
    o.what_if = spec.what_if;
  }
  Params p;
  p.set("orderId", id);
  contract.put(p);
  p.set("action", spec.action)
      .set("totalQuantity", spec.quantity)
      .set("orderType", spec.order_type)
      .set("tif", spec.tif)
      .set("transmit", spec.transmit)
      .set("parentId", spec.parent_id)
      .set("outsideRth", spec.outside_rth)
      .set("whatIf", spec.what_if);
  if (spec.lmt_price) p.set("lmtPrice", *spec.lmt_price);
  if (spec.aux_price) p.set("auxPrice", *spec.aux_price);
  if (c.connection().send(Out::place_order, p)) return true;
  std::lock_guard g(_mu);
  _orders.erase(id);
  return false;
}

void OrderTracker::cancel(Client& c, long long id) {
  Params p;
  p.set("orderId", id);
  c.connection().send(Out::cancel_order, p);
}

void OrderTracker::refresh_open_orders(Client& c, std::function<void()> done) {
  _open_end.push_back(std::move(done));
  c.connection().send(Out::req_open_orders, Params());
}

void OrderTracker::refresh_all_open_orders(Client& c, std::function<void()> done) {
  {
    std::lock_guard g(_mu);
    _foreign.clear();  // the answer lists afresh what still works
  }
  _open_end.push_back(std::move(done));
  c.connection().send(Out::req_all_open_orders, Params());
}

std::vector<TrackedOrder> OrderTracker::foreign_open_orders() const {
  std::lock_guard g(_mu);
  std::vector<TrackedOrder> out;
  for (const auto& [key, o] : _foreign)
    if (!o.is_final()) out.push_back(o);
  return out;
}

std::optional<TrackedOrder> OrderTracker::get(long long id) const {
  std::lock_guard g(_mu);
  auto it = _orders.find(id);
  if (it == _orders.end()) return std::nullopt;
  return it->second;
}

std::vector<TrackedOrder> OrderTracker::open_orders() const {
  std::lock_guard g(_mu);
  std::vector<TrackedOrder> out;
  for (const auto& [id, o] : _orders)
    if (!o.is_final()) out.push_back(o);
  return out;
}

void OrderTracker::on_message(const Message& m) {
  const auto kind = static_cast<In>(m.id);
  if (kind == In::open_order_end) {
    auto waiters = std::move(_open_end);
    _open_end.clear();
    for (auto& w : waiters)
      if (w) w();
    return;
  }
  std::lock_guard g(_mu);
  if (kind == In::order_status) {
    auto it = _orders.find(m.i("orderId"));
    if (it == _orders.end()) {
      TrackedOrder o;
      o.id = m.i("orderId");
      it = _orders.emplace(o.id, o).first;
    }
    TrackedOrder& o = it->second;
    o.status = m.s("status");
    o.filled = m.d("filled").value_or(o.filled);
    o.remaining = m.d("remaining").value_or(o.remaining);
    if (auto avg = m.d("avgFillPrice"); avg && *avg > 0) o.avg_fill_price = avg;
    o.log.push_back({o.status, "", 0});
  } else if (kind == In::open_order) {
    const int owner = m.i32("clientId");
    if (_client && owner != _client->client_id()) {
      TrackedOrder& f = _foreign[{owner, m.i("orderId")}];
      f.id = m.i("orderId");
      f.client_id = owner;
      f.contract.symbol = m.s("symbol");
      f.contract.secType = m.s("secType");
      f.contract.currency = m.s("currency");
      f.action = m.s("action");
      f.order_type = m.s("orderType");
      f.quantity = m.d("totalQuantity").value_or(0.0);
      f.status = m.s("stateStatus");
      return;
    }
    TrackedOrder& o = _orders[m.i("orderId")];
    o.id = m.i("orderId");
    o.client_id = owner;
    o.contract.conId = m.i("conId");
    o.contract.symbol = m.s("symbol");
    o.contract.secType = m.s("secType");
    o.contract.exchange = m.s("exchange");
    o.contract.currency = m.s("currency");
    o.contract.localSymbol = m.s("localSymbol");
    o.action = m.s("action");
    o.order_type = m.s("orderType");
    o.quantity = m.d("totalQuantity").value_or(o.quantity);
    if (m.has("whatIf")) o.what_if = m.i("whatIf") != 0;
    if (o.what_if) {
      o.what_if_answered = true;
      o.init_margin_before = m.d("initMarginBefore");
      o.init_margin_change = m.d("initMarginChange");
      o.init_margin_after = m.d("initMarginAfter");
      o.warning_text = platform::make_valid_utf8(m.s("warningText"));
    }
  } else if (kind == In::error) {
    auto it = _orders.find(m.i("id"));
    if (it == _orders.end()) return;
    it->second.log.push_back(
        {it->second.status, platform::make_valid_utf8(m.s("message")), m.i32("code")});
    // TWS confirms a cancellation with error 202.
    if (m.i("code") == 202 && !it->second.is_final()) it->second.status = "Cancelled";
  }
}

}  // namespace zetrona::brokers::tws
