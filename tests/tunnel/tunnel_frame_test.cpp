#include "tunnel/tunnel_frame.hpp"

#include <gtest/gtest.h>

#include "tunnel/tunnel_key.hpp"
#include "util/error.hpp"

namespace velk::tunnel {
namespace {

using K = TunnelFrameKind;

std::string bytes(std::initializer_list<int> b) {
    std::string out;
    for (int c : b) out += static_cast<char>(c);
    return out;
}

TEST(TunnelFrame, WireForm) {
    EXPECT_EQ(encode_tunnel_frame({K::text, "hi"}), bytes({0, 2, 0, 0, 0, 'h', 'i'}));
    EXPECT_EQ(encode_tunnel_frame({K::close, "ignored"}), bytes({4, 0, 0, 0, 0}));
    EXPECT_EQ(encode_tunnel_frame({K::binary, ""}), bytes({1, 0, 0, 0, 0}));

    // Fed a byte at a time, every kind comes back.
    std::string stream;
    std::vector<TunnelFrame> frames = {{K::text, "h\xC3\xA9"}, {K::binary, std::string("\0\xFF", 2)},
                                       {K::ping, "p"},         {K::pong, "q"},
                                       {K::binary, ""},        {K::close, ""}};
    for (const auto& f : frames) stream += encode_tunnel_frame(f);
    TunnelFrameReader r;
    std::vector<TunnelFrame> got;
    for (char c : stream) {
        r.feed(std::string_view(&c, 1));
        while (auto f = r.next()) got.push_back(*f);
    }
    EXPECT_EQ(got, frames);
    EXPECT_FALSE(r.end_of_stream());
}

TEST(TunnelFrame, BadInput) {
    auto read_error = [](const std::string& in) -> std::string {
        TunnelFrameReader r;
        r.feed(in);
        try {
            while (r.next()) {
            }
        } catch (const TunnelFrameError& e) {
            return e.what();
        }
        auto end = r.end_of_stream();
        return end ? end->what() : "";
    };
    EXPECT_EQ(read_error(bytes({1, 0x01, 0, 0, 0x10})), "tunnel frame of 268435457 bytes exceeds limit");
    EXPECT_EQ(read_error(bytes({1, 0, 0, 0, 0x10})),
              "tunnel frame truncated mid-payload");  // the limit itself is allowed
    EXPECT_EQ(read_error(bytes({7, 1, 0, 0, 0, 0x41})), "unknown tunnel frame tag 7");
    EXPECT_EQ(read_error(bytes({0, 1, 0, 0, 0, 0xFF})), "tunnel text frame is not valid UTF-8");
    EXPECT_EQ(read_error(bytes({1, 3, 0, 0, 0, 'a'})), "tunnel frame truncated mid-payload");
    EXPECT_NE(read_error(bytes({1, 3})), "");
    EXPECT_EQ(read_error(bytes({4, 3, 0, 0, 0, 'a', 'b', 'c'})), "");

    TunnelFrameReader close;
    close.feed(bytes({4, 3, 0, 0, 0, 'a', 'b', 'c'}));
    EXPECT_EQ(close.next(), (TunnelFrame{K::close, ""}));

    try {
        encode_tunnel_frame({K::binary, std::string(kMaxTunnelPayload + 1, 'x')});
        FAIL();
    } catch (const TunnelFrameError& e) {
        EXPECT_STREQ(e.what(), "tunnel frame of 268435457 bytes exceeds limit");
    }
}

TEST(TunnelKey, TextFormsAndSyntheticAddress) {
    EndpointId zero{};
    EXPECT_EQ(synth_peer_addr(zero).to_string(), "246.104.122.173:63586");
    EndpointId counting{};
    for (int i = 0; i < 32; ++i) counting[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(synth_peer_addr(counting).to_string(), "243.13.205.41:26308");

    TunnelSecretKey key{};
    key[0] = 7;
    auto text = encode_tunnel_secret_key(key);
    EXPECT_EQ(text.size(), 44u);
    EXPECT_EQ(decode_tunnel_secret_key(" " + text + "\n"), key);
    auto message = [](const std::string& t) {
        try {
            decode_tunnel_secret_key(t);
        } catch (const Error& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(message(text.substr(0, 43)), "tunnel secret key is not valid base64");
    EXPECT_EQ(message(std::string(40, 'A') + "AA=="), "tunnel secret key must be 32 bytes");  // 31 bytes

    auto id = endpoint_id_of(key);
    EXPECT_EQ(endpoint_id_text(id).size(), 64u);
    EXPECT_EQ(parse_endpoint_id(endpoint_id_text(id)), id);
    EXPECT_NE(endpoint_id_of(TunnelSecretKey{}), id);
    EXPECT_THROW(parse_endpoint_id("zz"), Error);
}

}  // namespace
}  // namespace velk::tunnel
