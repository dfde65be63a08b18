/*
 * Tests the JSON layer: AppendJsonString escaping, JsonWriter's compact and indented output, and
 * the two parsers. ParseJson reads the first value and ignores whatever follows, while
 * ParseJsonDocument requires the whole text to be one document and reports errors by line and
 * column without quoting the input. Both parsers limit nesting depth. ParseJson also limits the
 * number of values relative to the text size, and it can take a JsonShape that builds only the
 * members it names. JsonFields then reads typed members from a parsed value, leaving targets
 * untouched for missing or null keys and naming the field and type on a mismatch.
 */
#include "base/json.h"
#include "base/json_bounds.h"
#include "base/strings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "base/strings.h"

namespace meshkeep::base {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Returns s quoted and escaped, exactly as AppendJsonString appends it to an empty string.
std::string Quoted(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

TEST(JsonStringTest, EscapesLikeTheOtherNodes) {
  struct Row {
    const char* name;
    std::string in;
    std::string want;
  };
  const Row rows[] = {
      {"plain", "hello world", R"("hello world")"},
      {"empty", "", R"("")"},
      {"html", "a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"quote and backslash", "say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      {"short escapes", "\n\r\t", R"("\n\r\t")"},
      {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"delete is plain", "\x7f", "\"\x7f\""},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"multibyte kept", "caf\u00e9 \u20ac \U0001F600", "\"caf\u00e9 \u20ac \U0001F600\""},
      {"replacement char kept", "\ufffd", "\"\ufffd\""},
      {"invalid byte", "a\xffz", R"("a\ufffdz")"},
      {"truncated sequence", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"truncated at end", "x\xf0\x9f\x98", R"("x\ufffd\ufffd\ufffd")"},
      {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"surrogate half", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"lone continuation", "\x80z", R"("\ufffdz")"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Quoted(r.in), r.want);
  }
}

TEST(JsonStringTest, EveryControlCharacterIsEscaped) {
  for (int c = 0; c < 0x20; ++c) {
    SCOPED_TRACE(c);
    const std::string out = Quoted(std::string(1, static_cast<char>(c)));
    // Every output byte must be 0x20 or above so no raw control survives, and parsing the output
    // must give back the original character.
    for (char ch : out) EXPECT_GE(static_cast<unsigned char>(ch), 0x20);
    auto back = ParseJson(out);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->get<std::string>(), std::string(1, static_cast<char>(c)));
  }
}

// The same document in both layouts: every container shape that matters.
void WriteSample(JsonWriter& w) {
  w.BeginObject();
  w.Key("a");
  w.Int(1);
  w.Key("b");
  w.BeginArray();
  w.EndArray();
  w.Key("c");
  w.BeginObject();
  w.EndObject();
  w.Key("d");
  w.Null();
  w.Key("e");
  w.BeginArray();
  w.Int(1);
  w.String("x");
  w.EndArray();
  w.Key("f");
  w.BeginObject();
  w.Key("g");
  w.Bool(false);
  w.Key("h");
  // An empty object inside an array inside an object checks that commas and indentation are
  // tracked separately at each level.
  w.BeginArray();
  w.BeginObject();
  w.EndObject();
  w.EndArray();
  w.EndObject();
  w.EndObject();
}

// Compact output has no white space at all, not even after colons or commas.
TEST(JsonWriterTest, CompactLayout) {
  JsonWriter w;
  WriteSample(w);
  EXPECT_EQ(w.str(), R"({"a":1,"b":[],"c":{},"d":null,"e":[1,"x"],"f":{"g":false,"h":[{}]}})");
}

TEST(JsonWriterTest, IndentedLayoutHasTwoSpacesAndNoTrailingNewline) {
  JsonWriter w(/*indent=*/true);
  WriteSample(w);
  // Empty containers stay on one line as [] and {} even when indented. Filled ones put each
  // element on its own line two spaces deeper, with the closing bracket back at the parent's
  // depth.
  EXPECT_EQ(w.str(),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [],\n"
            "  \"c\": {},\n"
            "  \"d\": null,\n"
            "  \"e\": [\n"
            "    1,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"f\": {\n"
            "    \"g\": false,\n"
            "    \"h\": [\n"
            "      {}\n"
            "    ]\n"
            "  }\n"
            "}");
}

TEST(JsonWriterTest, TopLevelScalarsAndEmptyContainers) {
  struct Row {
    const char* name;
    void (*write)(JsonWriter&);
    const char* want;
  };
  // Each row is written in both layouts and must come out the same, since a top-level scalar or
  // empty container has nothing to indent. Time output trims trailing zeros from the fraction, so
  // 120000000 ns gives .12.
  const Row rows[] = {
      {"null", [](JsonWriter& w) { w.Null(); }, "null"},
      {"empty object",
       [](JsonWriter& w) {
         w.BeginObject();
         w.EndObject();
       },
       "{}"},
      {"empty array",
       [](JsonWriter& w) {
         w.BeginArray();
         w.EndArray();
       },
       "[]"},
      {"true", [](JsonWriter& w) { w.Bool(true); }, "true"},
      {"int64 min", [](JsonWriter& w) { w.Int(std::numeric_limits<int64_t>::min()); },
       "-9223372036854775808"},
      {"int64 max", [](JsonWriter& w) { w.Int(std::numeric_limits<int64_t>::max()); }, "9223372036854775807"},
      {"uint64 max", [](JsonWriter& w) { w.Uint(std::numeric_limits<uint64_t>::max()); },
       "18446744073709551615"},
      {"time", [](JsonWriter& w) { w.Time(Time::FromUnix(1700000000, 120000000)); },
       R"("2023-11-14T22:13:20.12Z")"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    for (bool indent : {false, true}) {
      JsonWriter w(indent);
      r.write(w);
      EXPECT_EQ(w.str(), r.want) << "indent=" << indent;
    }
  }
}

TEST(JsonWriterTest, RawValuesTakeTheirPlaceAmongOthers) {
  JsonWriter w;
  w.BeginArray();
  // The raw text is inserted as given, and the writer still puts a comma before the next value.
  w.Raw(R"({"k":1})");
  w.Int(2);
  w.EndArray();
  EXPECT_EQ(w.str(), R"([{"k":1},2])");
}

TEST(JsonWriterTest, KeysAreEscapedToo) {
  JsonWriter w;
  w.BeginObject();
  // Keys go through the same escaping as string values.
  w.Key("<k>");
  w.String("v");
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"\u003ck\u003e":"v"})");
}

