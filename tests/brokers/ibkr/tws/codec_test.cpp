// The codec against frames written by hand from the protocol's published layouts, and against the
// fake TWS's own writer.
#include "brokers/ibkr/tws/codec.hpp"
#include "fakes/fake_tws.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>

namespace zetrona::brokers::tws {
namespace {

using namespace std::string_literals;

std::string nul_join(const std::vector<std::string>& f) {
  std::string s;
  for (const auto& x : f) s += x + '\0';
  return s;
}

TEST(TwsCodec, HandshakeAndRequestsMatchTheWireLayout) {
  EXPECT_EQ(handshake(), "API\0\0\0\0\x09v176..193"s);

  Params start;
  start.set("clientId", 7).set("optionalCapabilities", "");
  EXPECT_EQ(encode_request(Out::start_api, 193, start), "\0\0\0\x08" "71\0" "2\0" "7\0" "\0"s);

  Params mkt;
  mkt.set("reqId", 12);
  Contract::stock("AAPL").put(mkt);
  mkt.set("deltaNeutral", false).set("genericTickList", "233").set("snapshot", false)
      .set("regulatorySnapshot", false).set("mktDataOptions", "");
  EXPECT_EQ(request_fields(Out::req_mkt_data, 193, mkt),
            (std::vector<std::string>{"1", "11", "12", "0", "AAPL", "STK", "", "0.0", "", "", "SMART", "", "USD",
                                      "", "", "0", "233", "0", "0", ""}));

  Params cd;
  cd.set("reqId", 3);
  Contract::stock("MSFT").put(cd);
  cd.set("includeExpired", false);
  EXPECT_EQ(request_fields(Out::req_contract_details, 193, cd),
            (std::vector<std::string>{"9", "8", "3", "0", "MSFT", "STK", "", "0.0", "", "", "SMART", "", "USD", "",
                                      "", "0", "", "", ""}));
  // The issuer id joined the request at 176: one server version lower it is not sent.
  EXPECT_EQ(request_fields(Out::req_contract_details, 175, cd).size(), 18u);

  Params summary;
  summary.set("reqId", 5).set("groupName", "All").set("tags", "BuyingPower,NetLiquidation");
  EXPECT_EQ(encode_request(Out::req_account_summary, 193, summary),
            testing::tws_frame({"62", "1", "5", "All", "BuyingPower,NetLiquidation"}));
}

TEST(TwsCodec, AFieldHoldingANulIsNeverEncoded) {
  struct Case {
    const char* name;
    Out id;
    Params params;
  };
  auto mkt = [](const std::string& symbol) {
    Params p;
    p.set("reqId", 12);
    Contract::stock(symbol).put(p);
    p.set("genericTickList", "233");
    return p;
  };
  Params tags;
  tags.set("reqId", 5).set("groupName", "All").set("tags", std::string("BuyingPower\0,x", 14));
  Params order;
  order.set("orderId", 7).set("action", "BUY").set("orderType", std::string("LMT\0", 4)).set("totalQuantity", 10LL);
  Params start;
  start.set("clientId", 7).set("optionalCapabilities", std::string("\0", 1));
  const std::vector<Case> refused = {
      {"symbol", Out::req_mkt_data, mkt(std::string("AB\0CD", 5))},
      {"trailing NULs", Out::req_contract_details, mkt(std::string("ABCD\0\0", 6))},
      {"tags", Out::req_account_summary, tags},
      {"order type", Out::place_order, order},
      {"a lone NUL", Out::start_api, start},
  };
  for (const auto& c : refused) EXPECT_FALSE(encode_request(c.id, 193, c.params)) << c.name;
  EXPECT_TRUE(encode_request(Out::req_mkt_data, 193, mkt("ABCD")));
}

TEST(TwsCodec, DecodesCallbacksFieldByField) {
  auto tick = decode(nul_join({"1", "3", "7", "4", "187.25", "300", "0"}), 193);
  ASSERT_TRUE(tick.ok) << tick.error;
  EXPECT_EQ(tick.message.id, 1);
  EXPECT_EQ(tick.message.i("reqId"), 7);
  EXPECT_EQ(tick.message.i("tickType"), 4);
  EXPECT_EQ(tick.message.d("price"), 187.25);
  EXPECT_EQ(tick.message.d("size"), 300.0);

  // Absent values: empty text and the protocol's unset maximum.
  auto unset = decode(nul_join({"1", "3", "7", "1", "1.7976931348623157E308", "", "0"}), 193);
  ASSERT_TRUE(unset.ok);
  EXPECT_FALSE(unset.message.d("price"));
  EXPECT_FALSE(unset.message.d("size"));

  // A size field: the unset decimal (the largest 64-bit integer) is absent, never a quantity;
  // a number followed by other text refuses the message.
  struct SizeCase {
    const char* text;
    bool ok;
    std::optional<double> size;
  };
  const SizeCase sizes[] = {
      {"9223372036854775807", true, std::nullopt}, {"", true, std::nullopt}, {"0", true, 0.0},
      {"300", true, 300.0}, {"12.5", true, 12.5}, {"12abc", false, std::nullopt}, {"5 USD", false, std::nullopt},
      {"1e5x", false, std::nullopt},
  };
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.text);
    auto sized = decode(nul_join({"2", "6", "7", "0", c.text}), 193);  // tickSize
    ASSERT_EQ(sized.ok, c.ok) << sized.error;
    if (c.ok) {
      EXPECT_EQ(sized.message.d("size"), c.size);
    }
    auto position = decode(nul_join({"61", "3", "DU1", "1001", "ABCD", "STK", "", "0.0", "", "", "NASDAQ", "USD",
                                     "ABCD", "ABCD", c.text, "2.5"}),
                           193);
    ASSERT_EQ(position.ok, c.ok) << position.error;
    if (c.ok) {
      EXPECT_EQ(position.message.d("position"), c.size);
    }
  }

