// The record of an attachment's last fetches, read from "state.json" in every form a writer may
// have left, and as nothing when it is not such a record.
#include <gtest/gtest.h>

#include "daemon/chats/fetch_state.hpp"

namespace velk::chats {
namespace {

// Two forms are read: an object with named keys, where unknown keys are ignored and missing ones
// mean nothing, and an array with the time first and the error second, where the tail may be
// missing. One bad value voids the whole record: with "yesterday" as the time, the valid error
// "gone" is dropped too. A repeated key, a third array element or text after the record does the
// same.
TEST(FetchStateFile, ReadsEveryFormAndFallsBackToNothing) {
    const auto at = *try_parse_rfc3339("2026-03-01T10:00:00Z");
    const struct {
        std::string text;
        std::optional<SystemTime> last_ok_at;
        std::optional<std::string> last_error;
    } cases[] = {
        {R"({"last_ok_at":"2026-03-01T10:00:00Z","last_error":null})", at, std::nullopt},
        {R"({"last_error":"peer not connected","last_ok_at":"2026-03-01T10:00:00Z"})", at, "peer not connected"},
        {R"({"last_error":"gone","other":[1,2]})", std::nullopt, "gone"},
        {R"({})", std::nullopt, std::nullopt},
        {R"(["2026-03-01T10:00:00Z","gone"])", at, "gone"},
        {R"(["2026-03-01T10:00:00Z"])", at, std::nullopt},
        {R"([null,"gone"])", std::nullopt, "gone"},
        {R"([])", std::nullopt, std::nullopt},
        // Not a record: nothing is kept of it.
        {R"({"last_ok_at":"yesterday","last_error":"gone"})", std::nullopt, std::nullopt},
        {R"({"last_ok_at":17,"last_error":"gone"})", std::nullopt, std::nullopt},
        {R"({"last_ok_at":"2026-03-01T10:00:00Z","last_error":5})", std::nullopt, std::nullopt},
        {R"({"last_error":"one","last_error":"two"})", std::nullopt, std::nullopt},
        {R"(["2026-03-01T10:00:00Z","gone",null])", std::nullopt, std::nullopt},
        {R"(["bad time","gone"])", std::nullopt, std::nullopt},
        {R"("last_error")", std::nullopt, std::nullopt},
        {R"({"last_error":"gone"} trailing)", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Bad input gives an empty state rather than an error, so a caller cannot tell a damaged
        // record from one without any fetch.
        const auto s = decode_fetch_state(c.text);
        EXPECT_EQ(s.last_ok_at, c.last_ok_at) << c.text;
        EXPECT_EQ(s.last_error, c.last_error) << c.text;
    }
}

// The text is compared whole, so both keys are written even when empty, as null, with the time
// first. The last part sends a state with both values through writing and reading.
TEST(FetchStateFile, WritesBothKeysInOrderAndReadsItBack) {
    const auto at = *try_parse_rfc3339("2026-03-01T10:00:00Z");
    EXPECT_EQ(encode_fetch_state(FetchState{at, std::nullopt}),
              R"({"last_ok_at":"2026-03-01T10:00:00Z","last_error":null})");
    EXPECT_EQ(encode_fetch_state(FetchState{}), R"({"last_ok_at":null,"last_error":null})");
    const auto back = decode_fetch_state(encode_fetch_state(FetchState{at, "gone"}));
    EXPECT_EQ(back.last_ok_at, at);
    EXPECT_EQ(back.last_error, "gone");
}

}  // namespace
}  // namespace velk::chats
