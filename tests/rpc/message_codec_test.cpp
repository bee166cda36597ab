/*
 * Pins the error text thrown for client messages that cannot be decoded, and that an unfamiliar
 * type decodes to Unknown instead of throwing.
 */
#include <gtest/gtest.h>

#include "daemon/rpc/message_codec.hpp"

namespace velk::rpc {
namespace {

std::string decode_error(const std::string& text) {
    try {
        decode_client_message(text);
    } catch (const std::exception& e) {
        return e.what();
    }
    // Empty text stands for a successful decode, which the keepalive case relies on.
    return "";
}

TEST(MessageCodec, DecodeErrorsCarryTheCodecText) {
    EXPECT_EQ(decode_error(R"({"type":"attach"})"), "missing field `session_id`");
    EXPECT_EQ(decode_error("{\"type\":"), "EOF while parsing a value at line 1 column 8");
    EXPECT_EQ(decode_error(R"({"type":"keepalive"})"), "");
    EXPECT_EQ(decode_client_message(R"({"type":"some_future_request","x":1})").kind(),
              wire::ClientMessage::Kind::Unknown);
}

}  // namespace
}  // namespace velk::rpc
