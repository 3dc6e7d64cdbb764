// The fake TWS's historical-data and market-scanner replies, with TWS's pacing of identical
// historical requests.
#include "fakes/fake_tws.hpp"

#include <thread>

namespace zetrona::testing {

namespace {

// Keeps ten significant digits and drops trailing zeros, so 101.50 is sent as "101.5".
std::string num_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

}  // namespace

// Scripted data and requests meet only through this key. A currency pair needs both sides, EUR in
// USD giving "EUR.USD"; other types use the symbol alone, so one symbol in two currencies shares
// an entry.
std::string fake_contract_key(const std::string& symbol, const std::string& sec_type, const std::string& currency) {
  if (sec_type == "CASH") return symbol + "." + currency;
  return symbol;
}

// Replaces earlier bars for the pair. The bar size must match the request's barSizeSetting text
// exactly, or the lookup finds nothing.
void FakeTws::set_bars(const std::string& key, const std::string& bar_size, std::vector<FakeBar> bars) {
  std::lock_guard g(_mu);
  _bars[key + "|" + bar_size] = std::move(bars);
}
void FakeTws::set_clock(platform::Clock* clock) {
  std::lock_guard g(_mu);
  _clock = clock;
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

// False means the request is not handled here and out is untouched. True means it was handled,
// though out can stay empty, as for an untransmitted order.
bool FakeTws::handle_market(const FakeRequest& r, int version, std::string& out) {
  if (r.id == 3 || r.id == 4) return handle_order(r, version, out);
  if (r.id != 20 && r.id != 22) return false;
  // Orders have already returned above, so the delay slows only scanner and historical replies.
  if (_reply_delay.count() > 0) std::this_thread::sleep_for(_reply_delay);
  const std::string req = r.get("reqId");
  if (r.id == 22) {
    std::vector<std::string> f = {"20", "3", req};
    auto it = _scans.find(r.get("scanCode"));
    // An unscripted scan code gets a valid reply with zero rows, not an error.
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
    out = tws_error_frame(req, 200, "No security definition has been found for the request", version);
    return true;
  }
  // The request id is left out, so a repeat under a new id still counts as identical.
  const std::string signature = key + "|" + r.get("endDateTime") + "|" + r.get("durationStr") + "|" +
                                r.get("barSizeSetting") + "|" + r.get("whatToShow") + "|" + r.get("useRTH");
  const double now = (_clock ? *_clock : platform::system_clock()).steady_seconds();
  // A refusal returns before the time is renewed, so the window runs from the last accepted
  // request: accepted at 0 s, refused at 10 s, accepted again at 15 s.
  if (auto seen = _history_seen.find(signature); seen != _history_seen.end() && now - seen->second < 15.0) {
    out = tws_error_frame(req, 162,
                      "Historical Market Data Service error message:Pacing violation: identical request within 15 s",
                      version);
    return true;
  }
  // Stored before the bars are looked up, so a "no data" answer also starts the window; an unknown
  // contract does not.
  _history_seen[signature] = now;
  auto it = _bars.find(key + "|" + r.get("barSizeSetting"));
  // The empty check also protects front() and back() below.
  if (it == _bars.end() || it->second.empty()) {
    out = tws_error_frame(req, 162, "Historical Market Data Service error message:HMDS query returned no data", version);
    return true;
  }
  // Midpoint bars have no trades behind them, so volume, average price and trade count are sent as
  // -1.
  const bool midpoint = r.get("whatToShow") == "MIDPOINT";
  // The first and last bars give the reply's date range, so bars must be scripted in time order.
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

}  // namespace zetrona::testing
