#include "brokers/ibkr/tws/market_requests.hpp"

#include "platform/numbers.hpp"
#include "platform/text.hpp"

#include <charconv>
#include <limits>
#include <memory>

namespace zetrona::brokers::tws {

namespace {

std::optional<double> number_of(const std::string& t) {
  if (t.empty()) return std::nullopt;
  auto v = platform::parse_number(t);
  if (!v || *v >= 1.7e308 || *v <= -1.7e308) return std::nullopt;
  return v;
}

// A whole number sent as integer text (a count, a rank, a contract id); nullopt when it is no
// integer text or lies outside [lo, hi]: never a truncated double nor a wrapped value.
std::optional<long long> whole_of(const std::string& t, long long lo, long long hi) {
  const char* b = t.data();
  const char* e = b + t.size();
  if (b != e && *b == '+') ++b;
  long long v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  if (b == e || ec != std::errc() || p != e || v < lo || v > hi) return std::nullopt;
  return v;
}

ApiError error_of(const Message& m, int req) {
  return ApiError{req, m.i32("code"), platform::make_valid_utf8(m.s("message")), ""};
}

}  // namespace

bool is_warning_code(int code) { return (code >= 2100 && code < 2200) || code == 10167 || code == 10197; }

namespace {
// An error message for request `req`: a warning is passed over, any other error ends the request
// with an empty answer. Answers whether `m` was an error.
template <class Done>
bool handled_error(Client& c, int req, const Message& m, const Done& done) {
  if (static_cast<In>(m.id) != In::error) return false;
  if (is_warning_code(m.i32("code"))) return true;
  c.unroute(req);
  done({}, error_of(m, req));
  return true;
}
}  // namespace

int req_historical_data(Client& c, const Contract& contract, const HistoryQuery& q,
                        std::function<void(std::vector<HistoricalBar>, std::optional<ApiError>)> done) {
  const int req = c.next_request_id();
  c.route(req, [&c, req, done](const Message& m) {
    if (handled_error(c, req, m, done)) return;
    const auto id = static_cast<In>(m.id);
    if (id != In::historical_data) return;
    c.unroute(req);
    std::vector<std::string> f = m.list("bars");
    std::vector<HistoricalBar> bars;
    bars.reserve(f.size() / 8);
    for (size_t i = 0; i + 8 <= f.size(); i += 8) {
      HistoricalBar b;
      b.date = f[i];
      b.open = number_of(f[i + 1]);
      b.high = number_of(f[i + 2]);
      b.low = number_of(f[i + 3]);
      b.close = number_of(f[i + 4]);
      b.volume = number_of(f[i + 5]);
      b.wap = number_of(f[i + 6]);
      b.bar_count = whole_of(f[i + 7], 0, std::numeric_limits<long long>::max());
      bars.push_back(std::move(b));
    }
    done(std::move(bars), std::nullopt);
  });
  Params p;
  p.set("reqId", req);
  contract.put(p);
  p.set("includeExpired", false)
      .set("endDateTime", q.end_date_time)
      .set("barSizeSetting", q.bar_size)
      .set("durationStr", q.duration)
      .set("useRTH", q.use_rth)
      .set("whatToShow", q.what_to_show)
      .set("formatDate", q.format_date)
      .set("keepUpToDate", false)
      .set("chartOptions", "");
  c.connection().send(Out::req_historical_data, p);
  return req;
}

void cancel_historical_data(Client& c, int req_id) {
  c.unroute(req_id);
  Params p;
  p.set("reqId", req_id);
  c.connection().send(Out::cancel_historical_data, p);
}

bool req_tick_by_tick_data(Client& c, int req_id, const Contract& contract, const std::string& tick_type,
                           int number_of_ticks, bool ignore_size) {
  Params p;
  p.set("reqId", req_id);
  contract.put(p);
  p.set("tickType", tick_type).set("numberOfTicks", number_of_ticks).set("ignoreSize", ignore_size);
  return c.connection().send(Out::req_tick_by_tick_data, p);
}

void cancel_tick_by_tick_data(Client& c, int req_id) {
  Params p;
  p.set("reqId", req_id);
  c.connection().send(Out::cancel_tick_by_tick_data, p);
}

bool req_mkt_depth(Client& c, int req_id, const Contract& contract, int rows, bool smart_depth) {
  Params p;
  p.set("reqId", req_id);
  contract.put(p);
  p.set("numRows", rows).set("isSmartDepth", smart_depth).set("mktDepthOptions", "");
  return c.connection().send(Out::req_mkt_depth, p);
}

void cancel_mkt_depth(Client& c, int req_id, bool smart_depth) {
  Params p;
  p.set("reqId", req_id).set("isSmartDepth", smart_depth);
  c.connection().send(Out::cancel_mkt_depth, p);
}

int req_scanner_snapshot(Client& c, const ScanQuery& q,
                         std::function<void(std::vector<ScanRow>, std::optional<ApiError>)> done) {
  const int req = c.next_request_id();
  c.route(req, [&c, req, done](const Message& m) {
    if (handled_error(c, req, m, done)) return;
    const auto id = static_cast<In>(m.id);
    if (id != In::scanner_data) return;
    cancel_scanner_subscription(c, req);
    std::vector<std::string> f = m.list("rows");
    std::vector<ScanRow> rows;
    for (size_t i = 0; i + 16 <= f.size(); i += 16) {
      // A row whose rank or contract id is unreadable is no row.
      const auto rank = whole_of(f[i], 0, std::numeric_limits<int>::max());
      const auto con_id = whole_of(f[i + 1], 0, std::numeric_limits<long long>::max());
      if (!rank || !con_id) continue;
      ScanRow r;
      r.rank = static_cast<int>(*rank);
      r.contract.conId = *con_id;
      r.contract.symbol = platform::make_valid_utf8(f[i + 2]);
      r.contract.secType = f[i + 3];
      r.contract.lastTradeDateOrContractMonth = f[i + 4];
      r.contract.strike = number_of(f[i + 5]).value_or(0);
      r.contract.right = f[i + 6];
      r.contract.exchange = f[i + 7];
      r.contract.currency = f[i + 8];
      r.contract.localSymbol = f[i + 9];
      r.market_name = f[i + 10];
      r.contract.tradingClass = f[i + 11];
      rows.push_back(std::move(r));
    }
    done(std::move(rows), std::nullopt);
  });
  Params p;
  p.set("reqId", req)
      .set("numberOfRows", q.rows)
      .set("instrument", q.instrument)
      .set("locationCode", q.location)
      .set("scanCode", q.scan_code)
      .set("excludeConvertible", false)
      .set("averageOptionVolumeAbove", "")
      .set("scannerSettingPairs", "")
      .set("stockTypeFilter", "ALL");
  if (q.above_price) p.set("abovePrice", *q.above_price);
  if (q.below_price) p.set("belowPrice", *q.below_price);
  c.connection().send(Out::req_scanner_subscription, p);
  return req;
}

void cancel_scanner_subscription(Client& c, int req_id) {
  c.unroute(req_id);
  Params p;
  p.set("reqId", req_id);
  c.connection().send(Out::cancel_scanner_subscription, p);
}

void qualify_contracts(Client& c, const std::vector<Contract>& contracts, std::chrono::milliseconds limit,
                       std::function<void(std::vector<std::optional<ContractDetails>>)> done) {
  struct Batch {
    std::vector<std::optional<ContractDetails>> found;
    std::vector<int> req_ids;
    size_t pending = 0;
    bool finished = false;
    std::function<void(std::vector<std::optional<ContractDetails>>)> done;
  };
  auto b = std::make_shared<Batch>();
  b->found.resize(contracts.size());
  b->pending = contracts.size();
  b->done = std::move(done);
  auto finish = [&c, b] {
    if (b->finished) return;
    b->finished = true;
    for (int id : b->req_ids) c.unroute(id);
    b->done(std::move(b->found));
  };
  if (contracts.empty()) {
    finish();
    return;
  }
  for (size_t i = 0; i < contracts.size(); ++i) {
    const int req = c.req_contract_details(
        contracts[i], [b, i, finish](std::vector<ContractDetails> d, std::optional<ApiError>) {
          if (b->finished) return;
          if (!d.empty()) b->found[i] = std::move(d.front());
          if (--b->pending == 0) finish();
        });
    b->req_ids.push_back(req);
  }
  c.connection().post_after(limit, finish);
}

}  // namespace zetrona::brokers::tws
