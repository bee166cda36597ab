// A keystroke read without the general reader is the message the general reader makes of the
// same text, and every text off that one shape is left to the general reader.
#include <gtest/gtest.h>

#include "wire/json/reader.hpp"
#include "wire/keystroke_text.hpp"
#include "wire/messages.hpp"

namespace velk::wire {
namespace {

const std::string kTypedSession = "0b6f7c1e-5d2a-4c3b-9e8f-1a2b3c4d5e6f";

std::string read_generally(const std::string& text) {
    try {
        json::Arena arena;
        json::Reader r(text, arena);
        ClientMessage m = client_message_from_text(r);
        r.end();
        return serialize_client_message(m);
    } catch (const json::DecodeError& e) {
        return std::string("error: ") + e.what();
    }
}

TEST(KeystrokeText, ReadsItsOneShapeAsTheGeneralReaderDoesAndLeavesTheRest) {
    const std::string head = R"({"type":"send_pty_input","session_id":")";
    const auto keys = [&](const std::string& id, const std::string& data) {
        return head + id + R"(","data":")" + data + R"("})";
    };
    const std::vector<std::pair<std::string, bool>> cases = {
        {keys(kTypedSession, "a"), true},
        {keys(kTypedSession, ""), true},
        {keys(kTypedSession, " ~}{:,\x7f"), true},
        {keys("0B6F7C1E-5D2A-4C3B-9E8F-1A2B3C4D5E6F", "x"), true},
        {keys(kTypedSession, "\\u0015"), false},  // an escape
        {keys(kTypedSession, "a\\\"b"), false},
        {keys(kTypedSession, "a\"b"), false},                        // a quote ends the string early
        {keys(kTypedSession, "\x01"), false},                        // a control character
        {keys(kTypedSession, "\xc3\xa9"), false},                    // not ASCII
        {keys(kTypedSession, "\xff"), false},                        // not UTF-8
        {keys("0b6f7c1e-5d2a-4c3b-9e8f-1a2b3c4d5e6g", "x"), false},  // not an id
        {keys("0b6f7c1e5d2a4c3b9e8f1a2b3c4d5e6f", "x"), false},
        {keys(kTypedSession, "x") + " ", false},
        {keys(kTypedSession, "x") + "}", false},
        {head + kTypedSession + R"(","data":"x","connection_id":"c"})", false},
        {head + kTypedSession + R"(","data":"x","data":"y"})", false},
        {head + kTypedSession + R"(", "data":"x"})", false},
        {R"({"session_id":")" + kTypedSession + R"(","type":"send_pty_input","data":"x"})", false},
        {R"({"type":"send_input","session_id":")" + kTypedSession + R"(","data":"x"})", false},
        {head + kTypedSession + R"(","data":"x")", false},
        {head.substr(0, head.size() - 1), false},
    };
    for (const auto& [text, taken] : cases) {
        SCOPED_TRACE(text);
        const auto fast = read_plain_keystroke(text);
        ASSERT_EQ(fast.has_value(), taken);
        std::string copy = text;
        if (fast) {
            EXPECT_EQ(serialize_client_message(*fast), read_generally(text));
        }
        EXPECT_EQ(
            [&] {
                try {
                    return serialize_client_message(deserialize_client_message_in_place(copy));
                } catch (const json::DecodeError& e) {
                    return std::string("error: ") + e.what();
                }
            }(),
            read_generally(text));
    }
}

// A pasted megabyte read off the connection becomes the message's data in its own buffer: read
// into a copy, the message was held twice at its peak.
TEST(KeystrokeText, APasteReadInPlaceKeepsItsBuffer) {
    const std::string data(1 << 20, 'p');
    std::string text = R"({"type":"send_pty_input","session_id":")" + kTypedSession + R"(","data":")" + data + R"("})";
    const char* buffer = text.data();
    ClientMessage m = deserialize_client_message_in_place(text);
    const auto* keys = m.get_if<client_message::SendPtyInput>();
    ASSERT_NE(keys, nullptr);
    EXPECT_EQ(keys->data, data);
    EXPECT_EQ(keys->data.data(), buffer);
    EXPECT_EQ(keys->session_id.to_string(), kTypedSession);
}

}  // namespace
}  // namespace velk::wire
