// A loopback TWS for tests: a server on 127.0.0.1 at an ephemeral port speaking the TWS socket
// protocol (the "API\0" handshake, length-prefixed frames of NUL-terminated fields), with its own
// field writer and reader, independent of the client's codec. It scripts accounts, contracts
// (an unknown one answers error 200), live or delayed ticks, account values, positions and
// errors, and faults: silence after accept, error 326, a dropped session, held (late) replies,
// frames split byte by byte or merged into one write. Every request it decoded is recorded.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zetrona::testing {

// Field writer of the fake: one frame of NUL-terminated fields behind a 4-byte big-endian length.
std::string tws_frame(const std::vector<std::string>& fields);

struct FakeContract {
  FakeContract() = default;
  FakeContract(std::string sym, long long id, std::string name = "", std::string primary = "NASDAQ")
      : symbol(std::move(sym)), con_id(id), primary_exchange(std::move(primary)), long_name(std::move(name)) {}
  std::string symbol;
  long long con_id = 0;
  std::string sec_type = "STK";
  std::string exchange = "SMART";
  std::string primary_exchange = "NASDAQ";
  std::string currency = "USD";
  std::string long_name;
};

// One scripted market-data callback, written with its live tick type; the fake sends the delayed
// type instead when it grants delayed data.
struct FakeTick {
  enum Kind { price, size, string, generic } kind = price;
  int type = 0;
  std::string value;
};

struct FakeAccountValue {
  std::string account, key, value, currency;
};

struct FakePosition {
  std::string account, symbol;
  long long con_id = 0;
  std::string position, avg_cost;
};

// One execution the fake reports to reqExecutions, with its commission report.
struct FakeExecution {
  std::string symbol;
  long long con_id = 0, order_id = 0;
  std::string exec_id, time, side, shares, price;  // time as TWS stamps it; side "BOT" / "SLD"
  std::string commission;     // empty: no commission report at all
  std::string realized_pnl = "1.7976931348623157E308";  // TWS's "unset"
  bool late_report = false;   // the report comes after execDetailsEnd
};

struct FakeRequest {
  int id = 0;
  std::chrono::steady_clock::time_point at;  // when the fake decoded it
  std::vector<std::string> fields;  // every field after the message id
  // Contract parts of reqMktData / reqContractDetails, and a few other named fields.
  std::string get(const std::string& name) const;
};

class FakeTws {
 public:
  enum class Mode { normal, silent, client_id_in_use };
  enum class WriteMode { per_message, byte_by_byte, merged };

  FakeTws();
  ~FakeTws();
  FakeTws(const FakeTws&) = delete;
  FakeTws& operator=(const FakeTws&) = delete;

  int port() const { return _port; }
  // A loopback port with nothing listening (for refused connections).
  static int unused_port();

  void set_mode(Mode m);
  void set_write_mode(WriteMode m);
  void set_server_version(int v);  // highest version the fake answers (default 193)
  void set_accounts(std::vector<std::string> accounts);
  void add_contract(FakeContract c);
  void set_ticks(const std::string& symbol, std::vector<FakeTick> ticks);
  // 1: live; 3: delayed (with error 10167 when live was asked). Default 1.
  void set_granted_market_data_type(int type);
  void set_account_values(std::vector<FakeAccountValue> values);        // account updates
  void set_account_summary(std::vector<FakeAccountValue> values);       // key = tag
  void set_positions(std::vector<FakePosition> positions);
  // Answers requests with this message id by `handler` (frames of fields for the negotiated
  // version) instead of the built-in script: how tests teach the fake a new request.
  using Handler = std::function<std::vector<std::vector<std::string>>(const FakeRequest&, int version)>;
  void on(int request_id, Handler handler);
  void set_executions(std::vector<FakeExecution> executions);
  // Requests with this message id that the fake does not script otherwise answer error `code`
  // to their request id (0 lifts the refusal): e.g. 309 for depth, 10190 for tick-by-tick.
  void refuse(int request_id, int code, std::string text);
  // Replies to requests with this message id are kept until `release_held`.
  void hold(int request_id);
  void release_held();
  // Sends raw bytes to every live session (malformed frames, injected callbacks).
  void send_raw(const std::string& bytes);
  void send_fields(const std::vector<std::string>& fields) { send_raw(tws_frame(fields)); }
  // Closes every live session.
  void drop_sessions();

  std::vector<FakeRequest> requests() const;
  std::vector<FakeRequest> requests_of(int id) const;
  size_t count(int id) const;
  // Blocks (real time, bounded) until `n` requests of `id` arrived; answers whether they did.
  bool wait_for(int id, size_t n = 1, int max_ms = 5000) const;
  int negotiated_version() const { return _negotiated.load(); }
  std::string handshake_text() const;
  int sessions() const { return _sessions.load(); }

 private:
  struct Session;
  void accept_loop();
  void serve(std::shared_ptr<Session> s);
  void handle(const std::shared_ptr<Session>& s, const std::vector<std::string>& msg);
  void write(const std::shared_ptr<Session>& s, const std::string& bytes);
  std::string contract_details(int req, const FakeContract& c, int version) const;

  int _listen = -1;
  int _port = 0;
  std::thread _accept;
  std::atomic<bool> _stop{false};
  std::atomic<int> _negotiated{0};
  std::atomic<int> _sessions{0};

  mutable std::mutex _mu;
  mutable std::condition_variable _cv;
  Mode _mode = Mode::normal;
  std::atomic<WriteMode> _write_mode{WriteMode::per_message};
  int _server_version = 193;
  std::vector<std::string> _accounts{"DU111111"};
  std::map<std::string, FakeContract> _contracts;
  std::map<std::string, std::vector<FakeTick>> _ticks;
  int _granted = 1;
  int _asked_type = 0;
  std::vector<FakeAccountValue> _account_values, _account_summary;
  std::vector<FakePosition> _positions;
  std::map<int, Handler> _handlers;
  std::vector<FakeExecution> _executions;
  std::set<int> _held_ids;
  std::map<int, std::pair<int, std::string>> _refusals;
  std::vector<std::pair<std::weak_ptr<Session>, std::string>> _held;
  std::vector<FakeRequest> _requests;
  std::vector<std::shared_ptr<Session>> _live;
  std::vector<std::thread> _threads;
  std::string _handshake;
};

}  // namespace zetrona::testing