  auto err = decode(nul_join({"4", "2", "9", "200", "No security definition has been found for the request", ""}), 193);
  ASSERT_TRUE(err.ok);
  EXPECT_EQ(err.message.i("id"), 9);
  EXPECT_EQ(err.message.i("code"), 200);
  EXPECT_EQ(err.message.s("message"), "No security definition has been found for the request");

  auto accts = decode(nul_join({"15", "1", "DU1,DU2"}), 193);
  ASSERT_TRUE(accts.ok);
  EXPECT_EQ(accts.message.s("accountsList"), "DU1,DU2");

  // An id this client does not read decodes to no layout and is not an error.
  auto other = decode(nul_join({"999", "1", "x"}), 193);
  EXPECT_TRUE(other.ok);
  EXPECT_EQ(other.message.layout, nullptr);
  // An id beyond an int is read wide: never the message its low 32 bits would name (1, tickPrice).
  for (const char* id : {"4294967297", "-4294967295", "2147483649", "-1"}) {
    auto wide = decode(nul_join({id, "3", "7", "4", "187.25", "300", "0"}), 193);
    EXPECT_TRUE(wide.ok) << id;
    EXPECT_EQ(wide.message.layout, nullptr) << id;
  }
  // Beyond a 64-bit integer the id is unreadable and the frame refused.
  EXPECT_FALSE(decode(nul_join({"18446744073709551617", "3", "7"}), 193).ok);
}