TEST(ParseJsonTest, ReadsOnlyTheFirstValue) {
  struct Row {
    const char* in;
    const char* want;  // dump of the parsed value
  };
  // Anything after the first complete value is ignored, even with no white space in between, and
  // leading white space is skipped.
  const Row rows[] = {
      {R"({"a":1} {"b":2})", R"({"a":1})"},
      {R"({"a":1}{"b":2})", R"({"a":1})"},
      {"{\"a\":1}\n", R"({"a":1})"},
      {R"( [1,2] trailing junk)", "[1,2]"},
      {"\n\t null", "null"},
      {R"("s" "t")", R"("s")"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    auto j = ParseJson(r.in);
    ASSERT_TRUE(j) << j.error().message();
    EXPECT_EQ(j->dump(), r.want);
  }
}

TEST(ParseJsonTest, BadInputFails) {
  // A raw control character inside a string is rejected like the other malformed texts. Each
  // message must be non-empty and must not carry the exception prefix.
  for (const char* in : {"", "   \n", "{", R"({"a":)", "nul", "{'a':1}", R"({"a":1,})", "[1,]", "\"\x01\""}) {
    SCOPED_TRACE(in);
    auto j = ParseJson(in);
    ASSERT_FALSE(j);
    EXPECT_FALSE(j.error().message().empty());
    EXPECT_THAT(j.error().message(), ::testing::Not(StartsWith("[json.exception")));
  }
}

TEST(ParseJsonTest, NestingIsLimited) {
  // Builds depth openers followed by depth closers; depth 2 with [ and ] gives "[[]]".
  auto nested = [](size_t depth, char open, char close) {
    std::string s(depth, open);
    return s + std::string(depth, close);
  };
  // Exactly kMaxJsonDepth levels parse for arrays and for objects, and one more fails. The
  // 100000-deep unclosed inputs must report depth rather than the unexpected end, so the limit is
  // checked while nesting grows.
  EXPECT_TRUE(ParseJson(nested(kMaxJsonDepth, '[', ']')));
  std::string objects;
  for (size_t i = 0; i < kMaxJsonDepth; ++i) objects += R"({"a":)";
  objects += "1" + std::string(kMaxJsonDepth, '}');
  EXPECT_TRUE(ParseJson(objects));
  for (const std::string& deep : {nested(kMaxJsonDepth + 1, '[', ']'), std::string(100000, '['),
                                  "{\"a\":" + std::string(100000, '[')}) {
    auto j = ParseJson(deep);
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error().message(), "exceeded max depth");
  }
}

