// The JSON reader's failure texts and positions, its number kinds, and the writer's exact forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "wire/json/number_text.hpp"
#include "wire/json/reader.hpp"
#include "wire/json/writer.hpp"

namespace {

using velk::json::Kind;
using velk::json::Value;

std::string parse_error(const std::string& text) {
    try {
        velk::json::parse(text);
    } catch (const velk::json::DecodeError& e) {
        return e.what();
    }
    return "parsed";
}

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReader, SyntaxFailuresCarryTheirPosition) {
    struct Case {
        std::string input, expected;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"trux", "expected ident at line 1 column 4"},
        {"x", "expected value at line 1 column 1"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        {"\"\\uzzzz\"", "invalid escape at line 1 column 7"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {std::string("\"a\x01\""),
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"1e400", "number out of range at line 1 column 5"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"[\n1,\n]", "trailing comma at line 3 column 1"},
        {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
        {nested_arrays(128), "recursion limit exceeded at line 1 column 128"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.input), c.expected) << c.input;
}

TEST(JsonReader, AcceptsTheDeepestAllowedNestingAndSurroundingWhitespace) {
    EXPECT_EQ(parse_error(nested_arrays(127)), "parsed");
    EXPECT_EQ(parse_error(" \t\r\n{\"a\":[1,{\"b\":null}]} \n"), "parsed");
}

TEST(JsonReader, TellsNumberKindsApart) {
    Value v = velk::json::parse(
        "[0,18446744073709551615,18446744073709551616,-1,-9223372036854775808,-9223372036854775809,-0,1.5,1E2,1e-400]");
    const auto& a = v.as_array();
    EXPECT_EQ(a[0].kind(), Kind::U64);
    EXPECT_EQ(a[1].as_u64(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(a[2].kind(), Kind::F64);
    EXPECT_EQ(a[3].kind(), Kind::I64);
    EXPECT_EQ(a[3].as_i64(), -1);
    EXPECT_EQ(a[4].as_i64(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(a[5].kind(), Kind::F64);
    EXPECT_EQ(a[6].kind(), Kind::F64);
    EXPECT_TRUE(std::signbit(a[6].as_f64()));
    EXPECT_EQ(a[7].as_f64(), 1.5);
    EXPECT_EQ(a[8].as_f64(), 100.0);
    EXPECT_EQ(a[9].as_f64(), 0.0);
}

TEST(JsonReader, KeepsMembersInArrivalOrderWithDuplicates) {
    Value v = velk::json::parse(R"({"b":1,"a":2,"b":3})");
    const auto& o = v.as_object();
    ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(o[0].key, "b");
    EXPECT_EQ(o[1].key, "a");
    EXPECT_EQ(o[2].value.as_u64(), 3u);
}

TEST(JsonReader, DecodesEscapesAndSurrogatePairs) {
    Value v = velk::json::parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
    EXPECT_EQ(v.as_string(), "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
}

std::string written(const Value& v) {
    std::string out;
    velk::json::write_value(out, v);
    return out;
}

TEST(JsonWriter, EscapesExactlyTheProtocolSet) {
    std::string out;
    velk::json::write_string(out, std::string("q\"b\\/\x7f\x01\x1f\b\t\n\f\r\xC3\xA9", 15));
    EXPECT_EQ(out, "\"q\\\"b\\\\/\x7f\\u0001\\u001f\\b\\t\\n\\f\\r\xC3\xA9\"");
}

TEST(JsonWriter, WritesCompactly) {
    Value v = velk::json::parse(" { \"a\" : [ 1 , -2 , 2.5 , true , null ] , \"b\" : { } } ");
    EXPECT_EQ(written(v), R"({"a":[1,-2,2.5,true,null],"b":{}})");
}

std::string wire_f64(double d) {
    std::string out;
    velk::json::write_f64(out, d);
    return out;
}

std::string debug_f64(double d) {
    std::string out;
    velk::json::append_f64_debug(out, d);
    return out;
}

TEST(JsonWriter, FloatsInShortestRoundTripForm) {
    struct Case {
        double value;
        const char* wire;
        const char* debug;
    };
    const Case cases[] = {
        {1.0, "1.0", "1.0"},
        {0.0, "0.0", "0.0"},
        {-0.0, "-0.0", "-0.0"},
        {2.5, "2.5", "2.5"},
        {0.1, "0.1", "0.1"},
        {123456.789, "123456.789", "123456.789"},
        {1e15, "1000000000000000.0", "1000000000000000.0"},
        {1e16, "1e16", "1e16"},
        {1.5e17, "1.5e17", "1.5e17"},
        {0.0001, "0.0001", "0.0001"},
        {0.00001, "0.00001", "1e-5"},
        {1e-6, "1e-6", "1e-6"},
        {1.5e-7, "1.5e-7", "1.5e-7"},
        {-3.0, "-3.0", "-3.0"},
        {1.7976931348623157e308, "1.7976931348623157e308", "1.7976931348623157e308"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wire_f64(c.value), c.wire);
        EXPECT_EQ(debug_f64(c.value), c.debug);
    }
    EXPECT_EQ(wire_f64(std::nan("")), "null");
    EXPECT_EQ(wire_f64(INFINITY), "null");
    EXPECT_EQ(debug_f64(std::nan("")), "NaN");
    EXPECT_EQ(debug_f64(-INFINITY), "-inf");
    std::string f32;
    velk::json::write_f32(f32, 0.1f);
    EXPECT_EQ(f32, "0.1");
}

TEST(JsonWriter, ReadBackGivesTheSameFloat) {
    for (double d : {0.1, 1.0 / 3.0, 2.0 / 3.0, 1e300, 5e-324, 123456789.123456789, 9007199254740993.0}) {
        Value v = velk::json::parse(wire_f64(d));
        EXPECT_EQ(v.as_f64(), d) << wire_f64(d);
    }
}

}  // namespace

#include "wire/json_text.hpp"
#include "wire/system.hpp"

namespace {

TEST(JsonText, RecordsOutsideEnvelopesAndValueTrees) {
    using namespace velk::wire;
    auto n = from_json_text<NotificationRecord>(
        R"({"id":"a","created_at_ms":-5,"kind":"attention","title":"t","body":"b","node_id":null})");
    EXPECT_EQ(to_json_text(n), R"({"id":"a","created_at_ms":-5,"kind":"attention","title":"t","body":"b"})");
    EXPECT_EQ(
        to_debug_text(n),
        "NotificationRecord { id: \"a\", created_at_ms: -5, kind: \"attention\", session_id: None, node_id: None, "
        "title: \"t\", body: \"b\" }");
    try {
        from_json_text<OsUserInfo>(R"({"uid":1})");
        FAIL();
    } catch (const velk::json::DecodeError& e) {
        EXPECT_STREQ(e.what(), "missing field `username`");
    }
    Value tree = codec::value_tree(velk::json::parse(R"({"b":1,"a":{"y":1,"x":2},"b":3})"));
    EXPECT_EQ(to_json_text(tree), R"({"a":{"x":2,"y":1},"b":3})");
}

}  // namespace
