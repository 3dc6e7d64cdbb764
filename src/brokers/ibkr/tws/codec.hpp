// The TWS socket protocol as bytes, fields and messages, with no I/O: the "API\0" handshake, frames
// of a 4-byte big-endian length and NUL-terminated fields, and the field order of every request and
// callback at the negotiated server version, kept in two tables (messages.cpp). Callers may rely on
// decode never throwing: a frame that does not fit its layout comes back as an error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zetrona::brokers::tws {

// The server versions this client speaks: the text-field protocol of current TWS and IB Gateway,
// below their protobuf messages. A server answering below the minimum is refused.
inline constexpr int MIN_SERVER_VERSION = 176;
inline constexpr int MAX_SERVER_VERSION = 193;
// Largest frame accepted; a longer one is skipped whole and reported.
inline constexpr std::size_t MAX_FRAME_BYTES = 8 * 1024 * 1024;

// Message ids, server to client.
enum class In : int {
  tick_price = 1,
  tick_size = 2,
  order_status = 3,
  error = 4,
  open_order = 5,
  account_value = 6,
  portfolio_value = 7,
  account_update_time = 8,
  next_valid_id = 9,
  contract_data = 10,
  execution_data = 11,
  market_depth = 12,
  market_depth_l2 = 13,
  managed_accounts = 15,
  historical_data = 17,
  scanner_data = 20,
  tick_generic = 45,
  tick_string = 46,
  current_time = 49,
  contract_data_end = 52,
  open_order_end = 53,
  account_download_end = 54,
  execution_data_end = 55,
  tick_snapshot_end = 57,
  market_data_type = 58,
  commission_report = 59,
  position = 61,
  position_end = 62,
  account_summary = 63,
  account_summary_end = 64,
  tick_req_params = 81,
  tick_by_tick = 99,
};

// Message ids, client to server.
enum class Out : int {
  req_mkt_data = 1,
  cancel_mkt_data = 2,
  place_order = 3,
  cancel_order = 4,
  req_open_orders = 5,
  req_account_updates = 6,
  req_executions = 7,
  req_ids = 8,
  req_contract_details = 9,
  req_mkt_depth = 10,
  cancel_mkt_depth = 11,
  req_all_open_orders = 16,
  req_managed_accounts = 17,
  req_historical_data = 20,
  req_scanner_subscription = 22,
  cancel_scanner_subscription = 23,
  cancel_historical_data = 25,
  req_current_time = 49,
  req_market_data_type = 59,
  req_positions = 61,
  req_account_summary = 62,
  cancel_account_summary = 63,
  cancel_positions = 64,
  start_api = 71,
  req_tick_by_tick_data = 97,
  cancel_tick_by_tick_data = 98,
};

enum class Kind : std::uint8_t {
  integer,   // whole number; an empty field reads 0
  int32,     // whole number the protocol sends as an int (request and order ids, codes, tick types);
             // an empty field reads 0, one outside an int refuses the frame (never a wrapped id)
  number,    // floating number; empty, infinite or the protocol's "unset" maximum read as absent
  decimal,   // quantity sent as decimal text; same absent rules as `number`
  text,
  list,      // a count followed by `group` text fields per entry
};

struct FieldSpec {
  const char* name;
  Kind kind = Kind::text;
  int min_version = 0;        // present from this server version on
  int max_version = 1 << 30;  // and below this one
  int group = 0;              // fields per list entry
  // Present only when the text field `when_field` equals `when_value`; with no `when_value`, when
  // that field is set (a text not empty, a number above 0).
  const char* when_field = nullptr;
  const char* when_value = nullptr;
  // Filled when the table is built: the place of `when_field` in the layout (-1: found by name
  // in the message), and whether a later field depends on this one.
  int when_index = -1;
  bool is_condition = false;
  std::uint8_t name_size = 0;  // strlen(name), capped at 255
};

struct MessageLayout {
  In id;
  const char* name;
  std::vector<FieldSpec> fields;
  // Filled when the table is built: for each supported server version (from MIN_SERVER_VERSION),
  // the places in `fields` of the fields that version carries, in order.
  std::vector<std::vector<std::uint16_t>> at_version = {};
};

// Layout of an incoming message id, or null when this client does not read it.
const MessageLayout* layout_of(int id);

// One decoded server message. Accessors take the names of the layout; an unknown name reads as
// absent (0, nullopt, empty). Texts are views: into the message's own copy of the frame (`decode`,
// `decode_into`), or into the caller's frame itself (`decode_view`). A copy or a move of a message
// always owns its frame's bytes, so a message kept past its frame reads its own texts; a text kept
// past its message is copied by its reader.
class Message {
 public:
  int id = 0;  // 0 with no layout when the id is beyond an int
  const MessageLayout* layout = nullptr;  // null: a message id this client ignores

  long long i(std::string_view name) const;
  // A field the layout reads as `int32`, in range by construction; 0 when absent, and 0 for a wider
  // integer field whose value does not fit an int.
  int i32(std::string_view name) const;
  std::optional<double> d(std::string_view name) const;
  std::string_view s(std::string_view name) const;
  std::vector<std::string> list(std::string_view name) const;
  bool has(std::string_view name) const;

