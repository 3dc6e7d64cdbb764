// The fake TWS's historical-data and market-scanner replies, with TWS's pacing of identical
// historical requests.
#include "fakes/fake_tws.hpp"

#include <thread>

namespace zetrona::testing {

namespace {

std::string num_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

std::string error_frame(const std::string& id, int code, const std::string& text, int version) {
  std::vector<std::string> f = {"4", "2", id, std::to_string(code), text};
  if (version >= 166) f.push_back("");
  return tws_frame(f);
}

}  // namespace

std::string fake_contract_key(const std::string& symbol, const std::string& sec_type, const std::string& currency) {
  if (sec_type == "CASH") return symbol + "." + currency;
  return symbol;
}

void FakeTws::set_bars(const std::string& key, const std::string& bar_size, std::vector<FakeBar> bars) {
  std::lock_guard g(_mu);
  _bars[key + "|" + bar_size] = std::move(bars);
}
void FakeTws::set_pacing_clock(platform::Clock* clock) {
  std::lock_guard g(_mu);
  _pacing_clock = clock;
}
void FakeTws::set_scan(const std::string& scan_code, std::vector<FakeScanRow> rows) {
  std::lock_guard g(_mu);
  _scans[scan_code] = std::move(rows);
}
void FakeTws::set_market_data_error(const std::string& key, int code) {
  std::lock_guard g(_mu);
  _md_errors[key] = code;
}
void FakeTws::set_reply_delay(std::chrono::milliseconds delay) {
  std::lock_guard g(_mu);
  _reply_delay = delay;
}

bool FakeTws::handle_market(const FakeRequest& r, int version, std::string& out) {
  if (r.id == 3 || r.id == 4) return handle_order(r, version, out);
  if (r.id != 20 && r.id != 22) return false;
  if (_reply_delay.count() > 0) std::this_thread::sleep_for(_reply_delay);
  const std::string req = r.get("reqId");
  if (r.id == 22) {
    std::vector<std::string> f = {"20", "3", req};
    auto it = _scans.find(r.get("scanCode"));
    const auto rows = it == _scans.end() ? std::vector<FakeScanRow>{} : it->second;
    f.push_back(std::to_string(rows.size()));
    int rank = 0;
    for (const auto& row : rows) {
      long long con_id = 0;
      if (auto c = _contracts.find(row.symbol); c != _contracts.end()) con_id = c->second.con_id;
      std::vector<std::string> one = {std::to_string(rank++), std::to_string(con_id), row.symbol, "STK", "", "0",
                                      "", row.exchange, "USD", row.symbol, "NMS", row.symbol, "", "", "", ""};
      f.insert(f.end(), one.begin(), one.end());
    }
    out = tws_frame(f);
    return true;
  }
  // Historical bars.
  const std::string key = fake_contract_key(r.get("symbol"), r.get("secType"), r.get("currency"));
  if (!_contracts.count(key)) {
    out = error_frame(req, 200, "No security definition has been found for the request", version);
    return true;
  }
  const std::string signature = key + "|" + r.get("endDateTime") + "|" + r.get("durationStr") + "|" +
                                r.get("barSizeSetting") + "|" + r.get("whatToShow") + "|" + r.get("useRTH");
  const double now = _pacing_clock ? _pacing_clock->steady_seconds()
                                   : std::chrono::duration<double>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count();
  if (auto seen = _history_seen.find(signature); seen != _history_seen.end() && now - seen->second < 15.0) {
    out = error_frame(req, 162,
                      "Historical Market Data Service error message:Pacing violation: identical request within 15 s",
                      version);
    return true;
  }
  _history_seen[signature] = now;
  auto it = _bars.find(key + "|" + r.get("barSizeSetting"));
  if (it == _bars.end() || it->second.empty()) {
    out = error_frame(req, 162, "Historical Market Data Service error message:HMDS query returned no data", version);
    return true;
  }
  const bool midpoint = r.get("whatToShow") == "MIDPOINT";
  std::vector<std::string> f = {"17", req, it->second.front().date, it->second.back().date,
                                std::to_string(it->second.size())};
  for (const auto& b : it->second) {
    std::vector<std::string> one = {b.date,
                                    num_text(b.open),
                                    num_text(b.high),
                                    num_text(b.low),
                                    num_text(b.close),
                                    midpoint ? "-1" : std::to_string(b.volume),
                                    midpoint ? "-1" : num_text(b.close),
                                    midpoint ? "-1" : "10"};
    f.insert(f.end(), one.begin(), one.end());
  }
  out = tws_frame(f);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Orders

void FakeTws::set_order_rejection(const std::string& key, int code, const std::string& text,
                                  std::chrono::milliseconds reason_after) {
  std::lock_guard g(_mu);
  _order_rejections[key] = {code, text};
  _reason_delays[key] = reason_after;
}
void FakeTws::set_what_if_answer(const std::string& key, int code, const std::string& text) {
  std::lock_guard g(_mu);
  _what_if_answers[key] = {code, text};
}
void FakeTws::set_fill_cap(const std::string& key, long long qty) {
  std::lock_guard g(_mu);
  _fill_caps[key] = qty;
}
std::vector<FakeTws::FakeOrder> FakeTws::orders() const {
  std::lock_guard g(_mu);
  std::vector<FakeOrder> out;
  for (const auto& [id, o] : _orders) out.push_back(o);
  return out;
}

namespace {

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

std::string status_frame(const FakeTws::FakeOrder& o, long long filled) {
  return tws_frame({"3", std::to_string(o.id), o.status, std::to_string(filled),
                    std::to_string(o.quantity - filled), filled ? "1.0" : "0", std::to_string(9000 + o.id),
                    std::to_string(o.parent_id), filled ? "1.0" : "0", "1", "", "0"});
}

}  // namespace

// One openOrder as TWS lays it out for a plain order: the order's fields, then its order state
// (the margins of a what-if answer, or the unset value), then the later order fields.
std::string FakeTws::open_order_frame(const FakeOrder& o, int version, bool margins) const {
  const std::string unset = "1.7976931348623157E308";
  std::vector<std::string> f = {"5", std::to_string(o.id), "0", o.symbol, o.sec_type, "", "0", "", "", o.exchange,
                                o.currency, o.symbol, o.symbol, o.action, std::to_string(o.quantity), o.order_type,
                                o.lmt_price, o.aux_price, o.tif, "", _accounts.empty() ? "" : _accounts.front(), "",
                                "0", "", "1", std::to_string(9000 + o.id), o.outside_rth == "1" ? "1" : "0", "0", "",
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
    for (int i = 0; i < 12; ++i) f.push_back(unset);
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

std::string FakeTws::open_orders_frames() const {
  std::string out;
  for (const auto& [id, o] : _orders) {
    if (o.what_if || o.status.empty() || o.status == "Filled" || o.status == "Cancelled" || o.status == "Inactive")
      continue;
    out += open_order_frame(o, _negotiated.load(), false);
  }
  return out;
}

bool FakeTws::handle_order(const FakeRequest& r, int version, std::string& out) {
  if (r.id == 4) {
    auto it = _orders.find(std::atoll(r.get("orderId").c_str()));
    if (it == _orders.end()) {
      out = error_frame(r.get("orderId"), 10147, "OrderId that needs to be cancelled is not found.", version);
      return true;
    }
    it->second.status = "Cancelled";
    out = status_frame(it->second, 0) + error_frame(r.get("orderId"), 202, "Order Canceled - reason:", version);
    return true;
  }
  if (r.fields.size() != place_order_fields(version)) {
    out = error_frame(r.get("orderId"), 320,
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
  o.quantity = std::atoll(r.get("totalQuantity").c_str());
  o.transmit = r.get("transmit") == "1";
  const size_t what_if_at = version < 177 ? 84 : 83;  // after the algo id
  o.what_if = r.fields.size() > what_if_at && r.fields[what_if_at] == "1";
  auto& stored = _orders[o.id] = o;
  if (o.what_if) {
    // Simulated only: TWS answers the margins or an error and keeps nothing.
    auto a = _what_if_answers.find(o.key);
    const int code = a == _what_if_answers.end() ? 0 : a->second.first;
    if (code == 0) out = open_order_frame(stored, version, true);
    else if (code > 0) out = error_frame(std::to_string(o.id), code, a->second.second, version);
    return true;
  }
  if (o.parent_id == 0) {
    if (auto rej = _order_rejections.find(o.key); rej != _order_rejections.end()) {
      stored.status = "Inactive";
      out = status_frame(stored, 0);
      const std::string reason = error_frame(std::to_string(o.id), rej->second.first, rej->second.second, version);
      if (auto d = _reason_delays.find(o.key); d != _reason_delays.end() && d->second.count() > 0) {
        _later = reason;
        _later_after = d->second;
      } else {
        out += reason;
      }
      return true;
    }
  }
  if (!o.transmit) return true;  // kept until a transmitted child releases it
  if (o.order_type == "MKT" && o.parent_id == 0) {
    long long filled = o.quantity;
    if (auto cap = _fill_caps.find(o.key); cap != _fill_caps.end()) filled = std::min(filled, cap->second);
    stored.status = filled == o.quantity ? "Filled" : "Submitted";
    out = status_frame(stored, filled);
    const long long delta = o.action == "BUY" ? filled : -filled;
    FakePosition* pos = nullptr;
    for (auto& p : _positions)
      if (fake_contract_key(p.symbol, p.sec_type, p.currency) == o.key) pos = &p;
    if (!pos) {
      _positions.push_back({_accounts.empty() ? "" : _accounts.front(), o.symbol, 0, "0", "1.0", o.sec_type,
                            o.exchange, o.currency});
      pos = &_positions.back();
    }
    pos->position = std::to_string(std::atoll(pos->position.c_str()) + delta);
    out += tws_frame({"61", "3", pos->account, std::to_string(pos->con_id), pos->symbol, pos->sec_type, "", "0.0", "",
                      "", pos->exchange, pos->currency, pos->symbol, pos->symbol, pos->position, pos->avg_cost});
    return true;
  }
  // A transmitted order releases its bracket: the parent works, its children wait for its fill.
  const long long parent = o.parent_id ? o.parent_id : o.id;
  const bool parent_rejected = _orders.count(parent) && _orders[parent].status == "Inactive";
  for (auto& [id, x] : _orders) {
    if (id != parent && x.parent_id != parent) continue;
    if (id == parent && parent_rejected) continue;
    x.status = parent_rejected ? "Cancelled" : id == parent ? "Submitted" : "PreSubmitted";
    out += status_frame(x, 0);
  }
  return true;
}

}  // namespace zetrona::testing