TEST(ParseJsonTest, ValuesAreLimitedByTheSizeOfTheText) {
  // Dense filler: one value per two bytes, far past the limit.
  std::string dense = "[";
  for (int i = 0; i < 200000; ++i) dense += "0,";
  dense += "0]";
  auto j = ParseJson(dense);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().message(), "document holds more values than its size allows");
  // The same number of values with the room records take is fine.
  std::string roomy = "[";
  // Each element here takes fourteen bytes, the quoted subnet plus a comma, so the same 200000
  // values fit within the allowance.
  for (int i = 0; i < 200000; ++i) roomy += "\"10.1.0.0/16\",";
  roomy += "0]";
  EXPECT_TRUE(ParseJson(roomy)) << "lists of subnets are the densest real documents";
  // Small documents get a floor, however dense.
  std::string small = "[0";
  // These are kMaxJsonDepth-free flat zeros: kJsonMinValues - 1 of them in one array, as dense as
  // the failing case, and they still parse because the count stays within the floor.
  for (size_t i = 1; i < kJsonMinValues - 1; ++i) small += ",0";
  EXPECT_TRUE(ParseJson(small + "]"));
}

TEST(ParseJsonTest, ShapesBuildOnlyWhatTheyName) {
  using K = JsonShape::Kind;
  // A default JsonShape accepts any content, as "free" shows. Objects name their children in the
  // member list, while lists and maps name one element shape through the pointer.
  const JsonShape scalar{K::kScalar, {}, nullptr};
  const JsonShape texts{K::kList, {}, &scalar};
  const JsonShape item{K::kObject, {{"name", &scalar}}};
  const JsonShape items{K::kMap, {}, &item};
  const JsonShape anything{};
  const JsonShape root{K::kObject,
                       {{"a", &scalar}, {"list", &texts}, {"items", &items}, {"free", &anything}}};
  struct Row {
    const char* in;
    const char* want;  // dump of what was built
  };
  // Members not named in the shape are dropped with all their content. A map keeps every key but
  // builds each value by its element shape.
  const Row rows[] = {
      {R"({"a":1,"b":2})", R"({"a":1})"},
      {R"({"b":{"deep":[1,{"x":[2]}]},"a":"s"})", R"({"a":"s"})"},
      {R"({"list":["x","y"],"z":[[[]]]})", R"({"list":["x","y"]})"},
      {R"({"items":{"k":{"name":"n","junk":[1,2,3]},"l":{}}})", R"({"items":{"k":{"name":"n"},"l":{}}})"},
      {R"({"free":{"any":[1,{"thing":true}]}})", R"({"free":{"any":[1,{"thing":true}]}})"},
      // A container where a scalar or another kind belongs stays, empty, so
      // decoding can name the type it found.
      {R"({"a":[1,2,3]})", R"({"a":[]})"},
      {R"({"a":{"x":1}})", R"({"a":{}})"},
      {R"({"list":{"x":"y"}})", R"({"list":{}})"},
      {R"({"items":[{"name":"n"}]})", R"({"items":[]})"},
      {R"([0,0,0,0])", "[]"},
      {R"({"list":[["x"],"y"]})", R"({"list":[[],"y"]})"},
      {R"("top")", R"("top")"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    // With a shape, ParseJson returns only the parts it built, so dump shows what was kept.
    auto j = ParseJson(r.in, root);
    ASSERT_TRUE(j) << j.error().message();
    EXPECT_EQ(j->dump(), r.want);
  }

  // What is skipped costs no values: a huge unknown member is fine, and
  // syntax and depth are still checked inside it.
  std::string padded = R"({"pad":[)";
  // 300000 zeros at two bytes each would break the value limit if they were counted, so passing
  // here shows that skipped content is free.
  for (int i = 0; i < 300000; ++i) padded += "0,";
  padded += R"(0],"a":1})";
  auto big = ParseJson(padded, root);
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->dump(), R"({"a":1})");
  // A syntax error inside a skipped member still fails the whole parse.
  EXPECT_FALSE(ParseJson(R"({"pad":[1,}],"a":1})", root));
  auto deep = ParseJson(R"({"pad":)" + std::string(100000, '['), root);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "exceeded max depth");
}

