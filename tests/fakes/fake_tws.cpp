/*
 * Runs a scripted TWS server: one thread accepts connections, and each connection gets its own
 * thread, which does the handshake and then reads a frame, splits it into fields, builds the
 * answer from the script and writes it before reading the next. The script, the request record and
 * the session list are guarded by _mu, while a mutex per session keeps replies and injected bytes
 * from mixing on the wire. _mu is not recursive, so code running under it must not call a method
 * that takes it. Shutdown ends the threads first and closes their sockets afterwards.
 */
#include "fakes/fake_tws.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace zetrona::testing {

namespace {

// Delayed tick type the fake sends for a live one when it grants delayed data.
int delayed_type(int live) {
  switch (live) {
    case 1: return 66;   // bid
    case 2: return 67;   // ask
    case 4: return 68;   // last
    case 0: return 69;   // bid size
    case 3: return 70;   // ask size
    case 5: return 71;   // last size
    case 6: return 72;   // high
    case 7: return 73;   // low
    case 8: return 74;   // volume
    case 9: return 75;   // close
    case 14: return 76;  // open
    case 45: return 88;  // last timestamp
    // A type outside the table goes out unchanged even when delayed data is granted.
    default: return live;
  }
}

// One recv may return only part of what was asked, so this loops until n bytes are in. False means
// the peer closed, the socket failed or the session was shut down; bytes already read are lost, so
// the stream can't be resumed after it.
bool read_exact(int fd, char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool read_frame(int fd, std::string& payload) {
  unsigned char len[4];
  if (!read_exact(fd, reinterpret_cast<char*>(len), 4)) return false;
  // Big-endian length: bytes 0, 0, 1, 2 give 258. The casts come before the shifts so that a high
  // first byte isn't shifted into the sign bit of an int.
  const uint32_t n = (uint32_t(len[0]) << 24) | (uint32_t(len[1]) << 16) | (uint32_t(len[2]) << 8) | len[3];
  // Refuses payloads over 16777216 bytes before allocating for them. The caller ends the session,
  // since the start of the next frame is then unknown.
  if (n > (1u << 24)) return false;
  payload.assign(n, '\0');
  // An empty payload is a valid frame and needs no further read.
  return n == 0 || read_exact(fd, payload.data(), n);
}

// Field reader of the fake.
std::vector<std::string> fields_of(const std::string& payload) {
  // A field ends at its NUL, so "a", NUL, NUL gives "a" and an empty field, while a terminated
  // last field adds nothing after it.
  std::vector<std::string> out;
  std::string cur;
  for (char c : payload) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // Keeps a last field that came without its NUL.
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::string join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

}  // namespace

// The length counts the terminators but not its own four bytes: the fields "62" and "1" make a
// body of 5 bytes behind 0, 0, 0, 5.
std::string tws_frame(const std::vector<std::string>& fields) {
  std::string body;
  for (const auto& f : fields) {
    body.append(f);
    body.push_back('\0');
  }
  const uint32_t n = static_cast<uint32_t>(body.size());
  std::string out;
  out.push_back(char((n >> 24) & 0xff));
  out.push_back(char((n >> 16) & 0xff));
  out.push_back(char((n >> 8) & 0xff));
  out.push_back(char(n & 0xff));
  return out + body;
}

std::string tws_error_frame(const std::string& id, int code, const std::string& text, int version) {
  std::vector<std::string> f = {"4", "2", id, std::to_string(code), text};
  // From version 166 on the message has one more field, sent empty here.
  if (version >= 166) f.push_back("");
  return tws_frame(f);
}

// Finds a field's value by its name: the name's index in the layout of this message id is the
// index in fields, which starts after the id. With id 59 and fields "1", "3", marketDataType is at
// index 1 and gives "3". An unknown id, an unknown name and a request too short to hold the field
// all give an empty string, so callers can't tell these from a field sent empty.
std::string FakeRequest::get(const std::string& name) const {
  // Positions after the message id, per request, as the protocol lays them out.
  static const std::map<int, std::vector<std::string>> layouts = {
      {1, {"version", "reqId", "conId", "symbol", "secType", "lastTradeDateOrContractMonth", "strike", "right",
           "multiplier", "exchange", "primaryExchange", "currency", "localSymbol", "tradingClass", "deltaNeutral",
           "genericTickList", "snapshot", "regulatorySnapshot", "mktDataOptions"}},
      {9, {"version", "reqId", "conId", "symbol", "secType", "lastTradeDateOrContractMonth", "strike", "right",
           "multiplier", "exchange", "primaryExchange", "currency", "localSymbol", "tradingClass", "includeExpired",
           "secIdType", "secId", "issuerId"}},
      {2, {"version", "reqId"}},
      {6, {"version", "subscribe", "acctCode"}},
      {7, {"version", "reqId", "clientId", "acctCode", "time", "symbol", "secType", "exchange", "side"}},
      {59, {"version", "marketDataType"}},
      {62, {"version", "reqId", "groupName", "tags"}},
      {63, {"version", "reqId"}},
      {71, {"version", "clientId", "optionalCapabilities"}},
      {10, {"version", "reqId", "conId", "symbol", "secType", "lastTradeDateOrContractMonth", "strike", "right",
            "multiplier", "exchange", "primaryExchange", "currency", "localSymbol", "tradingClass", "numRows",
            "isSmartDepth", "mktDepthOptions"}},
      {11, {"version", "reqId", "isSmartDepth"}},
      {97, {"reqId", "conId", "symbol", "secType", "lastTradeDateOrContractMonth", "strike", "right", "multiplier",
            "exchange", "primaryExchange", "currency", "localSymbol", "tradingClass", "tickType", "numberOfTicks",
            "ignoreSize"}},
      {98, {"reqId"}},
      {20, {"reqId", "conId", "symbol", "secType", "lastTradeDateOrContractMonth", "strike", "right", "multiplier",
            "exchange", "primaryExchange", "currency", "localSymbol", "tradingClass", "includeExpired", "endDateTime",
            "barSizeSetting", "durationStr", "useRTH", "whatToShow", "formatDate", "keepUpToDate", "chartOptions"}},
      {22, {"reqId", "numberOfRows", "instrument", "locationCode", "scanCode", "abovePrice", "belowPrice",
            "aboveVolume", "marketCapAbove", "marketCapBelow", "moodyRatingAbove", "moodyRatingBelow",
            "spRatingAbove", "spRatingBelow", "maturityDateAbove", "maturityDateBelow", "couponRateAbove",
            "couponRateBelow", "excludeConvertible", "averageOptionVolumeAbove", "scannerSettingPairs",
            "stockTypeFilter", "scannerSubscriptionFilterOptions", "scannerSubscriptionOptions"}},
      {23, {"version", "reqId"}},
      {3, {"orderId", "conId", "symbol", "secType", "lastTradeDateOrContractMonth", "strike", "right", "multiplier",
           "exchange", "primaryExchange", "currency", "localSymbol", "tradingClass", "secIdType", "secId", "action",
           "totalQuantity", "orderType", "lmtPrice", "auxPrice", "tif", "ocaGroup", "account", "openClose", "origin",
           "orderRef", "transmit", "parentId", "blockOrder", "sweepToFill", "displaySize", "triggerMethod",
           "outsideRth", "hidden", "sharesAllocation", "discretionaryAmt", "goodAfterTime", "goodTillDate",
           "faGroup", "faMethod", "faPercentage", "modelCode", "shortSaleSlot", "designatedLocation",
           "exemptCode"}},  // the order's tail as servers from version 177 on read it
      {4, {"orderId", "manualOrderCancelTime", "extOperator", "manualOrderIndicator"}},
      {25, {"version", "reqId"}},
  };
  auto it = layouts.find(id);
  if (it == layouts.end()) return {};
  for (size_t i = 0; i < it->second.size(); ++i)
    if (it->second[i] == name) return i < fields.size() ? fields[i] : std::string();
  return {};
}

// One client connection, shared by its serving thread, the list of live sessions and whoever
// writes to it.
struct FakeTws::Session {
  int fd = -1;
  int client_id = 0;  // from its startApi
  // Held for a whole write, so that two threads can't interleave their bytes.
  std::mutex write_mu;
  std::atomic<bool> closed{false};
  int version = 0;
  // Only the first caller shuts the socket down, which wakes a thread blocked in recv. The
  // descriptor stays open until the destructor closes it, so its number can't be reused while
  // another thread still holds this session.
  void close() {
    if (!closed.exchange(true)) ::shutdown(fd, SHUT_RDWR);
  }
};

FakeTws::FakeTws() {
  _listen = ::socket(AF_INET, SOCK_STREAM, 0);
  if (_listen < 0) throw std::runtime_error("fake TWS: socket");
  int one = 1;
  ::setsockopt(_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free one; getsockname below reads back which.
  addr.sin_port = 0;
  if (::bind(_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(_listen, 16) != 0)
    throw std::runtime_error("fake TWS: bind/listen");
  socklen_t len = sizeof addr;
  ::getsockname(_listen, reinterpret_cast<sockaddr*>(&addr), &len);
  _port = ntohs(addr.sin_port);
  // Started last, once the listener and the port are set. A client may connect as soon as the
  // constructor returns, because the listen queue already holds connections.
  _accept = std::thread([this] { accept_loop(); });
}

// The order matters: the flag stops the loops, shutting the sessions down wakes blocked reads, and
// the listener is closed only after the accept thread has stopped using it.
FakeTws::~FakeTws() {
  _stop.store(true);
  if (_path_poller.joinable()) _path_poller.join();
  drop_sessions();
  if (_accept.joinable()) _accept.join();
  ::close(_listen);
  std::vector<std::thread> threads;
  {
    // The threads are moved out and joined without the lock, because a serving thread may need _mu
    // to finish its request; joining under it would deadlock.
    std::lock_guard g(_mu);
    threads.swap(_threads);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
  // No serving thread is left by now, so the descriptors can be closed.
  std::lock_guard g(_mu);
  for (auto& s : _live) ::close(s->fd);
}

// Binding to port 0 makes the system choose a free port. The socket never listens and is closed
// before the return, so the number is free again and not reserved for the caller.
int FakeTws::unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

void FakeTws::accept_loop() {
  while (!_stop.load()) {
    pollfd p{_listen, POLLIN, 0};
    // The 50 ms timeout bounds how long a stop request goes unnoticed when nobody connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept(_listen, nullptr, nullptr);
    if (fd < 0) continue;
    // Turns off Nagle's algorithm, so small sends aren't held back to be gathered, which the write
    // modes that split replies rely on.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto s = std::make_shared<Session>();
    s->fd = fd;
    // The session is listed and its thread stored under one lock, so a thread never serves a
    // session that drop_sessions can't find.
    std::lock_guard g(_mu);
    _live.push_back(s);
    _threads.emplace_back([this, s] { serve(s); });
  }
}

// Handshake first, then one request at a time until the client leaves, the session is dropped or
// the fake stops. The mode and the highest version are copied at the start, so changing them later
// leaves this handshake and its negotiated version alone.
void FakeTws::serve(std::shared_ptr<Session> s) {
  _sessions.fetch_add(1);
  Mode mode;
  int server_version;
  {
    std::lock_guard g(_mu);
    mode = _mode;
    server_version = _server_version;
  }
  char api[4];
  std::string payload;
  // The test for silent mode comes first, so in that mode the handshake bytes aren't even looked
  // at. A wrong prefix or a broken first frame ends the session without an answer.
  if (mode == Mode::silent || !read_exact(s->fd, api, 4) || std::memcmp(api, "API\0", 4) != 0 ||
      !read_frame(s->fd, payload)) {
    // Silent mode reads nothing and answers nothing until the session is dropped.
    while (mode == Mode::silent && !s->closed.load() && !_stop.load()) {
      pollfd p{s->fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char buf[256];
        // Bytes are drained and thrown away only to notice that the client has gone.
        if (::recv(s->fd, buf, sizeof buf, 0) <= 0) break;
      }
    }
    s->close();
    return;
  }
  {
    std::lock_guard g(_mu);
    // Holds the version text and any options, without the API prefix.
    _handshake = payload;
  }
  // "v<min>..<max>" with optional connect options after a space.
  int max_v = 0;
  {
    // Cuts off the options. "v100..187" gives 187, and a single version such as "v187" is read
    // from after the v. Text that isn't a number ends up as 0 instead of an exception leaving the
    // thread.
    std::string v = payload.substr(0, payload.find(' '));
    auto dots = v.find("..");
    try {
      max_v = std::stoi(dots == std::string::npos ? v.substr(1) : v.substr(dots + 2));
    } catch (...) {
      max_v = 0;
    }
  }
  // The lower of the two maxima: a client up to 187 against a server at 193 gets 187. It must be
  // stored before the first request, since replies are laid out by it.
  const int version = std::min(max_v, server_version);
  s->version = version;
  _negotiated.store(version);
  char when[64];
  std::time_t now = std::time(nullptr);
  std::strftime(when, sizeof when, "%Y%m%d %H:%M:%S UTC", std::gmtime(&now));
  // The handshake answer is the one frame without a message id: just the version and the time.
  write(s, tws_frame({std::to_string(version), when}));
  while (!s->closed.load() && !_stop.load()) {
    if (!read_frame(s->fd, payload)) break;
    auto msg = fields_of(payload);
    // A frame with an empty payload has no message id and is skipped.
    if (msg.empty()) continue;
    handle(s, msg);
  }
  s->close();
}

// Sends to one session from any thread. After a close it does nothing, so a late reply to a
// dropped client is simply discarded.
void FakeTws::write(const std::shared_ptr<Session>& s, const std::string& bytes) {
  const WriteMode wm = _write_mode.load();
  std::lock_guard g(s->write_mu);
  if (s->closed.load()) return;
  // send may take only part of the bytes, so the rest is offered again. MSG_NOSIGNAL turns a
  // vanished client into an error return instead of a SIGPIPE that would end the test process.
  auto send_all = [&](const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(s->fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return;
      p += w;
      n -= static_cast<size_t>(w);
    }
  };
  if (wm == WriteMode::byte_by_byte) {
    for (char c : bytes) send_all(&c, 1);
  } else {
    send_all(bytes.data(), bytes.size());
  }
}

// Lays out a contract message for the client's version. Fields are read by position, so the extra
// ones must appear exactly from their version on: the first value of rest is at index 5 up to
// version 181 and at index 6 from 182.
std::string FakeTws::contract_details(int req, const FakeContract& c, int v) const {
  std::vector<std::string> f = {"10", std::to_string(req), c.symbol, c.sec_type, ""};
  if (v >= 182) f.push_back("");
  std::vector<std::string> rest = {"0", "", c.exchange, c.currency, c.symbol, c.symbol, c.symbol,
                                   std::to_string(c.con_id), "0.01", "", "ACTIVETIM,LMT,MKT,STP",
                                   "SMART,NASDAQ,NYSE,ARCA", "1", "0", c.long_name, c.primary_exchange, "",
                                   "Technology", "Computers", "Software", "US/Eastern",
                                   "20261221:0400-20261221:2000", "20261221:0930-20261221:1600", "", "",
                                   "1", "ISIN", "US0000000001", "1", "", "", "26,26", "", "COMMON", "0.0001",
                                   "0.0001", "100"};
  f.insert(f.end(), rest.begin(), rest.end());
  if (v >= 186) f.push_back("0");
  return tws_frame(f);
}

// Records one request, applies its effects and answers it. Replaying the price path and sending
// late rejections come before _mu is taken, because take_late_rejections and send_raw lock it
// themselves. Most cases fill out and leave the switch for the common sending code at the end; a
// plain return means no reply.
void FakeTws::handle(const std::shared_ptr<Session>& s, const std::vector<std::string>& msg) {
  FakeRequest r;
  try {
    // A message whose id isn't a number is dropped without being recorded.
    r.id = std::stoi(msg[0]);
  } catch (...) {
    return;
  }
  // The id is left out, so index 0 is the first field after it, as the layouts in get expect.
  r.fields.assign(msg.begin() + 1, msg.end());
  r.at = std::chrono::steady_clock::now();
  advance_path();  // the market moved with the clock before this request arrived
  const int v = s->version;
  auto error = [v](const std::string& id, int code, const std::string& text) {
    return tws_error_frame(id, code, text, v);
  };
  // A late rejection that fell due meanwhile reaches the client before this request's answer.
  if (std::string late = take_late_rejections(false); !late.empty()) send_raw(late);
  std::string out;
  // A request is recorded with its effects: whoever waits for it sees the fake's state after it.
  struct Notify {
    std::condition_variable& cv;
    ~Notify() { cv.notify_all(); }
  } notify{_cv};
  // Declared after notify, so it is destroyed first: the mutex is already free when the waiters
  // are woken.
  std::lock_guard data_guard(_mu);  // snapshot of the script below is read under the lock
  _requests.push_back(r);
  const Mode mode = _mode;
  // Kept on the session, because later requests for open orders carry no client id.
  if (r.id == 71) s->client_id = std::atoi(r.get("clientId").c_str());
  // Done before the lookup of handlers, so a test's own handler for this id doesn't keep the
  // subscription open.
  if (r.id == 2) cancel_market_data_sub(s.get(), r.get("reqId"));
  _caller_client = s->client_id;
  // A test's handler takes precedence over the built-in script and over refusals. It runs with _mu
  // held, so it must not call methods of the fake that lock it.
  if (auto h = _handlers.find(r.id); h != _handlers.end()) {
    for (const auto& f : h->second(r, v)) out += tws_frame(f);
  } else switch (r.id) {
    case 71:  // startApi
      if (mode == Mode::client_id_in_use) {
        // Written at once instead of through out, since a write after the close would be
        // discarded.
        write(s, error("-1", 326, "Unable to connect as the client id is already in use. Retry with a unique client id."));
        s->close();
        return;
      }
      out = tws_frame({"15", "1", join(_accounts, ",")}) + tws_frame({"9", "1", std::to_string(next_valid_id())}) +
            error("-1", 2104, "Market data farm connection is OK:usfarm");
      break;
    case 8:
      out = tws_frame({"9", "1", std::to_string(next_valid_id())});
      break;
    case 17:
      out = tws_frame({"15", "1", join(_accounts, ",")});
      break;
    case 49:
      out = tws_frame({"49", "1", std::to_string(std::time(nullptr))});
      break;
    case 59:
      // Shared by all sessions. It decides below whether granting delayed data is announced with
      // error 10167, which needs an earlier request for type 1.
      _asked_type = std::atoi(r.get("marketDataType").c_str());
      return;
    case 61:
      out = positions_frames() + tws_frame({"62", "1"});
      break;
    case 5:  // this client's open orders
      out = open_orders_frames(s->client_id) + tws_frame({"53", "1"});
      break;
    case 16:  // every client's
      out = open_orders_frames(std::nullopt) + tws_frame({"53", "1"});
      break;
    case 6: {
      const std::string acct = r.get("acctCode");
      // Only a subscription is answered; ending one gets no reply.
      if (r.get("subscribe") != "1") return;
      for (const auto& a : _account_values)
        if (a.account == acct) out += tws_frame({"6", "2", a.key, a.value, a.currency, a.account});
      out += tws_frame({"8", "1", "09:30"});
      out += tws_frame({"54", "1", acct});
      break;
    }
    case 7: {
      // Reports flagged late follow execDetailsEnd, newest first: they are joined to their
      // execution by its id, never by their place in the stream.
      const std::string req = r.get("reqId");
      // For executions A (late), B and C (late) the stream is A, B, B's report, C, the end marker,
      // C's report, A's report.
      std::vector<std::string> late;
      for (const auto& e : _executions) {
        out += execution_frame(req, e, v);
        if (e.commission.empty()) continue;
        if (e.late_report)
          late.push_back(commission_frame(e));
        else
          out += commission_frame(e);
      }
      out += tws_frame({"55", "1", req});
      for (auto it = late.rbegin(); it != late.rend(); ++it) out += *it;
      break;
    }
    case 62: {
      const std::string req = r.get("reqId");
      // Commas around both the list and the key make only whole tags match: the key "CashValue"
      // isn't found in "TotalCashValue,BuyingPower".
      const std::string tags = "," + r.get("tags") + ",";
      for (const auto& a : _account_summary)
        if (tags.find("," + a.key + ",") != std::string::npos)
          out += tws_frame({"63", "1", req, a.account, a.key, a.value, a.currency});
      out += tws_frame({"64", "1", req});
      break;
    }
    case 9: {
      const std::string req = r.get("reqId");
      auto it = _contracts.find(fake_contract_key(r.get("symbol"), r.get("secType"), r.get("currency")));
      // The key of anything but a currency pair is the bare symbol, so an option request could
      // find the stock of that name. The type is therefore compared as well, unless the request
      // left it empty.
      if (it == _contracts.end() || (r.get("secType") != "" && r.get("secType") != it->second.sec_type)) {
        out = error(req, 200, "No security definition has been found for the request");
      } else {
        out = contract_details(std::stoi(req), it->second, v) + tws_frame({"52", "1", req});
      }
      break;
    }
    case 1: {
      const std::string req = r.get("reqId");
      std::string symbol = fake_contract_key(r.get("symbol"), r.get("secType"), r.get("currency"));
      // A request may name its contract by id alone. The lookup yields the map key, which the
      // ticks and subscriptions below are stored under.
      if (symbol.empty()) {
        for (const auto& [sym, c] : _contracts)
          if (std::to_string(c.con_id) == r.get("conId")) symbol = sym;
      }
      if (!_contracts.count(symbol)) {
        out = error(req, 200, "No security definition has been found for the request");
        break;
      }
      // The code is scripted but the text is fixed. An unknown contract has already been answered
      // with error 200.
      if (auto md = _md_errors.find(symbol); md != _md_errors.end()) {
        out = error(req, md->second, "Requested market data is not subscribed.");
        break;
      }
      const int granted = _granted;
      out = tws_frame({"81", req, "0.01", "9c0001", "3"});
      // The granted type is announced before the ticks, so the client knows whether they are live
      // or delayed when they arrive.
      out += tws_frame({"58", "1", req, std::to_string(granted)});
      if (granted >= 3 && _asked_type == 1)
        out += error(req, 10167, "Requested market data is not subscribed. Displaying delayed market data.");
      auto ticks = _ticks.find(symbol);
      if (ticks != _ticks.end()) {
        for (const auto& t : ticks->second) {
          // With delayed data a bid scripted as type 1 goes out as 66; with live data it stays 1.
          const std::string type = std::to_string(granted >= 3 ? delayed_type(t.type) : t.type);
          switch (t.kind) {
            case FakeTick::price: out += tws_frame({"1", "3", req, type, t.value, "0", "0"}); break;
            case FakeTick::size: out += tws_frame({"2", "6", req, type, t.value}); break;
            case FakeTick::string: out += tws_frame({"46", "6", req, type, t.value}); break;
            case FakeTick::generic: out += tws_frame({"45", "6", req, type, t.value}); break;
          }
        }
      }
      // A snapshot ends with its own marker and leaves nothing open. Otherwise the request is
      // registered, so that it can receive later price changes.
      if (r.get("snapshot") == "1")
        out += tws_frame({"57", "1", req});
      else
        add_market_data_sub(s, req, symbol, granted);
      break;
    }
    default: {
      // Refused requests answer an error to their request id; historical, scanner and order
      // requests have their own replies; cancels and the rest are recorded only.
      auto refusal = _refusals.find(r.id);
      // Reached only for ids without a handler or a case of their own, so a refusal doesn't
      // override those.
      if (refusal != _refusals.end()) {
        out = error(r.get("reqId"), refusal->second.first, refusal->second.second);
        break;
      }
      // The stream requests are tried first, then the historical, scanner and order ones. A
      // request that neither claims gets no reply.
      if (handle_stream(s, r, v, out)) break;
      if (!handle_market(r, v, out)) return;
      break;
    }
  }
  // Requests that were handled without producing frames end here.
  if (out.empty()) return;
  const bool held = _held_ids.count(r.id) > 0;
  const WriteMode wm = _write_mode.load();
  // The reply is already built, so it shows the state at the time of the request, not at its
  // release. The request still counts as handled for wait_for.
  if (held) {
    _held.emplace_back(s, std::move(out));
    return;
  }
  // Write outside the script lock: the test thread may be reading the record meanwhile.
  _mu.unlock();
  // The reply to startApi has three frames: this mode makes three sends of it, the merged mode
  // one.
  if (wm == WriteMode::per_message) {
    // One send per frame.
    size_t pos = 0;
    while (pos + 4 <= out.size()) {
      // Read as unsigned, because a length byte of 128 or more would become negative as a signed
      // char and spoil the sum.
      const auto* p = reinterpret_cast<const unsigned char*>(out.data() + pos);
      const uint32_t n = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
      // Four length bytes plus the payload make one whole frame, which also gives the start of the
      // next.
      write(s, out.substr(pos, 4 + n));
      pos += 4 + n;
    }
  } else {
    write(s, out);
  }
  // The guard unlocks when it goes out of scope, so the mutex must be held again by then.
  _mu.lock();
}

// Silence is decided when a session starts, the client id conflict when its startApi arrives, so
// the mode must be set before that point.
void FakeTws::set_mode(Mode m) {
  std::lock_guard g(_mu);
  _mode = m;
}
// Atomic, because write reads it without holding _mu.
void FakeTws::set_write_mode(WriteMode m) { _write_mode.store(m); }
// Applies to later connections; a running session keeps the version it negotiated.
void FakeTws::set_server_version(int v) {
  std::lock_guard g(_mu);
  _server_version = v;
}
void FakeTws::set_accounts(std::vector<std::string> accounts) {
  std::lock_guard g(_mu);
  _accounts = std::move(accounts);
}
void FakeTws::add_contract(FakeContract c) {
  std::lock_guard g(_mu);
  if (c.long_name.empty()) c.long_name = c.symbol + " INC";
  // The key is computed before the assignment moves the strings out of c. Adding the same key
  // again replaces the contract.
  _contracts[fake_contract_key(c.symbol, c.sec_type, c.currency)] = std::move(c);
}
void FakeTws::set_ticks(const std::string& symbol, std::vector<FakeTick> ticks) {
  std::lock_guard g(_mu);
  // The name here is the contract key, so a currency pair is scripted as "EUR.USD".
  _ticks[symbol] = std::move(ticks);
}
void FakeTws::set_granted_market_data_type(int type) {
  std::lock_guard g(_mu);
  _granted = type;
}
void FakeTws::set_account_values(std::vector<FakeAccountValue> values) {
  std::lock_guard g(_mu);
  _account_values = std::move(values);
}
void FakeTws::set_account_summary(std::vector<FakeAccountValue> values) {
  std::lock_guard g(_mu);
  _account_summary = std::move(values);
}
void FakeTws::set_positions(std::vector<FakePosition> positions) {
  std::lock_guard g(_mu);
  _positions = std::move(positions);
  // Quantities still shown late from earlier fills would otherwise hide the newly scripted
  // positions.
  _stale_positions.clear();
}
void FakeTws::on(int request_id, Handler handler) {
  std::lock_guard g(_mu);
  _handlers[request_id] = std::move(handler);
}
void FakeTws::set_executions(std::vector<FakeExecution> executions) {
  std::lock_guard g(_mu);
  _executions = std::move(executions);
}

void FakeTws::refuse(int request_id, int code, std::string text) {
  std::lock_guard g(_mu);
  if (code == 0)
    _refusals.erase(request_id);
  else
    _refusals[request_id] = {code, std::move(text)};
}

void FakeTws::hold(int request_id) {
  std::lock_guard g(_mu);
  _held_ids.insert(request_id);
}
// Lifts every hold and sends what was kept, in the order it was held. The list is taken out under
// the lock but written without it, so a slow client can't block the rest of the fake.
void FakeTws::release_held() {
  std::vector<std::pair<std::weak_ptr<Session>, std::string>> held;
  {
    std::lock_guard g(_mu);
    held.swap(_held);
    _held_ids.clear();
  }
  for (auto& [w, bytes] : held)
    if (auto s = w.lock()) write(s, bytes);
}
// Works on a copy of the session list so that no send happens under _mu. The caller must not hold
// _mu itself.
void FakeTws::send_raw(const std::string& bytes) {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard g(_mu);
    live = _live;
  }
  for (auto& s : live)
    if (!s->closed.load()) write(s, bytes);
}
// Only shuts the sockets down: each serving thread sees its read fail and ends, while the sessions
// stay listed until the destructor closes their descriptors.
void FakeTws::drop_sessions() {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard g(_mu);
    live = _live;
  }
  for (auto& s : live) s->close();
}

std::vector<FakeRequest> FakeTws::requests() const {
  std::lock_guard g(_mu);
  return _requests;
}
std::vector<FakeRequest> FakeTws::requests_of(int id) const {
  std::lock_guard g(_mu);
  std::vector<FakeRequest> out;
  for (const auto& r : _requests)
    if (r.id == id) out.push_back(r);
  return out;
}
size_t FakeTws::count(int id) const { return requests_of(id).size(); }

// Counts again at every wake-up, and at once on entry, so requests that came earlier count too. A
// request becomes visible only with its effects applied, but its reply may still be on its way to
// the client.
bool FakeTws::wait_for(int id, size_t n, int max_ms) const {
  std::unique_lock lk(_mu);
  return _cv.wait_for(lk, std::chrono::milliseconds(max_ms), [&] {
    size_t k = 0;
    for (const auto& r : _requests)
      if (r.id == id) ++k;
    return k >= n;
  });
}

// The text of the latest session that sent one; empty before the first.
std::string FakeTws::handshake_text() const {
  std::lock_guard g(_mu);
  return _handshake;
}

}  // namespace zetrona::testing