  struct Slot {
    const char* name;
    Kind kind;
    std::uint8_t name_size;
    int first;  // index in `fields`
    int count;  // fields taken (list: 1 + group * entries)
    long long ival = 0;
    std::optional<double> dval;
  };
  std::vector<std::string_view> fields;  // every field after the message id, as received
  std::vector<Slot> slots;

  const Slot* find(std::string_view name) const;

  Message() = default;
  Message(const Message& o);
  Message(Message&& o) noexcept;
  Message& operator=(const Message& o);
  Message& operator=(Message&& o) noexcept;
  ~Message() = default;

 private:
  friend bool decode_frame(const char* text, std::size_t size, bool padded, int server_version, Message& m,
                           std::string& error);
  friend bool decode_into(std::string_view payload, int server_version, Message& out, std::string& error);
  friend bool decode_view(std::string_view payload, int server_version, Message& out, std::string& error);
  void own_copy_of(const Message& o);
  void rebase(const char* old_text);
  std::string _text;              // the message's own copy of the frame, when it has one
  const char* _frame = nullptr;   // the frame payload `fields` look into: `_text` or the caller's
  std::size_t _frame_size = 0;
  bool _owns = false;             // `_frame` is `_text`
};

struct Decoded {
  bool ok = false;
  Message message;
  std::string error;  // why the frame was dropped
};

// Splits a frame payload into its fields (the last NUL is optional).
std::vector<std::string> split_fields(std::string_view payload);
// Decodes one frame payload at `server_version`.
Decoded decode(std::string_view payload, int server_version);
// The same into `out`, which keeps its room from frame to frame; false with `error` set when the
// frame is dropped.
bool decode_into(std::string_view payload, int server_version, Message& out, std::string& error);
// The same with no copy of the frame: `out` reads `payload` in place, so the caller keeps those
// bytes unchanged while it reads `out` (the connection's reading path: the frame reader's buffer,
// during the callback). A copy of `out` owns its bytes.
bool decode_view(std::string_view payload, int server_version, Message& out, std::string& error);

// Reassembles frames from a byte stream split or merged arbitrarily by the socket.
class FrameReader {
 public:
  enum class Status { frame, dropped, need_more };
  explicit FrameReader(std::size_t max_frame = MAX_FRAME_BYTES) : _max(max_frame) {}
  void feed(const char* data, std::size_t n);
  void feed(std::string_view bytes) { feed(bytes.data(), bytes.size()); }
  // Next frame payload, or `dropped` with a reason (an oversized frame is skipped whole).
  Status next(std::string& payload, std::string& error);
  // The same with the payload seen in place: a view into the reader's buffer, valid until the
  // next `feed`.
  Status next(std::string_view& payload, std::string& error);
  std::size_t buffered() const { return _buf.size() - _pos; }

 private:
  std::size_t _max;
  std::string _buf;
  std::size_t _pos = 0;
  std::size_t _skip = 0;  // bytes of an oversized frame still to discard
};

// Encoding.
std::string frame(std::string_view payload);
std::string frame_fields(const std::vector<std::string>& fields);
// The opening bytes of a connection: "API\0" then the framed version range "v<min>..<max>".
std::string handshake(int min_version = MIN_SERVER_VERSION, int max_version = MAX_SERVER_VERSION);

// Named parameters of an outgoing request; a field of the layout with no parameter is sent empty.
class Params {
 public:
  Params& set(const char* name, std::string value);
  Params& set(const char* name, long long value);
  Params& set(const char* name, int value) { return set(name, static_cast<long long>(value)); }
  Params& set(const char* name, double value);
  Params& set(const char* name, bool value);
  Params& set(const char* name, const char* value) { return set(name, std::string(value)); }
  const std::string* get(std::string_view name) const;

 private:
  std::vector<std::pair<const char*, std::string>> _values;
};

struct OutField {
  const char* name;              // parameter name, or the fixed text when `fixed` is set
  bool fixed = false;
  int min_version = 0;
  int max_version = 1 << 30;
};

struct RequestLayout {
  Out id;
  const char* name;
  std::vector<OutField> fields;  // after the message id
};

const RequestLayout* request_layout(Out id);
// Fields of a request (message id first) at `server_version`.
std::vector<std::string> request_fields(Out id, int server_version, const Params& params);
// The request's frame; nullopt when a field holds a NUL byte, which would end that field early and
// shift every later one on the wire: such a request is never sent.
std::optional<std::string> encode_request(Out id, int server_version, const Params& params);

// The instrument of a request, as the protocol names its parts.
struct Contract {
  long long conId = 0;
  std::string symbol, secType, lastTradeDateOrContractMonth;
  double strike = 0.0;
  std::string right, multiplier, exchange, primaryExchange, currency, localSymbol, tradingClass;

  static Contract stock(std::string symbol, std::string exchange = "SMART", std::string currency = "USD");
  void put(Params& p) const;
};

}  // namespace zetrona::brokers::tws