TEST(ParseJsonTest, ErrorsQuoteLittleOfTheInput) {
  // A raw newline after a megabyte of text makes the parse fail far in. The message must stay
  // under kMaxQuotedInputBytes plus a margin, with the excerpt cut and ending in "...".
  const std::string huge = "\"" + std::string(1 << 20, 'x') + "\n\"";
  auto j = ParseJson(huge);
  ASSERT_FALSE(j);
  EXPECT_LT(j.error().message().size(), kMaxQuotedInputBytes + 200) << j.error().message().substr(0, 300);
  EXPECT_THAT(j.error().message(), HasSubstr("last read: '\"xxx"));
  EXPECT_THAT(j.error().message(), ::testing::EndsWith("xxx...'"));
  // Short inputs are quoted whole.
  auto short_bad = ParseJson("[1,x]");
  ASSERT_FALSE(short_bad);
  // Nothing is cut here, so the excerpt ends without an ellipsis.
  EXPECT_THAT(short_bad.error().message(), HasSubstr("last read: '1,x'"));
}

TEST(ParseJsonTest, NumbersTooLargeForADoubleStillParse) {
  // Both parsers keep out-of-range numbers such as 1e400 and 1e-400 as numbers instead of failing,
  // and a quoted "1e400" stays a string.
  for (auto parse : {&ParseJson, &ParseJsonDocument}) {
    auto j = parse(R"({"a": 1e400, "b": [-2E+999, "1e400", 10], "c": 1e-400, "d": 7})");
    ASSERT_TRUE(j) << j.error().message();
    EXPECT_TRUE((*j)["a"].is_number());
    EXPECT_EQ((*j)["b"][1], "1e400");
    EXPECT_EQ((*j)["b"][2], 10);
    EXPECT_EQ((*j)["d"], 7);
  }
}