// Numbers are read in place with shortcuts for plain decimals and short integers; each reading
// must be the standard reader's own, bit for bit (-0 included), with the same absent values and the
// same refusals.
TEST(TwsCodec, NumbersReadExactlyAsTheStandardReaderReadsThem) {
  auto standard_number = [](std::string_view t, bool& ok) -> std::optional<double> {
    ok = true;
    if (t.empty() || t == "Infinity" || t == "-Infinity" || t == "inf" || t == "-inf") return std::nullopt;
    if (t[0] == '+') t.remove_prefix(1);
    double v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec == std::errc::result_out_of_range) return std::nullopt;
    ok = ec == std::errc() && p == t.data() + t.size();
    if (!ok || !std::isfinite(v) || std::fabs(v) >= 1.7e308 || v >= 9.2e18) return std::nullopt;
    return v;
  };
  auto standard_integer = [](std::string_view t, bool& ok) -> long long {
    ok = true;
    if (t.empty()) return 0;
    if (t[0] == '+') t.remove_prefix(1);
    long long v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    ok = ec == std::errc() && p == t.data() + t.size();
    return v;
  };
  std::vector<std::string> texts = {
      "0", "-0", "-0.0", "0.5", "+1.5", "+-1.5", "--1", "5.", ".5", "-.5", ".", "-", "+", "+-", "00012.340",
      "123456789012345", "1234567890123456", "12345678901234567890", "0.1234567890123456", "999999999999999.9",
      "9.2e18", "9199999999999999999", "-9223372036854775807", "-1e400", "1e-400", "1.7976931348623157E308",
      "Infinity", "-inf", "nan", "1e5x", " 1", "1 ", "0x10", "007", "999999999999999999", "9223372036854775807",
      "9223372036854775808", "-9223372036854775808", "-9223372036854775809", "1,5", "١", "12.5.1"};
  std::mt19937_64 rng(42);
  for (int k = 0; k < 20000; ++k) {  // plain decimals of every length around the shortcut's limit
    std::string t = rng() % 5 == 0 ? "-" : "";
    const int whole = 1 + static_cast<int>(rng() % 12), decimals = static_cast<int>(rng() % 9);
    for (int i = 0; i < whole; ++i) t += static_cast<char>('0' + rng() % 10);
    if (decimals > 0) t += '.';
    for (int i = 0; i < decimals; ++i) t += static_cast<char>('0' + rng() % 10);
    texts.push_back(t);
  }
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    bool number_ok = false, integer_ok = false;
    const auto number = standard_number(t, number_ok);
    const long long integer = standard_integer(t, integer_ok);
    auto price = decode(nul_join({"1", "6", "7", "1", t, "1", "0"}), 193);  // price: a number
    ASSERT_EQ(price.ok, number_ok) << price.error;
    if (number_ok) {
      const auto got = price.message.d("price");
      ASSERT_EQ(got.has_value(), number.has_value());
      if (got) EXPECT_EQ(std::memcmp(&*got, &*number, sizeof(double)), 0) << *got << " vs " << *number;
    }
    auto time = decode(nul_join({"49", "1", t}), 193);  // currentTime: a wide integer
    ASSERT_EQ(time.ok, integer_ok) << time.error;
    if (integer_ok) EXPECT_EQ(time.message.i("time"), integer);
    const bool fits = integer_ok && integer >= std::numeric_limits<int>::min() && integer <= std::numeric_limits<int>::max();
    auto id = decode(nul_join({"9", "1", t}), 193);  // nextValidId: an int
    ASSERT_EQ(id.ok, fits) << id.error;
    if (fits) EXPECT_EQ(id.message.i32("orderId"), integer);
  }
}

// The connection decodes every frame into one message it keeps; a reader that keeps a message
// copies it, and the copy (or a moved one, short or long) reads its own texts whatever comes next.
TEST(TwsCodec, AKeptMessageReadsItsOwnTextsAfterTheNextFrame) {
  const std::string long_text(200, 'x');
  Message scratch;
  std::string error;
  ASSERT_TRUE(decode_into(nul_join({"4", "2", "9", "200", long_text, ""}), 193, scratch, error)) << error;
  const Message kept_long = scratch;
  ASSERT_TRUE(decode_into(nul_join({"15", "1", "DU1"}), 193, scratch, error)) << error;
  const Message kept_short = scratch;
  Message moved_short = std::move(scratch);
  ASSERT_TRUE(decode_into(nul_join({"46", "6", "3", "48", "10.51;100"}), 193, scratch, error)) << error;
  EXPECT_EQ(scratch.s("value"), "10.51;100");
  EXPECT_EQ(scratch.fields.size(), 4u);
  EXPECT_EQ(kept_long.s("message"), long_text);
  EXPECT_EQ(kept_long.i("code"), 200);
  EXPECT_EQ(kept_short.s("accountsList"), "DU1");
  EXPECT_EQ(moved_short.s("accountsList"), "DU1");
  Message assigned;
  assigned = kept_long;
  Message moved_long(std::move(assigned));
  EXPECT_EQ(moved_long.s("message"), long_text);
  assigned = std::move(moved_short);
  EXPECT_EQ(assigned.s("accountsList"), "DU1");
  // A refused frame after a good one leaves nothing of the good one readable as this frame's.
  EXPECT_FALSE(decode_into(nul_join({"1", "3", "7"}), 193, scratch, error));
  EXPECT_NE(error.find("manquant"), std::string::npos) << error;
}

