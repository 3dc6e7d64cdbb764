/*
 * Runs one session with TWS: it connects, turns incoming messages into stored accounts, positions,
 * fills, account values and tickers, and hands replies to whoever asked. A connection attempt
 * advances as messages arrive: socket, order id and accounts first, then one batch of initial
 * requests, then their end markers. Each message updates the stored data before a handler
 * registered for its request id runs. Stored data is guarded by `_mu` and getters return copies.
 * The attempt, the routes and the waiter lists are used without that lock, so code touching them
 * must not run on two threads at once.
 */
#include "brokers/ibkr/tws/client.hpp"

#include "brokers/ibkr/tws/ticks.hpp"
#include "platform/numbers.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"

#include <cmath>
#include <sstream>

namespace zetrona::brokers::tws {

namespace {
// Errors that end a connection attempt (the others at connect are farm and status notices).
bool fatal_at_connect(int code) { return code == 326 || code == 502 || code == 503 || code == 100; }

// Blank pieces are dropped, so "A, B," gives "A" and "B".
std::vector<std::string> split_accounts(const std::string& list) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : list) {
    if (c == ',') {
      auto t = platform::trim(cur);
      if (!t.empty()) out.push_back(t);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // The last name has no comma after it and is added here.
  auto t = platform::trim(cur);
  if (!t.empty()) out.push_back(t);
  return out;
}

// Shared by position, execution and contract detail messages. A missing strike becomes 0.0, so the
// two cannot be told apart afterwards.
Contract contract_of(const Message& m) {
  Contract c;
  c.conId = m.i("conId");
  c.symbol = m.s("symbol");
  c.secType = m.s("secType");
  c.lastTradeDateOrContractMonth = m.s("lastTradeDateOrContractMonth");
  c.strike = m.d("strike").value_or(0.0);
  c.right = m.s("right");
  c.multiplier = m.s("multiplier");
  c.exchange = m.s("exchange");
  c.primaryExchange = m.s("primaryExchange");
  c.currency = m.s("currency");
  c.localSymbol = m.s("localSymbol");
  c.tradingClass = m.s("tradingClass");
  return c;
}
}  // namespace

// Progress of one connection attempt. `on_message` sets the flags and `check_attempt` reads them;
// `_attempt` points here only while the outcome is open.
struct Client::Attempt {
  std::function<void(ConnectOutcome)> done;
  // The first three must all be true before the initial requests go out; `initial_sent` keeps that
  // batch from being sent twice.
  bool socket_ready = false, have_id = false, have_accounts = false, initial_sent = false;
  // Each initial request has its own end marker, and success needs all four.
  bool positions_end = false, orders_end = false, executions_end = false, account_end = false;
  // Tells the end of the attempt's own execution request from the end of a later one.
  int exec_req_id = 0;
  std::vector<std::string> accounts;
};

Client::Client(platform::Clock& clock, Options options)
    : _clock(clock), _options(options), _conn(options.connection) {}

// The loop thread ends before any member it touches is destroyed.
Client::~Client() {
  // Lowered first, so the session already reads as down while the connection shuts.
  _session_up.store(false);
  _conn.shutdown();
}

void Client::start() { _conn.start_loop(); }

void Client::stop() {
  _session_up.store(false);
  _conn.stop_loop();
}

void Client::connect_attempt(const std::string& host, int port, int client_id,
                             std::function<void(ConnectOutcome)> done) {
  _client_id.store(client_id);
  auto a = std::make_shared<Attempt>();
  a->done = std::move(done);
  _attempt = a;
  // Handlers left from the previous session are dropped without being called; their request ids
  // mean nothing on the new connection.
  _routes.clear();
  {
    // `_fill_index` holds places in `_fills`, so the two must be cleared together. Recent errors
    // are kept across connections.
    std::lock_guard g(_mu);
    _accounts.clear();
    _positions.clear();
    _fills.clear();
    _fill_index.clear();
    _account_values.clear();
    _tickers.clear();
  }
  Connection::Callbacks cbs;
  cbs.on_message = [this](const Message& m) { on_message(m); };
  cbs.on_unreadable = [this](const Message& m) { on_unreadable(m); };
  cbs.on_closed = [this](const std::string& why) {
    _session_up.store(false);
    // If the connection closes during an attempt, the attempt fails with that reason before the
    // general `on_closed` listener hears of it.
    if (_attempt) finish_attempt(false, why);
    if (on_closed) on_closed(why);
  };
  _conn.open(host, port, client_id, std::move(cbs), [this, a](const std::string& err) {
    // A late result for an attempt that has finished or been replaced is ignored.
    if (_attempt != a) return;
    if (!err.empty()) {
      finish_attempt(false, err);
      return;
    }
    a->socket_ready = true;
    check_attempt();
  });
  // The attempt's own deadline, on the loop; the caller also waits on its own clock.
  const auto limit = _options.attempt_timeout;
  // The timer holds only a weak reference, so it does not keep a finished attempt alive. The
  // comparison below stops an old timer from failing a newer attempt.
  std::weak_ptr<Attempt> weak = a;
  _conn.post_after(limit, [this, weak, limit] {
    auto at = weak.lock();
    if (!at || _attempt != at) return;
    finish_attempt(false, "timeout : TWS n'a pas terminé la connexion en " +
                              std::to_string(limit.count() / 1000) + " s");
  });
}

// Called after each step, because socket, order id and accounts are separate events and whichever
// comes last must trigger the requests. It does nothing until all three are there.
void Client::check_attempt() {
  auto a = _attempt;
  if (!a || !a->socket_ready) return;
  if (!a->have_id || !a->have_accounts) return;
  if (!a->initial_sent) {
    a->initial_sent = true;
    _conn.send(Out::req_positions, Params());
    _conn.send(Out::req_open_orders, Params());
    // The id is stored before the request is sent, so the end marker can be matched when it
    // arrives.
    a->exec_req_id = next_request_id();
    Params ex;
    ex.set("reqId", a->exec_req_id).set("clientId", 0);
    _conn.send(Out::req_executions, ex);
    // Only the first account is subscribed for updates.
    if (!a->accounts.empty()) {
      Params up;
      up.set("subscribe", true).set("acctCode", a->accounts.front());
      _conn.send(Out::req_account_updates, up);
    } else {
      // Nothing was requested, so no end marker will come; without this the attempt would wait
      // until its deadline.
      a->account_end = true;
    }
    return;
  }
  if (a->positions_end && a->orders_end && a->executions_end && a->account_end) finish_attempt(true, "");
}

void Client::finish_attempt(bool ok, const std::string& error) {
  auto a = _attempt;
  if (!a) return;
  // Cleared before anything is called, so a close callback or `done` that leads back here finds no
  // attempt and returns. This way `done` runs at most once; the local pointer keeps the data alive
  // meanwhile.
  _attempt.reset();
  ConnectOutcome out;
  out.ok = ok;
  out.error = error;
  out.accounts = a->accounts;
  if (ok) {
    // Set before `done` runs, so the callback already sees the session as up.
    _session_up.store(true);
  } else {
    _session_up.store(false);
    _conn.close(error);
  }
  if (a->done) a->done(std::move(out));
}

void Client::disconnect_now() {
  _session_up.store(false);
  // Pending request handlers and time waiters are discarded without being called, so their callers
  // get no answer after a disconnect.
  _routes.clear();
  _current_time_waiters.clear();
  _conn.close("déconnexion demandée");
}

// Registering an id again replaces its handler.
void Client::route(int req_id, std::function<void(const Message&)> handler) { _routes[req_id] = std::move(handler); }
void Client::unroute(int req_id) { _routes.erase(req_id); }

void Client::on_message(const Message& m) {
  const auto id = static_cast<In>(m.id);
  // Cases that `return` are finished; those that `break` go on to the request handler lookup after
  // the switch. A new case must choose accordingly.
  switch (id) {
    case In::next_valid_id: {
      {
        // The inner block releases `_mu` before `check_attempt`, which may run the caller's
        // callback; a getter called from there would otherwise lock the same mutex twice. The id
        // is stored outside an attempt too, since `req_ids` is answered by this message.
        std::lock_guard g(_mu);
        _next_order_id = m.i("orderId");
      }
      if (_attempt) {
        _attempt->have_id = true;
        check_attempt();
      }
      return;
    }
    case In::managed_accounts: {
      auto accts = split_accounts(std::string(m.s("accountsList")));
      {
        std::lock_guard g(_mu);
        _accounts = accts;
      }
      if (_attempt) {
        _attempt->accounts = accts;
        _attempt->have_accounts = true;
        check_attempt();
      }
      return;
    }
    case In::error: {
      ApiError e{m.i32("id"), m.i32("code"),
                 platform::make_valid_utf8(m.s("message")), std::string(m.s("advancedOrderRejectJson"))};
      {
        std::lock_guard g(_mu);
        _errors.push_back(e);
        // Keeps the list bounded: the 201st error drops the oldest 100 and leaves 101.
        if (_errors.size() > 200) _errors.erase(_errors.begin(), _errors.begin() + 100);
      }
      if (e.code == 10167) {
        _granted_type.store(3);
        if (e.id > 0) {
          std::lock_guard g(_mu);
          auto it = _tickers.find(e.id);
          // Filled in only while the ticker's type is still 0, so a type already reported for it
          // is not overwritten.
          if (it != _tickers.end() && it->second.marketDataType == 0) it->second.marketDataType = 3;
        }
        if (on_market_data_type) on_market_data_type(e.id, 3);
      }
      // Only errors with id -1, tied to no request, can end the attempt. They become its failure
      // text and are not passed to `on_error`.
      if (_attempt && e.id == -1 && fatal_at_connect(e.code)) {
        finish_attempt(false, "Erreur TWS " + std::to_string(e.code) + " : " + e.message);
        return;
      }
      if (on_error) on_error(e);
      // An id above 0 may belong to an order or to a request, so the message is offered to both
      // the order listener and the routes.
      if (e.id > 0 && on_order_message) on_order_message(m);
      if (e.id > 0) {
        auto it = _routes.find(e.id);
        if (it != _routes.end()) {
          auto h = it->second;  // the handler may unroute itself
          h(m);
        }
      }
      return;
    }
    case In::position: {
      Position p{std::string(m.s("account")), contract_of(m), m.d("position"), m.d("avgCost")};
      // The negated test also catches NaN. An out-of-range amount becomes unknown, not zero, so
      // the position is not mistaken for flat.
      if (p.position && !(std::fabs(*p.position) <= kMaxPositionAmount)) p.position.reset();
      keep_position(std::move(p), m.s("position"));
      return;
    }
    case In::execution_data: {
      Fill f;
      f.contract = contract_of(m);
      f.orderId = m.i("orderId");
      f.execId = m.s("execId");
      f.time = m.s("time");
      f.acctNumber = m.s("acctNumber");
      f.exchange = m.s("execExchange");
      f.side = m.s("side");
      f.shares = m.d("shares").value_or(0.0);
      f.price = m.d("price").value_or(0.0);
      f.cumQty = m.d("cumQty").value_or(0.0);
      f.avgPrice = m.d("avgPrice").value_or(0.0);
      std::lock_guard g(_mu);
      auto it = _fill_index.find(f.execId);
      if (it == _fill_index.end()) {
        // The size before the push is the place the new fill will take.
        _fill_index[f.execId] = _fills.size();
        _fills.push_back(std::move(f));
      } else {  // sent again (a later request): the report already read stays
        Fill& old = _fills[it->second];
        f.has_report = old.has_report;
        f.commission = old.commission;
        f.realizedPNL = old.realizedPNL;
        old = std::move(f);
      }
      break;
    }
    case In::commission_report: {
      std::lock_guard g(_mu);
      const std::string exec(m.s("execId"));
      auto it = _fill_index.find(exec);
      if (it == _fill_index.end()) {  // a report before its execution: keep it for the execution
        Fill f;
        // This placeholder has no side, and `fills()` leaves it out until the execution arrives.
        // The execution then replaces it and keeps the commission stored here.
        f.execId = exec;
        _fill_index[exec] = _fills.size();
        _fills.push_back(std::move(f));
        it = _fill_index.find(exec);
      }
      Fill& f = _fills[it->second];
      f.has_report = true;
      f.commission = m.d("commission");
      f.realizedPNL = m.d("realizedPNL");
      return;
    }
    case In::current_time:
      if (!_current_time_waiters.empty()) {
        // Moved out and erased before the call, so the waiter may ask for the time again from
        // inside its callback.
        auto w = std::move(_current_time_waiters.front());
        _current_time_waiters.erase(_current_time_waiters.begin());
        if (w) w(m.i("time"));
      }
      return;
    case In::position_end: {
      if (_attempt) {
        _attempt->positions_end = true;
        check_attempt();
      }
      // The fresh map replaces the old one as a whole, so positions absent from the new listing
      // disappear.
      if (_positions_refreshing) {
        {
          std::lock_guard g(_mu);
          _positions.swap(_fresh_positions);
          _fresh_positions.clear();
        }
        // Flag and list are reset before the waiters run, so one of them can start another
        // refresh.
        _positions_refreshing = false;
        auto waiters = std::move(_position_waiters);
        _position_waiters.clear();
        for (auto& w : waiters)
          if (w) w();
      }
      return;
    }
    case In::order_status:
    case In::open_order:
      if (on_order_message) on_order_message(m);
      return;
    case In::open_order_end:
      // The order listener hears the end marker before the attempt is checked, so it has the
      // complete open order list when the connection is reported.
      if (on_order_message) on_order_message(m);
      if (_attempt) {
        _attempt->orders_end = true;
        check_attempt();
      }
      return;
    case In::account_download_end:
      if (_attempt) {
        _attempt->account_end = true;
        check_attempt();
      }
      return;
    case In::execution_data_end:
      // Another request's end marker does not match and goes on to its own handler.
      if (_attempt && m.i("reqId") == _attempt->exec_req_id) {
        _attempt->executions_end = true;
        check_attempt();
        return;
      }
      break;
    case In::account_value: {
      AccountValue v{std::string(m.s("key")), std::string(m.s("value")), std::string(m.s("currency")),
                     std::string(m.s("accountName"))};
      std::lock_guard g(_mu);
      // One entry per account, key and currency; a later update replaces the earlier value.
      _account_values[{v.account, v.key, v.currency}] = v;
      return;
    }
    case In::market_data_type: {
      const int req = m.i32("reqId");
      const int type = m.i32("marketDataType");
      // Holds the type reported last for any request, while each ticker keeps its own.
      _granted_type.store(type);
      {
        std::lock_guard g(_mu);
        auto it = _tickers.find(req);
        if (it != _tickers.end()) it->second.marketDataType = type;
      }
      if (on_market_data_type) on_market_data_type(req, type);
      break;
    }
    case In::tick_price:
    case In::tick_size:
    case In::tick_generic:
    case In::tick_string:
      // The ticker is updated first, so the update handler called after the switch reads the new
      // value.
      on_tick(m);
      break;
    case In::tick_snapshot_end: {
      // The guard ends with this block, before the handler below, which may take the same lock.
      std::lock_guard g(_mu);
      auto it = _tickers.find(m.i32("reqId"));
      if (it != _tickers.end()) it->second.snapshotEnd = true;
      break;
    }
    default:
      break;
  }
  if (m.has("reqId")) {
    auto it = _routes.find(m.i32("reqId"));
    if (it != _routes.end()) {
      // A copy, because the handler may erase its own route while it is running.
      auto h = it->second;
      h(m);
    }
  }
}

void Client::on_tick(const Message& m) {
  const int req = m.i32("reqId");
  // Mapped before any comparison, so the branches below need to test only the mapped types.
  const int type = tick::live_equivalent(m.i32("tickType"));
  std::lock_guard g(_mu);
  auto it = _tickers.find(req);
  if (it == _tickers.end()) return;  // cancelled or never asked: dropped
  Ticker& t = it->second;
  const auto id = static_cast<In>(m.id);
  // An absent value is stored as absent: it clears the previous price rather than leaving an old
  // quote looking current.
  auto set_price = [&](std::optional<double> v) {
    switch (type) {
      case tick::BID: t.bid = v; break;
      case tick::ASK: t.ask = v; break;
      case tick::LAST: t.last = v; break;
      case tick::HIGH: t.high = v; break;
      case tick::LOW: t.low = v; break;
      case tick::CLOSE: t.close = v; break;
      case tick::OPEN: t.open = v; break;
      default: break;
    }
  };
  auto set_size = [&](std::optional<double> v) {
    switch (type) {
      case tick::BID_SIZE: t.bidSize = v; break;
      case tick::ASK_SIZE: t.askSize = v; break;
      case tick::LAST_SIZE: t.lastSize = v; break;
      case tick::VOLUME: t.volume = v; break;
      case tick::SHORTABLE_SHARES: t.shortableShares = v; break;
      default: break;
    }
  };
  if (id == In::tick_price) {
    auto p = m.d("price");
    // -1 is TWS's "no value" for a price.
    if (p && *p == -1.0) p.reset();
    set_price(p);
  } else if (id == In::tick_size) {
    set_size(m.d("size"));
  } else if (id == In::tick_generic) {
    if (type == tick::SHORTABLE)
      t.shortable = m.d("value");
    else if (type == tick::SHORTABLE_SHARES)
      t.shortableShares = m.d("value");
  } else if (id == In::tick_string) {
    const std::string v(m.s("value"));
    if (type == tick::RT_VOLUME || type == tick::RT_TRD_VOLUME) {
      // price;size;time in ms;total volume;vwap;single trade
      std::vector<std::string> parts;
      std::stringstream ss(v);
      std::string part;
      while (std::getline(ss, part, ';')) parts.push_back(part);
      // The third part is in milliseconds: 1500000 is stored as 1500 seconds. Shorter strings and
      // times that are not above zero leave the last trade time unchanged.
      if (parts.size() >= 3)
        if (auto ms = platform::parse_number(parts[2]); ms && *ms > 0) t.lastTradeTime = *ms / 1000.0;
    } else if (type == tick::LAST_TIMESTAMP) {
      // Already in seconds, unlike the field above, so it is not divided.
      if (auto s = platform::parse_number(v)) t.lastTradeTime = *s;
    } else if (type == tick::SHORTABLE_SHARES) {
      t.shortableShares = platform::parse_number(v);
    }
  }
  // Moves on with each tick for a known ticker, even one whose type sets no field.
  t.updateTime = _clock.epoch();
}

int Client::req_contract_details(const Contract& c,
                                 std::function<void(std::vector<ContractDetails>, std::optional<ApiError>)> done) {
  const int req = next_request_id();
  // Each matching contract comes in its own message, so the list is shared between handler calls
  // until the end marker.
  auto acc = std::make_shared<std::vector<ContractDetails>>();
  // Registered before the request is sent, so a quick reply finds its handler. `done` is called
  // without a test and must not be empty.
  route(req, [this, req, acc, done](const Message& m) {
    const auto id = static_cast<In>(m.id);
    if (id == In::contract_data) {
      ContractDetails d;
      d.contract = contract_of(m);
      d.marketName = m.s("marketName");
      d.longName = platform::make_valid_utf8(m.s("longName"));
      d.industry = m.s("industry");
      d.category = m.s("category");
      d.stockType = m.s("stockType");
      d.validExchanges = m.s("validExchanges");
      d.orderTypes = m.s("orderTypes");
      d.timeZoneId = m.s("timeZoneId");
      d.tradingHours = m.s("tradingHours");
      d.liquidHours = m.s("liquidHours");
      d.minTick = m.d("minTick");
      acc->push_back(std::move(d));
    } else if (id == In::contract_data_end) {
      // Erasing the route from inside its own handler works because `on_message` runs a copy.
      unroute(req);
      done(std::move(*acc), std::nullopt);
    } else if (id == In::error) {
      unroute(req);
      done({}, ApiError{req, m.i32("code"), platform::make_valid_utf8(m.s("message")), ""});
    }
  });
  Params p;
  p.set("reqId", req);
  c.put(p);
  p.set("includeExpired", false);
  // When sending is refused no reply will come, so the failure is reported here. `done` then runs
  // before this function returns, when the caller does not have the request id yet.
  if (!_conn.send(Out::req_contract_details, p)) {
    unroute(req);
    done({}, ApiError{req, 0, "requête refusée : champ invalide", ""});
  }
  return req;
}

int Client::req_mkt_data(const Contract& c, const std::string& generic_ticks, bool snapshot,
                         std::function<void(const Ticker&)> on_update) {
  const int req = next_request_id();
  {
    std::lock_guard g(_mu);
    Ticker t;
    t.contract = c;
    // The ticker must exist before the request goes out, because `on_tick` drops ticks with an
    // unknown id.
    _tickers[req] = t;
  }
  if (on_update) {
    route(req, [this, req, on_update](const Message& m) {
      // An error is not a price update; it reaches the client through `on_error`.
      if (static_cast<In>(m.id) == In::error) return;
      std::optional<Ticker> t;
      {
        // The ticker is copied under the lock and the callback runs outside it, so it may call
        // `ticker()` itself.
        std::lock_guard g(_mu);
        auto it = _tickers.find(req);
        if (it != _tickers.end()) t = it->second;
      }
      if (t) on_update(*t);
    });
  }
  Params p;
  p.set("reqId", req);
  c.put(p);
  p.set("deltaNeutral", false)
      .set("genericTickList", generic_ticks)
      .set("snapshot", snapshot)
      .set("regulatorySnapshot", false)
      .set("mktDataOptions", "");
  _conn.send(Out::req_mkt_data, p);
  return req;
}

void Client::cancel_mkt_data(int req_id) {
  unroute(req_id);
  bool had = false;
  {
    std::lock_guard g(_mu);
    // Erasing tells whether the ticker was still open, so cancelling twice sends one request.
    // Ticks still on their way are then dropped.
    had = _tickers.erase(req_id) > 0;
  }
  if (had) {
    Params p;
    p.set("reqId", req_id);
    _conn.send(Out::cancel_mkt_data, p);
  }
}

int Client::req_account_summary(const std::string& tags,
                                std::function<void(std::vector<AccountValue>, std::optional<ApiError>)> done) {
  const int req = next_request_id();
  auto acc = std::make_shared<std::vector<AccountValue>>();
  route(req, [this, req, acc, done](const Message& m) {
    const auto id = static_cast<In>(m.id);
    if (id == In::account_summary) {
      acc->push_back({std::string(m.s("tag")), std::string(m.s("value")), std::string(m.s("currency")),
                      std::string(m.s("account"))});
    } else if (id == In::account_summary_end || id == In::error) {
      // An account summary is a subscription that continues after its first end marker, so it is
      // cancelled explicitly once answered. After an error, `done` still gets the rows collected
      // so far.
      unroute(req);
      Params c;
      c.set("reqId", req);
      _conn.send(Out::cancel_account_summary, c);
      if (id == In::error)
        done(std::move(*acc),
             ApiError{req, m.i32("code"), platform::make_valid_utf8(m.s("message")), ""});
      else
        done(std::move(*acc), std::nullopt);
    }
  });
  Params p;
  p.set("reqId", req).set("groupName", "All").set("tags", tags);
  _conn.send(Out::req_account_summary, p);
  return req;
}

void Client::req_market_data_type(int type) {
  Params p;
  p.set("marketDataType", type);
  _conn.send(Out::req_market_data_type, p);
}

// An empty callback is queued too: it uses up its own reply and keeps later waiters matched with
// theirs.
void Client::req_current_time(std::function<void(long long)> done) {
  // The reply carries no request id: replies answer the waiters in order.
  _current_time_waiters.push_back(std::move(done));
  _conn.send(Out::req_current_time, Params());
}

// The answer arrives as a next-valid-id message and is then read through `next_order_id()`.
void Client::req_ids() {
  Params p;
  p.set("numIds", 1);
  _conn.send(Out::req_ids, p);
}

std::vector<std::string> Client::managed_accounts() const {
  std::lock_guard g(_mu);
  return _accounts;
}
long long Client::next_order_id() const {
  std::lock_guard g(_mu);
  return _next_order_id;
}
void Client::keep_position(Position p, std::string_view amount_text) {
  if (!p.position)
    platform::print_line("⚠️ TWS : quantité de position illisible pour " + platform::make_valid_utf8(p.contract.symbol) +
                         " (« " + platform::make_valid_utf8(amount_text.substr(0, 24)) + " ») → position inconnue");
  std::lock_guard g(_mu);
  // Keyed by account and contract, so the same contract held in two accounts makes two entries.
  _positions[{p.account, p.contract.conId}] = p;
  // During a refresh the row goes into both maps: readers see it at once, and the swap at the end
  // does not lose it.
  if (_positions_refreshing) _fresh_positions[{p.account, p.contract.conId}] = p;
}

void Client::on_unreadable(const Message& m) {
  // A position whose fields do not read still says that its ticker is held, in an amount that
  // cannot be known: it stays in the positions as unreadable, so no reading takes it for flat.
  if (static_cast<In>(m.id) != In::position) return;
  Position p{std::string(m.s("account")), contract_of(m), std::nullopt, std::nullopt};
  // Read before the field that failed, or else taken from their place in the frame.
  if (p.account.empty() && m.fields.size() > 1) p.account = m.fields[1];
  // Field places are used only when the named field is empty and the frame is long enough to
  // contain them.
  if (p.contract.symbol.empty() && m.fields.size() > 3) p.contract.symbol = m.fields[3];
  if (p.contract.secType.empty() && m.fields.size() > 4) p.contract.secType = m.fields[4];
  if (p.contract.currency.empty() && m.fields.size() > 10) p.contract.currency = m.fields[10];
  keep_position(std::move(p), m.fields.size() > 13 ? std::string_view(m.fields[13]) : std::string_view());
}

void Client::refresh_positions(std::function<void()> done) {
  _position_waiters.push_back(std::move(done));
  if (_positions_refreshing) return;  // the request under way answers every waiter
  {
    std::lock_guard g(_mu);
    // Removes rows left by a refresh that did not finish, which would otherwise come back at the
    // next swap.
    _fresh_positions.clear();
  }
  // Raised before sending, so each position received from here on is collected in the fresh map.
  _positions_refreshing = true;
  _conn.send(Out::req_positions, Params());
}

void Client::req_executions(std::function<void()> done) {
  const int req = next_request_id();
  // Executions are stored by `on_message`; this handler only waits for the end. An error also
  // calls `done`, with nothing to tell the two apart, so callers read `fills()` afterwards.
  route(req, [this, req, done = std::move(done)](const Message& m) {
    if (static_cast<In>(m.id) != In::execution_data_end && static_cast<In>(m.id) != In::error) return;
    unroute(req);
    if (done) done();
  });
  Params p;
  p.set("reqId", req).set("clientId", 0).set("acctCode", "").set("time", "").set("symbol", "").set("secType", "")
      .set("exchange", "").set("side", "");
  _conn.send(Out::req_executions, p);
}

std::vector<Fill> Client::fills() const {
  std::lock_guard g(_mu);
  std::vector<Fill> out;
  // Commission reports still waiting for their execution have no side and are skipped.
  for (const auto& f : _fills)
    if (!f.side.empty()) out.push_back(f);
  return out;
}

std::vector<Position> Client::positions() const {
  std::lock_guard g(_mu);
  std::vector<Position> out;
  for (const auto& [k, p] : _positions) out.push_back(p);
  return out;
}
std::vector<AccountValue> Client::account_values() const {
  std::lock_guard g(_mu);
  std::vector<AccountValue> out;
  for (const auto& [k, v] : _account_values) out.push_back(v);
  return out;
}
std::optional<Ticker> Client::ticker(int req_id) const {
  std::lock_guard g(_mu);
  auto it = _tickers.find(req_id);
  // Nullopt once the request has been cancelled or a new connection attempt has cleared the
  // tickers.
  if (it == _tickers.end()) return std::nullopt;
  return it->second;
}
std::vector<ApiError> Client::recent_errors() const {
  std::lock_guard g(_mu);
  return _errors;
}

}  // namespace zetrona::brokers::tws