TEST(ParseJsonDocumentTest, ErrorsGivePositionAndKindOnly) {
  struct Row {
    std::string in;
    std::string want;
  };
  // Errors give a line and column but never quote the text. Columns count from 1, and trailing
  // data is placed at its first byte: in "{"a": 1} 2" the 2 is at column 10, and a NUL right after
  // the document is at column 9.
  const std::vector<Row> rows = {
      {"", "empty document"},
      {" \n ", "empty document"},
      {"{\"a\": 1} 2", "line 1, column 10: data after the document"},
      {"{\"a\": 1}\n\n  {\"secret\": 1}", "line 3, column 3: data after the document"},
      // The decoder stops at a NUL as if the text ended there.
      {std::string("{\"a\": 1}\0{\"secret\": 1}", 22), "line 1, column 9: data after the document"},
      {std::string("{\"a\": 1}\n\0", 10), "line 2, column 1: data after the document"},
      {"{\"a\":\n  \"secretsecret\x01\"}",
       "line 2, column 16: syntax error while parsing value - invalid string: control character U+0001 (SOH) "
       "must be escaped to \\u0001"},
      {"{\"a\": secretsecret}", "line 1, column 7: syntax error while parsing value - invalid literal"},
      {"{\"a\": \"secretsecret",
       "line 1, column 20: syntax error while parsing value - invalid string: missing closing quote"},
      {"[1,",
       "line 1, column 4: syntax error while parsing value - unexpected end of input; expected '[', '{', or "
       "a literal"},
      {std::string(kMaxJsonDepth + 1, '['), "exceeded max depth"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    auto j = ParseJsonDocument(r.in);
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error().message(), r.want);
    // No message may contain "secret", so the string and literal errors must describe the fault
    // without echoing the input.
    EXPECT_THAT(j.error().message(), ::testing::Not(HasSubstr("secret")));
  }
  // White space on both sides of the single document is allowed.
  EXPECT_TRUE(ParseJsonDocument(" {\"a\": [1, 2]} \n\t"));
}

TEST(ParseJsonTest, IntegersStayExact) {
  // Each integer must come back through JsonFields with no loss, including the full uint64 maximum
  // and the int64 minimum.
  auto j = ParseJson(R"({"v":9007199254740993,"u":18446744073709551615,"n":-9223372036854775808})");
  ASSERT_TRUE(j);
  JsonFields f(*j, "r");
  int64_t v = 0, n = 0;
  uint64_t u = 0;
  ASSERT_TRUE(f.Int("v", v));
  ASSERT_TRUE(f.Uint("u", u));
  ASSERT_TRUE(f.Int("n", n));
  EXPECT_EQ(v, 9007199254740993);
  EXPECT_EQ(u, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(n, std::numeric_limits<int64_t>::min());
}

TEST(JsonFieldsTest, WrongTypesAreRejectedWithTheFieldName) {
  auto j = ParseJson(R"({
    "s": 5, "i": "5", "f": 1.5, "big": 9223372036854775808, "neg": -1,
    "b": "true", "t": 17, "tbad": "yesterday", "l": "x", "le": [1], "m": [], "me": {"k": 1}
  })");
  ASSERT_TRUE(j);
  JsonFields f(*j, "rec");
  std::string s;
  int64_t i = 0;
  int small = 0;
  uint64_t u = 0;
  bool b = false;
  Time t;
  std::optional<Time> ot;
  std::optional<std::vector<std::string>> l;
  std::map<std::string, std::string> m;

  struct Row {
    const char* name;
    Status status;
    const char* want;
  };
  // Each row calls its reader while the table is built, so status holds that call's result. The
  // message names the target's kind, so an int target still reports int64, and list and map
  // messages name the element type when the fault is inside.
  const Row rows[] = {
      {"number into string", f.Str("s", s), "json: cannot unmarshal number into rec.s of type string"},
      {"string into int", f.Int("i", i), "json: cannot unmarshal string into rec.i of type int64"},
      {"float into int", f.Int("f", i), "json: cannot unmarshal number into rec.f of type int64"},
      {"too big for int64", f.Int("big", i), "json: cannot unmarshal number into rec.big of type int64"},
      {"too big for int", f.Int("big", small), "json: cannot unmarshal number into rec.big of type int64"},
      {"negative into uint", f.Uint("neg", u), "json: cannot unmarshal number into rec.neg of type uint64"},
      {"float into uint", f.Uint("f", u), "json: cannot unmarshal number into rec.f of type uint64"},
      {"string into bool", f.Bool("b", b), "json: cannot unmarshal string into rec.b of type bool"},
      {"number into time", f.Time("t", t), "json: cannot unmarshal number into rec.t of type time"},
      {"number into optional time", f.OptTime("t", ot),
       "json: cannot unmarshal number into rec.t of type time"},
      {"string into list", f.StrList("l", l), "json: cannot unmarshal string into rec.l of type []string"},
      {"number in list", f.StrList("le", l), "json: cannot unmarshal number into rec.le of type string"},
      {"array into map", f.StrMap("m", m),
       "json: cannot unmarshal array into rec.m of type map[string]string"},
      {"number in map", f.StrMap("me", m), "json: cannot unmarshal number into rec.me of type string"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), r.want);
  }
  // A string that is not a time fails with a parse message that starts with the quoted text, not
  // with the type-mismatch form.
  auto bad_time = f.Time("tbad", t);
  ASSERT_FALSE(bad_time);
  EXPECT_THAT(bad_time.error().message(), StartsWith("parsing time \"yesterday\""));
}