// The connection's reading: the message views the frame reader's bytes, exactly as many as the
// frame (so a read past them shows under the address checker), reads as the copying decoder reads,
// and a message kept from it owns its texts once those bytes are gone.
TEST(TwsCodec, AMessageReadInPlaceReadsAsACopiedOneAndAKeptOneOwnsItsTexts) {
  const std::string long_text(200, 'x');
  const std::vector<std::pair<int, std::vector<std::string>>> frames = {
      {193, {"1", "6", "3", "1", "10.51", "300", "0"}},
      {193, {"99", "4", "1", "1766323681", "10.5", "7", "2", "ISLAND", ""}},
      {176, {"99", "4", "3", "1766323681", "10.5", "10.52", "300", "400", "0"}},
      {193, {"4", "2", "9", "200", long_text, ""}},
      {200, {"4", "2", "9", "200", "beyond the versions this client lists", ""}},
      {193, {"15", "1", "DU1,DU2"}},
      {193, {"46", "6", "3", "48", "10.51;100;1766323681000;500;10.4;true"}},
      {193, {"1", "3", "7"}},      // refused: fields missing
      {193, {"777", "1", "x"}},    // an id this client does not read
  };
  Message scratch;
  for (const auto& [version, f] : frames) {
    const std::string joined = nul_join(f);
    for (const std::size_t cut : {joined.size(), joined.size() - 1}) {  // with and without the last NUL
      SCOPED_TRACE(f[0] + " at " + std::to_string(version) + ", " + std::to_string(cut) + " bytes");
      const Decoded copied = decode(std::string_view(joined).substr(0, cut), version);
      auto bytes = std::make_unique<char[]>(cut);
      std::memcpy(bytes.get(), joined.data(), cut);
      std::string error;
      const bool ok = decode_view(std::string_view(bytes.get(), cut), version, scratch, error);
      ASSERT_EQ(ok, copied.ok);
      if (!ok) {
        EXPECT_EQ(error, copied.error);
        continue;
      }
      ASSERT_EQ(scratch.layout, copied.message.layout);
      ASSERT_EQ(scratch.fields, copied.message.fields);
      ASSERT_EQ(scratch.slots.size(), copied.message.slots.size());
      for (std::size_t k = 0; k < scratch.slots.size(); ++k) {
        const auto &a = scratch.slots[k], &b = copied.message.slots[k];
        EXPECT_TRUE(a.name == b.name && a.first == b.first && a.count == b.count && a.ival == b.ival &&
                    a.dval == b.dval)
            << a.name;
      }
      const Message kept = scratch;
      Message moved_in_place = scratch;
      Message moved(std::move(moved_in_place));
      Message assigned;
      assigned = std::move(scratch);
      std::memset(bytes.get(), 'z', cut);
      bytes.reset();
      for (const Message* m : {&kept, const_cast<const Message*>(&moved), const_cast<const Message*>(&assigned)}) {
        EXPECT_EQ(m->fields, copied.message.fields);
        for (const auto& field : m->layout ? m->layout->fields : std::vector<FieldSpec>{}) {
          EXPECT_EQ(m->s(field.name), copied.message.s(field.name));
        }
      }
    }
  }
}

