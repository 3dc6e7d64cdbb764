#include "platform/json.hpp"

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
