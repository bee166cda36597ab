// A client message decoded in place (from a text the decode takes apart, its strings unescaped
// where they stand and a large string's pages given back once its field holds it) decodes to
// what the same text decodes to otherwise, and fails with the same text at the same position:
// line feeds that escapes wrote into the text count for no line.
#include <gtest/gtest.h>

#include "util/base64.hpp"
#include "wire/client_message.hpp"
#include "wire/messages.hpp"

namespace velk::wire {
namespace {

const std::string kId = "0b6f7c1e-5d2a-4c3b-9e8f-1a2b3c4d5e6f";

std::string outcome(const std::function<ClientMessage()>& decode) {
    try {
        return serialize_client_message(decode());
    } catch (const json::DecodeError& e) {
        return std::string("error: ") + e.what();
    }
}

std::string in_place(const std::string& input) {
    return outcome([&] {
        std::string text = input;
        return deserialize_client_message_in_place(text);
    });
}

std::string reference(const std::string& input) {
    return outcome([&] { return deserialize_client_message(input); });
}

TEST(InPlaceDecode, FailsWithTheSameTextAndPositionAsFromAView) {
    const std::string head = R"({"type":"send_input","session_id":")" + kId + R"(",)";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {head + "\"input\":\"a\\nb\\u000ac\"\n,\n\"x\":tru}", "error: expected ident at line 3 column 8"},
        {head + "\n\"input\":\"\\n\\n\\n\"\n,}", "error: trailing comma at line 3 column 2"},
        {head + "\"input\":\"\\n\\n\\q\"}", ""},
        {head + "\"input\":\"\\n\\ud800x\"}", ""},
        {head + "\"input\":\"\\n\\u00e9\\ud83d\\ude00\xff\"}", ""},
        {head + "\"input\":\"\\n\n\"}", ""},
        {head + "\"in\\u0070ut\":\"k\\ney\"}\n\n x", "error: trailing characters at line 3 column 2"},
        {"{\"input\":\"x\\ny\",\n\"session_id\":\"" + kId + "\",\n\"type\":\"send_input\"\n}", ""},
        {"{\"input\":\"x\\ny\",\n\"session_id\":\"nope\",\n\"type\":\"send_input\"}", ""},
        {"{\"input\":\"x\\ny\",\n\"type\":\"send_input\",\n\"type\":\"send_input\"}", ""},
        {"[\"send_input\",\"" + kId + "\",\"a\\n\\tb\",null]\n,", ""},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        const std::string want = reference(input);
        if (!expected.empty()) {
            EXPECT_EQ(want, expected);
        }
        EXPECT_EQ(in_place(input), want);
    }
}

TEST(InPlaceDecode, LargeTextsAndUploadsDecodeAsFromAView) {
    std::string body(3 << 20, 'x');
    body.replace(100, 2, "\\n");
    body.replace(2 << 20, 12, "\\u00e9\\ud83d\\ude00");
    body.replace(body.size() - 300, 2, "\\\"");
    const std::string bytes(2 << 20, '\x7f');
    const std::string data = base64_encode(bytes);
    const std::vector<std::string> inputs = {
        R"({"type":"send_pty_input","session_id":")" + kId + R"(","data":")" + body + R"("})",
        R"({"data":")" + body + R"(","session_id":")" + kId + R"(","type":"send_pty_input"})",
        R"({"type":"fs_upload","path":"/tmp/x","data":")" + data + R"(","request_id":"r"})",
        R"({"path":"/tmp/x","data":")" + data + R"(","request_id":"r","type":"fs_upload"})",
        R"({"type":"fs_upload","path":"/tmp/x","data":")" + data.substr(0, data.size() - 2) +
            R"(*=","request_id":"r"})",
        R"({"type":"send_pty_input","session_id":")" + kId + R"(","data":")" + body + R"(","data":"again"})",
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.substr(0, 60));
        EXPECT_EQ(in_place(input), reference(input));
    }
    std::string text = inputs[1];
    auto m = deserialize_client_message_in_place(text);
    const auto* pty = m.get_if<client_message::SendPtyInput>();
    ASSERT_NE(pty, nullptr);
    EXPECT_EQ(pty->data.substr(99, 3), "x\nx");
}

}  // namespace
}  // namespace velk::wire