TEST(TwsCodec, ContractDetailsFollowTheServerVersion) {
  for (int v : {176, 181, 182, 185, 186, 193}) {
    std::vector<std::string> f = {"10", "4", "AAPL", "STK", ""};
    if (v >= 182) f.push_back("");
    std::vector<std::string> rest = {"0", "", "SMART", "USD", "AAPL", "NMS", "NMS", "265598", "0.01", "",
                                     "LMT,MKT", "SMART,NASDAQ", "1", "0", "APPLE INC", "NASDAQ", "", "Technology",
                                     "Computers", "Computers", "US/Eastern", "h", "l", "", "", "1", "ISIN",
                                     "US0378331005", "1", "", "", "26", "", "COMMON", "0.0001", "0.0001", "100"};
    f.insert(f.end(), rest.begin(), rest.end());
    if (v >= 186) f.insert(f.end(), {"1", "r1", "reason"});
    auto d = decode(nul_join(f), v);
    ASSERT_TRUE(d.ok) << v << ": " << d.error;
    EXPECT_EQ(d.message.i("conId"), 265598) << v;
    EXPECT_EQ(d.message.s("longName"), "APPLE INC") << v;
    EXPECT_EQ(d.message.s("primaryExchange"), "NASDAQ") << v;
    EXPECT_EQ(d.message.list("secIdList"), (std::vector<std::string>{"ISIN", "US0378331005"})) << v;
    EXPECT_EQ(d.message.s("stockType"), "COMMON") << v;
    EXPECT_EQ(d.message.list("ineligibilityReasons").size(), v >= 186 ? 2u : 0u) << v;
  }
}

TEST(TwsCodec, MalformedFramesAreRefusedWithAReason) {
  struct Case {
    std::vector<std::string> fields;
    const char* why;
  };
  const Case cases[] = {
      {{"1", "3", "7"}, "manquant"},                            // too few fields
      {{"1", "3", "x7", "4", "1.0", "1", "0"}, "entier"},       // non-numeric integer
      {{"1", "3", "7", "4", "1.0.0", "1", "0"}, "nombre"},      // non-numeric number
      {{"abc", "1"}, "identifiant"},                            // unreadable message id
      {{"10", "4", "A", "STK", "", "", "0", "", "S", "U", "A", "M", "T", "1", "0.01", "", "", "", "1", "0", "N",
        "P", "", "", "", "", "", "", "", "", "", "99"},
       "liste"},  // list count beyond the frame
  };
  for (const auto& c : cases) {
    auto d = decode(nul_join(c.fields), 193);
    EXPECT_FALSE(d.ok) << c.why;
    EXPECT_NE(d.error.find(c.why), std::string::npos) << d.error;
  }
}

