// Text the daemon writes into JSON frames is valid UTF-8 whatever bytes it was given.
#include <gtest/gtest.h>

#include "wire/json/writer.hpp"

namespace velk::json {
namespace {

TEST(JsonWriterUtf8, InvalidBytesBecomeReplacementCharacters) {
    struct Case {
        std::string in, out;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    for (const auto& c : std::vector<Case>{
             {"plain", "\"plain\""},
             {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},  // well-formed stays
             {"bad\xFF", "\"bad" + fffd + "\""},
             {"\xC3", "\"" + fffd + "\""},                                   // cut short
             {"\xC0\xAF", "\"" + fffd + fffd + "\""},                        // overlong
             {"\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},             // surrogate
             {"\xF4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},  // past U+10FFFF
             {"a\x80\"b", "\"a" + fffd + "\\\"b\""},
         }) {
        std::string out;
        write_string(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

}  // namespace
}  // namespace velk::json