TEST(JsonFieldsTest, MissingKeysAndNullLeaveTargetsAlone) {
  auto j = ParseJson(
      R"({"s": null, "i": null, "l": null, "t": null, "m": null, "b": null, "unknown": [1, {"x": 2}]})");
  ASSERT_TRUE(j);
  JsonFields f(*j, "rec");
  std::string s = "keep";
  int64_t i = 7;
  bool b = true;
  Time t = Time::FromUnix(5, 0);
  std::optional<Time> ot;
  std::optional<std::vector<std::string>> l;
  std::map<std::string, std::string> m;
  // Both an explicit null and a missing key succeed without writing anything, for every reader.
  for (const char* key : {"s", "absent"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(f.Str(key, s));
    EXPECT_TRUE(f.Int(key, i));
    EXPECT_TRUE(f.Bool(key, b));
    EXPECT_TRUE(f.Time(key, t));
    EXPECT_TRUE(f.OptTime(key, ot));
    EXPECT_TRUE(f.StrList(key, l));
    EXPECT_TRUE(f.StrMap(key, m));
  }
  // A null list leaves the optional empty, whereas [] sets it to an empty vector, as the next test
  // shows.
  EXPECT_TRUE(f.StrList("l", l));
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(i, 7);
  EXPECT_TRUE(b);
  EXPECT_EQ(t.Unix(), 5);
  EXPECT_FALSE(ot.has_value());
  EXPECT_FALSE(l.has_value());
  EXPECT_TRUE(m.empty());
}

TEST(JsonFieldsTest, ListsTellEmptyFromAbsent) {
  auto j = ParseJson(R"({"empty": [], "two": ["a", "b"]})");
  ASSERT_TRUE(j);
  JsonFields f(*j, "rec");
  std::optional<std::vector<std::string>> empty, two;
  ASSERT_TRUE(f.StrList("empty", empty));
  ASSERT_TRUE(f.StrList("two", two));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(two, (std::vector<std::string>{"a", "b"}));
}

TEST(JsonFieldsTest, ObjectsOnlyWhereObjectsBelong) {
  // Null is accepted as an object, so an absent record reads as empty; any other type fails with
  // its type named.
  EXPECT_TRUE(JsonFields::CheckObject(Json::object(), "x"));
  EXPECT_TRUE(JsonFields::CheckObject(Json(nullptr), "x"));
  auto bad = JsonFields::CheckObject(Json::array(), "State");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "json: cannot unmarshal array into State of type object");
  // Reading fields of something that is not an object finds nothing.
  const Json number(42);
  // Over a non-object, Get returns nullptr instead of failing.
  JsonFields f(number, "x");
  EXPECT_EQ(f.Get("a"), nullptr);
}

TEST(JsonFieldsTest, TimesKeepTheirOffset) {
  auto j = ParseJson(R"({"t": "2024-03-01T12:30:00.5+02:00"})");
  ASSERT_TRUE(j);
  JsonFields f(*j, "rec");
  Time t;
  ASSERT_TRUE(f.Time("t", t));
  // The +02:00 offset is kept as 7200 seconds, and formatting writes that offset and the trimmed
  // fraction .5 back out.
  EXPECT_EQ(t.OffsetSeconds(), 7200);
  EXPECT_EQ(t.FormatRFC3339Nano(), "2024-03-01T12:30:00.5+02:00");
}

}  // namespace
}  // namespace meshkeep::base