// Request ids, order ids, error codes and the other fields the protocol sends as an int: a value
// outside an int refuses the frame with its reason (4294967297 would wrap to request 1), the
// bounds themselves read exactly, and scanner rows whose rank or contract id does not read are no
// rows.
TEST(TwsCodec, IntFieldsOutsideAnIntRefuseTheFrame) {
  struct Field {
    std::vector<std::string> frame;
    size_t at;  // index of the field in `frame`
    const char* name;
  };
  const Field fields[] = {
      {{"1", "3", "7", "4", "10.5", "200", "0"}, 2, "reqId"},                               // tickPrice
      {{"1", "3", "7", "4", "10.5", "200", "0"}, 3, "tickType"},
      {{"4", "2", "7", "200", "texte", ""}, 2, "id"},                                      // error
      {{"4", "2", "7", "200", "texte", ""}, 3, "code"},
      {{"3", "12", "Filled", "1", "0", "10", "99", "0", "10", "1", "", "0"}, 1, "orderId"},  // orderStatus
      {{"3", "12", "Filled", "1", "0", "10", "99", "0", "10", "1", "", "0"}, 9, "clientId"},
      {{"9", "1", "12"}, 2, "orderId"},                                                    // nextValidId
      {{"58", "1", "7", "3"}, 3, "marketDataType"},
      {{"12", "1", "7", "0", "1", "1", "10.5", "100"}, 3, "position"},                     // updateMktDepth
      {{"12", "1", "7", "0", "1", "1", "10.5", "100"}, 4, "operation"},
      {{"12", "1", "7", "0", "1", "1", "10.5", "100"}, 5, "side"},
  };
  struct Value {
    const char* text;
    bool ok;
  };
  const Value values[] = {{"2147483647", true},   {"-2147483648", true},  {"+12", true},
                          {"2147483648", false},  {"4294967297", false},  {"-2147483649", false},
                          {"9223372036854775807", false}, {"9223372036854775808", false}};
  for (const auto& f : fields)
    for (const auto& v : values) {
      SCOPED_TRACE(std::string(f.name) + "=" + v.text + " in message " + f.frame[0]);
      auto frame = f.frame;
      frame[f.at] = v.text;
      auto d = decode(nul_join(frame), 193);
      ASSERT_EQ(d.ok, v.ok) << d.error;
      if (v.ok) {
        EXPECT_EQ(d.message.i32(f.name), std::stoll(v.text));
      } else {
        EXPECT_NE(d.error.find(std::string("« ") + f.name + " »"), std::string::npos) << d.error;
      }
    }
  // A wide field stays wide; read as an int it is 0, never its low 32 bits.
  auto exec = decode(nul_join({"3", "12", "Filled", "1", "0", "10", "4294967297", "0", "10", "1", "", "0"}), 193);
  ASSERT_TRUE(exec.ok) << exec.error;
  EXPECT_EQ(exec.message.i("permId"), 4294967297LL);
  EXPECT_EQ(exec.message.i32("permId"), 0);
}

// A recorded stream: the fake's writer produces frames as TWS would send them.
std::string recorded_stream() {
  using testing::tws_frame;
  return tws_frame({"15", "1", "DU111111,DU222222"}) + tws_frame({"9", "1", "1001"}) +
         tws_frame({"58", "1", "4", "3"}) + tws_frame({"1", "3", "4", "66", "10.5", "200", "0"}) +
         tws_frame({"2", "6", "4", "74", "123456"}) + tws_frame({"46", "6", "4", "48", "10.51;100;1766323681000;500;10.4;true"}) +
         tws_frame({"63", "1", "5", "DU111111", "BuyingPower", "25000.00", "USD"}) + tws_frame({"64", "1", "5"});
}

std::vector<std::string> decode_all(FrameReader& r, const std::string& bytes, size_t step) {
  std::vector<std::string> out;
  std::string payload, error;
  for (size_t i = 0; i < bytes.size(); i += step) {
    r.feed(bytes.data() + i, std::min(step, bytes.size() - i));
    while (true) {
      auto st = r.next(payload, error);
      if (st == FrameReader::Status::need_more) break;
      if (st == FrameReader::Status::dropped) {
        out.push_back("dropped:" + error);
        continue;
      }
      auto d = decode(payload, 193);
      out.push_back(d.ok ? std::to_string(d.message.id) + ":" + std::to_string(d.message.fields.size()) : d.error);
    }
  }
  return out;
}

TEST(TwsCodec, StreamSplitAtEveryByteOrMergedDecodesTheSame) {
  const std::string bytes = recorded_stream();
  FrameReader whole;
  const auto expected = decode_all(whole, bytes, bytes.size());
  ASSERT_EQ(expected.size(), 8u);
  for (size_t cut = 1; cut < bytes.size(); ++cut) {
    // Two reads split at `cut`.
    FrameReader r;
    std::vector<std::string> got;
    std::string payload, error;
    for (auto part : {bytes.substr(0, cut), bytes.substr(cut)}) {
      r.feed(part);
      while (r.next(payload, error) == FrameReader::Status::frame) {
        auto d = decode(payload, 193);
        got.push_back(std::to_string(d.message.id) + ":" + std::to_string(d.message.fields.size()));
      }
    }
    ASSERT_EQ(got, expected) << "cut at " << cut;
  }
  FrameReader bytewise;
  EXPECT_EQ(decode_all(bytewise, bytes, 1), expected);
}

