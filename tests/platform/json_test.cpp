#include "platform/json.hpp"
#include "platform/json_parse.hpp"

#include <gtest/gtest.h>

using namespace zetrona;
using namespace zetrona::platform;

TEST(JsonHelpers, TypedReadsKeepNullAndAbsentApart) {
  Json o = Json::parse(R"({"n": 2.5, "t": " 3.25 ", "bad": "3x", "nul": null, "b": true, "hex": "0x10",
                           "one": 1, "zero": 0, "f": "false", "inf": "inf"})");
  EXPECT_EQ(get_number(o, "n"), 2.5);
  EXPECT_EQ(get_number(o, "t"), 3.25);
  EXPECT_FALSE(get_number(o, "bad"));
  EXPECT_FALSE(get_number(o, "hex"));
  EXPECT_FALSE(get_number(o, "inf"));
  EXPECT_FALSE(get_number(o, "nul"));
  EXPECT_FALSE(get_number(o, "b"));
  EXPECT_TRUE(has_key(o, "nul"));
  EXPECT_FALSE(has_key(o, "absent"));
  EXPECT_EQ(num_or(o, "absent", 7.0), 7.0);
  EXPECT_EQ(get_int(o, "t"), 3);
  EXPECT_EQ(num_or_null(std::numeric_limits<double>::infinity()), Json(nullptr));
  EXPECT_EQ(num_or_null(std::optional<double>{}), Json(nullptr));
}

// Whole numbers past a long long are unreadable, never wrapped; whole texts are read exactly.
TEST(JsonHelpers, IntegersOutOfRangeAreUnreadable) {
  const Json o = Json::parse(R"({"u64max": 18446744073709551615, "i64max": 9223372036854775807,
      "i64min": -9223372036854775808, "past": 9223372036854775808, "big": 1e19, "neg": -1e300,
      "t_u64max": "18446744073709551615", "t_exact": "9007199254740993", "t_neg": " -42 ", "t_plus": "+7",
      "t_past": "-9223372036854775809", "frac": -2.75, "t_frac": "1.5e3", "edge": 9.2233720368547748e18})");
  struct Case {
    const char* key;
    std::optional<long long> want;
  } cases[] = {
      {"u64max", std::nullopt},
      {"i64max", std::numeric_limits<long long>::max()},
      {"i64min", std::numeric_limits<long long>::min()},
      {"past", std::nullopt},
      {"big", std::nullopt},
      {"neg", std::nullopt},
      {"t_u64max", std::nullopt},
      {"t_exact", 9007199254740993LL},
      {"t_neg", -42},
      {"t_plus", 7},
      {"t_past", std::nullopt},
      {"frac", -2},
      {"t_frac", 1500},
      {"edge", 9223372036854774784LL},
  };
  for (const auto& c : cases) EXPECT_EQ(get_int(o, c.key), c.want) << c.key;
  EXPECT_EQ(int_or(o, "u64max", 5), 5);
}

TEST(JsonHelpers, SwitchesAreReadStrictly) {
  Json o = Json::parse(R"({"a": true, "b": "false", "c": 1, "d": 0, "e": "yes", "f": 2, "g": null})");
  EXPECT_EQ(get_bool(o, "a"), true);
  EXPECT_EQ(get_bool(o, "b"), false);
  EXPECT_EQ(get_bool(o, "c"), true);
  EXPECT_EQ(get_bool(o, "d"), false);
  EXPECT_FALSE(get_bool(o, "e"));
  EXPECT_FALSE(get_bool(o, "f"));
  EXPECT_FALSE(get_bool(o, "g"));
  EXPECT_FALSE(bool_or(o, "b", true));
}

TEST(JsonHelpers, DumpKeepsOrderAndNonAsciiAndSurvivesBadUtf8) {
  Json o = Json::object();
  o["z"] = "é";
  o["a"] = 1;
  EXPECT_EQ(dump_pretty(o), "{\n  \"z\": \"é\",\n  \"a\": 1\n}");
  o["bad"] = std::string("x\xC3");
  EXPECT_NO_THROW(dump_compact(o));
  std::string err;
  EXPECT_FALSE(parse_json("{\"a\": }", &err));
  EXPECT_NE(err.find("octet"), std::string::npos);
  EXPECT_EQ(parse_json("\xEF\xBB\xBF{\"a\":1}")->at("a"), 1);
}

TEST(JsonHelpers, OutsideTextThatDoesNotReadIsNoValueAndNeverAnException) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_in_object = "{\"a\":" + std::string(600, '{') + "}";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"1e400", "1e400"},
      {"-1e400", "-1e400"},
      {"1e400 in a record", R"({"BTC/USD":{"qty":1e400,"avg_cost":100}})"},
      {"deep arrays", deep},
      {"deep objects", deep_in_object},
      {"invalid UTF-8 in a string", "{\"a\":\"x\xC3\x28\"}"},
      {"invalid UTF-8 outside", "{\"a\":1}\xFF"},
      {"lone surrogate", R"({"a":"\ud800"})"},
      {"NUL after a record", std::string("{\"ok\":true}\0{\"ok\":false}", 24)},
      {"NUL inside a string", std::string("{\"a\":\"x\0y\"}", 11)},
  };
  for (const auto& c : cases) {
    std::string err;
    std::optional<Json> v;
    EXPECT_NO_THROW(v = parse_json(c.text, &err)) << c.name;
    EXPECT_FALSE(v.has_value()) << c.name;
    EXPECT_FALSE(err.empty()) << c.name;
  }
  // Deep text inside a string is only text; nesting up to the limit reads.
  EXPECT_TRUE(parse_json("{\"a\":\"" + std::string(1000, '[') + "\"}"));
  EXPECT_TRUE(parse_json(std::string(MAX_JSON_DEPTH, '[') + std::string(MAX_JSON_DEPTH, ']')));
  // A key given twice reads (the last one) unless the caller asks for unique keys.
  const char* dup = R"({"result":{"XXBT":"0.5","XXBT":"0"}})";
  EXPECT_EQ(parse_json(dup)->at("result").at("XXBT"), "0");
  std::string err;
  EXPECT_FALSE(parse_json(dup, ParseOptions{true}, &err));
  EXPECT_NE(err.find("double"), std::string::npos);
  EXPECT_TRUE(parse_json(R"({"a":{"k":1},"b":{"k":2},"c":[{"k":1},{"k":1}]})", ParseOptions{true}));
}
