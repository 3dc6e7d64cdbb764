#include "core/claude_client.hpp"

#include <gtest/gtest.h>

using namespace zetrona;
using core::JsonSyntaxError;
using Kind = JsonSyntaxError::Kind;

TEST(JsonScanner, ReportsWhereAndWhy) {
  struct Case {
    std::string text;
    std::optional<Kind> kind;
    size_t offset;
  } cases[] = {
      {R"({"a": [1, -0.5e+3, true, null, {"b": "x\u00e9\n"}]})", std::nullopt, 0},
      {R"({"a" 1})", Kind::expecting_colon, 5},
      {R"([1 2])", Kind::expecting_comma, 3},
      {"{\"a\": 1\n \"b\": 2}", Kind::expecting_comma, 9},
      {R"({"a":1,})", Kind::expecting_property_name, 7},
      {R"([1,])", Kind::expecting_value, 3},
      {R"({"a": "cut)", Kind::unterminated_string, 6},
      {R"(["a\qb"])", Kind::invalid_escape, 3},
      {R"(["\u12G4"])", Kind::invalid_escape, 2},
      {"[\"a\tb\"]", Kind::invalid_control_character, 3},
      {R"({} x)", Kind::extra_data, 3},
      {R"(01)", Kind::extra_data, 1},
      {"  ", Kind::expecting_value, 2},
      {R"({'a': 1})", Kind::expecting_property_name, 1},
  };
  for (const auto& c : cases) {
    auto err = core::scan_json(c.text);
    if (!c.kind) {
      EXPECT_FALSE(err.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(err.has_value()) << c.text;
    EXPECT_EQ(err->kind, *c.kind) << c.text;
    EXPECT_EQ(err->offset, c.offset) << c.text;
  }
  // Deep nesting is scanned without recursion.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(core::scan_json(deep).has_value());
}

TEST(ExtractJson, RepairsTheUsualDefectsOfModelAnswers) {
  struct Case {
    const char* name;
    std::string raw;
    Json expected;
  } cases[] = {
      {"fenced", "Voici le JSON :\n```json\n{\"ticker\": \"ABC\", \"score\": 7}\n```\nBonne séance.",
       {{"ticker", "ABC"}, {"score", 7}}},
      {"plain fence", "```\n{\"a\": 1}\n```", {{"a", 1}}},
      {"prose around", "Analyse terminée. {\"ticker\": \"XYZ\", \"go\": true} Voilà.", {{"ticker", "XYZ"}, {"go", true}}},
      {"trailing commas", "Résultat :\n```json\n{\n  \"a\": [1, 2,],\n  \"b\": \"x\",\n}\n```",
       {{"a", {1, 2}}, {"b", "x"}}},
      {"missing comma inline", R"({"a": 1 "b": 2})", {{"a", 1}, {"b", 2}}},
      {"missing comma at line end", "{\n  \"a\": \"x\"\n  \"b\": [1]\n  \"c\": null\n}",
       {{"a", "x"}, {"b", {1}}, {"c", nullptr}}},
      {"stray quote", R"({"note": "il a dit "bonjour" hier", "x": 1})", {{"note", "il a dit 'bonjour' hier"}, {"x", 1}}},
      {"stray quote closing at line end", "{\"a\": \"il dit \"oui\"\n\"b\": 1}", {{"a", "il dit 'oui"}, {"b", 1}}},
      {"cut inside a string", R"({"verdict": "go", "reason": "le volume mont)",
       {{"verdict", "go"}, {"reason", "le volume mont"}}},
      {"cut inside a list", "{\"ranked\": [{\"t\": \"A\"}, {\"t\": \"B\"", {{"ranked", {{{"t", "A"}}}}}},
      {"non-ASCII before a missing comma", "{\"é\": \"ç\"\n\"ü\": 2}", {{"é", "ç"}, {"ü", 2}}},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(core::_extract_json(c.raw), c.expected) << c.name;
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
  }
}

// Code fences where a model puts them: inside a text value, inside a list item, around the
// object, in the prose. Every key the answer holds comes back, or the answer is refused; a text
// cut short is never "repaired" into a shorter record.
TEST(ExtractJson, FenceTableKeepsEveryKeyOrFails) {
  const std::string go = R"({"verdict": "GO", "note": "voir ```ici```", "stop": 2.1, "target": 2.9})";
  const Json go_json = {{"verdict", "GO"}, {"note", "voir ```ici```"}, {"stop", 2.1}, {"target", 2.9}};
  const std::string ranked =
      R"({"ranked": [{"t": "A"}, {"t": "B", "why": "```json {\"x\": 1}```"}, {"t": "C"}], "n": 3})";
  const Json ranked_json = {{"ranked", {{{"t", "A"}}, {{"t", "B"}, {"why", "```json {\"x\": 1}```"}}, {{"t", "C"}}}},
                            {"n", 3}};
  struct Case {
    const char* name;
    std::string raw;
    Json expected;  // null: refused with JsonDecodeError
  } cases[] = {
      {"fence inside a text, bare", go, go_json},
      {"fence inside a text, in a json fence", "```json\n" + go + "\n```", go_json},
      {"fence inside a text, one fence only", "```json\n{\"note\": \"voir ```ici\", \"stop\": 2.1}\n```",
       {{"note", "voir ```ici"}, {"stop", 2.1}}},
      {"fence inside a list item", "```json\n" + ranked + "\n```", ranked_json},
      {"fences before and after the object", "Lance ```scan``` puis :\n" + go + "\nEnsuite ```fin```.", go_json},
      {"prose with braces around a json fence", "Plan {A} :\n```json\n" + go + "\n```\nFin {B}.", go_json},
      {"prose and a bare fence", "Voici :\n```\n" + ranked + "\n```\nBonne séance {ok}.", ranked_json},
      {"fence inside a text and a trailing comma", "```json\n{\"a\": \"```\", \"b\": [1, 2,],}\n```",
       {{"a", "```"}, {"b", {1, 2}}}},
      // Truncated answers: a value after a nested object survives the cut at the last brace.
      {"truncated after a nested object",
       "```json\n{\"verdict\": {\"go\": true}, \"stop\": 2.1, \"reason\": \"le vol",
       {{"verdict", {{"go", true}}}, {"stop", 2.1}, {"reason", "le vol"}}},
      {"real truncated scan answer",
       "```json\n{\"status\": \"ok\", \"candidate\": {\"ticker\": \"ABC\", \"score\": 8}, \"ranked\": "
       "[{\"ticker\": \"ABC\", \"score\": 8}, {\"ticker\": \"DEF\", \"sc",
       {{"status", "ok"}, {"candidate", {{"ticker", "ABC"}, {"score", 8}}}, {"ranked", {{{"ticker", "ABC"}, {"score", 8}}}}}},
      {"truncated where every repair loses a key", "{\"a\": {\"x\": 1}, \"b\": [1, {\"c\": 2", nullptr},
      {"stray quote before a fence in a text", "```json\n{\"note\": \"il dit \"voir ```ici```\" ok\", \"stop\": 2.1}\n```",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    std::optional<Json> got;
    try {
      got = core::_extract_json(c.raw);
    } catch (const core::JsonDecodeError&) {
    }
    const std::string printed = ::testing::internal::GetCapturedStdout();
    if (c.expected.is_null()) {
      EXPECT_FALSE(got) << got->dump();
    } else {
      EXPECT_EQ(got, c.expected) << printed;
    }
  }

  // A refused repair says which keys it would have lost.
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(core::_extract_json("{\"a\": {\"x\": 1}, \"b\": [1, {\"c\": 2"), core::JsonDecodeError);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("réparation refusée — clés perdues : b, c"), std::string::npos);
}

TEST(ExtractJson, AnswerWithoutAnObjectRaisesWithTheFirstFailure) {
  ::testing::internal::CaptureStdout();
  try {
    core::_extract_json("Je ne peux pas analyser ce ticker aujourd'hui.");
    ADD_FAILURE() << "no error";
  } catch (const core::JsonDecodeError& e) {
    EXPECT_EQ(e.pos(), 0u);
    EXPECT_EQ(e.msg(), "valeur attendue");
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("⚠️ _extract_json : échec repair — pos=0 msg=valeur attendue"), std::string::npos);
  EXPECT_NE(out.find("DUMP BRUT COMPLET"), std::string::npos);
  EXPECT_NE(out.find("FIN DUMP"), std::string::npos);

  // Positions count characters, not bytes; a long dump is cut.
  ::testing::internal::CaptureStdout();
  std::string big = "{\"é\": " + std::string(20000, 'x') + "}";
  try {
    core::_extract_json(big);
    ADD_FAILURE() << "no error";
  } catch (const core::JsonDecodeError& e) {
    EXPECT_EQ(e.pos(), 6u);
  }
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("...[+4007 chars tronqués]"), std::string::npos);
}

TEST(RepairQuotes, StrayQuotesBecomeApostrophes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"({"a": "x "y" z"})", R"({"a": "x 'y' z"})"},
      {R"({"a": "fin"})", R"({"a": "fin"})"},
      {R"({"a": "esc \" ok"})", R"({"a": "esc \" ok"})"},
      {"{\"a\": \"v\"\n  \"b\": 1}", "{\"a\": \"v\"\n  \"b\": 1}"},
      {R"({"a": "v" "b": 1})", R"({"a": "v' 'b": 1})"},  // no line end: read as one value
      {R"(["a", "b"])", R"(["a", "b"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::_repair_unescaped_quotes(c.in), c.out) << c.in;
}