TEST(TwsCodec, BadLengthsAreDroppedAndTheStreamGoesOn) {
  FrameReader r(64);
  const std::string big(100, 'x');
  const std::string bytes = "\0\0\0\0"s + testing::tws_frame({big}) + testing::tws_frame({"9", "1", "5"});
  std::vector<std::string> got;
  // Fed in small pieces so the oversized frame is skipped across reads.
  for (size_t i = 0; i < bytes.size(); i += 7) {
    r.feed(bytes.data() + i, std::min<size_t>(7, bytes.size() - i));
    std::string payload, error;
    for (;;) {
      auto st = r.next(payload, error);
      if (st == FrameReader::Status::need_more) break;
      got.push_back(st == FrameReader::Status::dropped ? "dropped" : payload);
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"dropped", "dropped", "9\0" "1\0" "5\0"s}));
}

}  // namespace
}  // namespace zetrona::brokers::tws

namespace zetrona::brokers::tws {
namespace {

// An openOrder at server version 193, by the protocol's order, with or without the optional
// parts (delta-neutral order, scale, hedge, delta-neutral contract, algo) that shift the order
// state when present.
std::vector<std::string> open_order_fields(bool optional_parts) {
  std::vector<std::string> f = {"5", "17", "1001", "ABCD", "STK", "", "0", "", "", "SMART", "USD", "ABCD", "ABCD",
                                "BUY", "100", "LMT", "0.01", "", "GTC", "", "DU1", "", "0", "", "1", "9017",
                                "1", "0", "", "", "", "", "", ""};
  auto add = [&f](std::initializer_list<const char*> xs) { f.insert(f.end(), xs.begin(), xs.end()); };
  add({"", "", "", "", "", "0", "", "-1", "0", "", "", "", "", "", "", "0", "0", "0", "", "3", "0", "0", "",
       "0", "0", "", "0"});  // ... parent id, trigger method, volatility, volatility type
  if (optional_parts) add({"LMT", "", "1", "", "", "", "", "0", "0", ""});
  else add({"", ""});
  add({"0", "", "", "", "", "", "", "0", "0", "0", "", ""});  // ... combo parts, scale init and subs
  if (optional_parts) add({"0.05", "", "", "", "0", "", "", "0", "D", "1.5"});
  else add({"", ""});
  add({"0", "", "IB", "0"});
  if (optional_parts) add({"1", "2002", "0.5", "10.0", "Adaptive", "1", "adaptivePriority", "Normal"});
  else add({"0", ""});
  add({"0", "1", "PreSubmitted", "25000", "20000", "1e5", "0.01", "0.01", "0", "25000.01", "20000.01", "1e5",
       "1", "1", "1", "USD", "mind the gap", "0", "0", "0"});
  return f;
}

TEST(TwsCodec, OpenOrderReachesTheWhatIfStateWhateverOptionalPartsItCarries) {
  for (bool optional_parts : {false, true}) {
    SCOPED_TRACE(optional_parts);
    auto f = open_order_fields(optional_parts);
    std::string payload;
    for (const auto& x : f) payload += x + '\0';
    const auto d = decode(payload, 193);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.message.i("orderId"), 17);
    EXPECT_EQ(d.message.i("whatIf"), 1);
    EXPECT_EQ(d.message.s("stateStatus"), "PreSubmitted");
    EXPECT_EQ(d.message.d("initMarginChange"), 0.01);
    EXPECT_EQ(d.message.d("initMarginAfter"), 25000.01);
    EXPECT_EQ(d.message.s("warningText"), "mind the gap");
    EXPECT_EQ(d.message.list("algoParams").size(), optional_parts ? 2u : 0u);
  }
}

}  // namespace
}  // namespace zetrona::brokers::tws
