// The direct writer against the document dump it stands in for: every text must be the same to
// the byte, invalid UTF-8 and odd numbers included.
#include "platform/json_writer.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

using namespace zetrona;
using namespace zetrona::platform;

namespace {

std::string written_string(std::string_view s) {
  JsonWriter w(4);  // small, so the text grows the buffer
  w.str(s);
  return w.take();
}

std::string written_number(double v) {
  JsonWriter w(1);
  w.num(v);
  return w.take();
}

}  // namespace

TEST(JsonWriter, StringsAreEscapedAsTheDumpEscapesThem) {
  using namespace std::string_literals;
  const std::string cases[] = {
      "",
      "plain ascii 123",
      R"(quote " and backslash \ and slash /)",
      "controls \b\t\n\f\r \x01\x1f end"s,
      "nul \0 inside"s,
      "delete \x7f kept",
      "Arrêt — prix 2,49 € ✅ 🦅",
      "lone continuation \x80 here",
      "overlong \xc0\xaf and \xe0\x80\x80",
      "surrogate \xed\xa0\x80 half",
      "past U+10FFFF \xf4\x90\x80\x80 and \xf5\x80",
      "cut \xe2\x82 then ascii",
      "cut by a lead \xe2\xff\xfe",
      "cut at the end \xf0\x9f\xa6",
      "\xc3",
      "valid then bad \xc3\xa9\xc3",
  };
  for (const auto& s : cases) EXPECT_EQ(written_string(s), dump_compact(Json(s))) << testing::PrintToString(s);
}

// Random byte texts from an alphabet weighted to the bytes that decide escapes and UTF-8 readings.
TEST(JsonWriter, RandomByteTextsMatchTheDump) {
  const unsigned char alphabet[] = {'a', ' ', '"', '\\', 0x00, 0x1f, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0,
                                    0xbf, 0xc0, 0xc2, 0xdf, 0xe0, 0xe1, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3,
                                    0xf4, 0xf5, 0xfe, 0xff};
  std::mt19937 rng(42);
  std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 1), len(0, 24), plain(0, 3);
  for (int n = 0; n < 50000; ++n) {
    // Half the texts are mostly plain, so long runs of plain bytes meet the odd ones.
    const bool mostly_plain = n % 2 == 1;
    std::string s(len(rng), '\0');
    for (auto& c : s) c = static_cast<char>(mostly_plain && plain(rng) ? 'a' : alphabet[pick(rng)]);
    ASSERT_EQ(written_string(s), dump_compact(Json(s))) << testing::PrintToString(s);
  }
}

TEST(JsonWriter, NumbersInTheDumpsForm) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double cases[] = {0.0,  -0.0, 2.0,    -4.0,  0.1,     1.0 / 3.0, 2.51,   1e15,    1e16,    123456789012345678.0,
                          1e-4, 1e-5, 5e-324, DBL_MAX, -DBL_MIN, 1752586205.0, 12.35, 0.30000000000000004, nan, inf, -inf};
  for (double v : cases) EXPECT_EQ(written_number(v), dump_compact(Json(v))) << v;

  JsonWriter w;
  w.begin_array()
      .integer(std::numeric_limits<long long>::min())
      .integer(0)
      .integer(std::numeric_limits<long long>::max())
      .end_array();
  EXPECT_EQ(w.take(), "[-9223372036854775808,0,9223372036854775807]");
}

// Keys and values written in order, nested containers and whole documents inside the text.
TEST(JsonWriter, StructureMatchesTheDocumentBuiltInTheSameOrder) {
  const Json inner = Json::parse(R"({"z":1,"a":[true,null,{"k\"ey":"v\u00e9"}],"u":18446744073709551615,"e":{},
                                     "f":-0.0,"l":[]})");
  Json doc = Json::object();
  doc["s"] = "x";
  doc["n"] = nullptr;
  doc["b"] = false;
  doc["inner"] = inner;
  doc["empty_obj"] = Json::object();
  doc["empty_arr"] = Json::array();
  doc["list"] = Json::array({1.5, "t", Json::array({Json::object()})});
  doc["opt"] = nullptr;
  doc["d"] = std::nan("");

  JsonWriter w(8);
  w.begin_object();
  w.key("s").str("x").key("n").null().key("b").boolean(false).key("inner").json(inner);
  w.key("empty_obj").begin_object().end_object().key("empty_arr").begin_array().end_array();
  w.key("list").begin_array().num(1.5).str("t").begin_array().begin_object().end_object().end_array().end_array();
  w.key("opt").str_or_null(std::nullopt).key("d").num(std::nan(""));
  w.end_object();
  EXPECT_EQ(w.take(), dump_compact(doc));
  EXPECT_EQ(json_text(doc), dump_compact(doc));
}
