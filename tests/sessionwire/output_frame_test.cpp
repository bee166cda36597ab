// Binary output frames: the exact bytes for clients (0x01) and peers (0x02), and what a peer
// link makes of the binary frames it receives.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "wire/output_frame.hpp"

namespace {

using namespace velk::wire;
using velk::Uuid;

// Pins the layout of a binary output frame: one type byte, sixteen id bytes, an eight-byte
// big-endian seq, then the data from offset 25. The client and peer encoders differ in the type
// byte and in whose id they carry. Decoding is checked through decode_output_frame, which gives
// back the fields, and decode_peer_binary_frame, which also sorts a frame into an outcome. This id
// has one non-zero byte, the last, so a shifted or reversed id shows up at once.
const Uuid kLastBitSet = Uuid::parse("00000000-0000-0000-0000-000000000001");

TEST(OutputFrame, ClientFrameIsTheExactBytes) {
    server_message::Output out;
    out.session_id = kLastBitSet;
    out.seq = 258;
    out.data = "ab";
    // 258 is 0x0102, hence six zero bytes, then 01 02. The total is 1 + 16 + 8 + 2 = 27. "ab" is a
    // literal of its own because a and b are hex digits and would extend the \x02 escape.
    const std::string expected = std::string("\x01", 1) + std::string(15, '\0') + std::string("\x01", 1) +
                                 std::string(6, '\0') + "\x01\x02" + "ab";
    ASSERT_EQ(expected.size(), 27u);
    EXPECT_EQ(encode_client_output_frame(out), expected);

    out.data.clear();
    EXPECT_EQ(encode_client_output_frame(out).size(), 25u);
}

TEST(OutputFrame, UuidBytesFollowTheTextOrder) {
    const std::string frame =
        encode_output_frame(client_output_frame_type, Uuid::parse("0123456789abcdef0011223344556677"), 0, "");
    EXPECT_EQ(frame.substr(1, 16), std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\x00\x11\x22\x33\x44\x55\x66\x77", 16));
}

TEST(OutputFrame, PeerFrameCarriesTheSubscriberAndBigEndianSeq) {
    peer_message::SessionOutput out;
    out.subscriber_id = kLastBitSet;
    out.seq = 1;
    out.data = "é";
    const std::string frame = encode_peer_output_frame(out);
    EXPECT_EQ(frame[0], '\x02');
    // The length is given because a string made from the bare literal would end at its first zero
    // byte.
    EXPECT_EQ(frame.substr(17, 8), std::string("\0\0\0\0\0\0\0\x01", 8));
    EXPECT_EQ(frame.substr(25), "é");

    auto back = decode_peer_binary_frame(frame);
    ASSERT_EQ(back.outcome, PeerBinaryFrame::Outcome::Output);
    EXPECT_EQ(back.output.subscriber_id, kLastBitSet);
    EXPECT_EQ(back.output.seq, 1u);
    EXPECT_EQ(back.output.data, "é");
}

TEST(OutputFrame, DecodeRoundTripsTheLargestSeq) {
    const auto max = std::numeric_limits<std::uint64_t>::max();
    const Uuid id = Uuid::new_v4();
    // The zero byte inside the data must survive, so the data's length has to come from the
    // frame's size and not from a terminator.
    const std::string data("x\0y", 3);
    auto frame = encode_output_frame(client_output_frame_type, id, max, data);
    auto back = decode_output_frame(frame);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->type, client_output_frame_type);
    EXPECT_EQ(back->id, id);
    EXPECT_EQ(back->seq, max);
    EXPECT_EQ(back->data, data);
}

TEST(OutputFrame, PeerLinkOutcomes) {
    using Outcome = PeerBinaryFrame::Outcome;
    // A whole 25-byte header with no data, which the cases below cut short or extend.
    const std::string header = encode_output_frame(peer_output_frame_type, kLastBitSet, 9, "");
    struct Case {
        const char* what;
        std::string frame;
        Outcome expected;
    };
    // A short frame or another type is Ignored, while a peer frame whose data is not valid UTF-8
    // is NotUtf8. That includes a character cut off at the end: e2 82 lacks its third byte.
    const Case cases[] = {
        {"header only: empty output", header, Outcome::Output},
        {"one byte short", header.substr(0, 24), Outcome::Ignored},
        {"empty frame", "", Outcome::Ignored},
        {"client frame type", encode_output_frame(client_output_frame_type, kLastBitSet, 9, "a"), Outcome::Ignored},
        {"unknown type", encode_output_frame(0x03, kLastBitSet, 9, "a"), Outcome::Ignored},
        {"incomplete UTF-8 sequence", header + "ok\xe2\x82", Outcome::NotUtf8},
        {"lone continuation byte", header + "\x80", Outcome::NotUtf8},
        {"encoded surrogate", header + "\xed\xa0\x80", Outcome::NotUtf8},
        {"overlong slash", header + "\xc0\xaf", Outcome::NotUtf8},
        {"four-byte character", header + "\xf0\x9f\x98\x80", Outcome::Output},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_peer_binary_frame(c.frame).outcome, c.expected) << c.what;
    auto empty = decode_peer_binary_frame(header);
    EXPECT_EQ(empty.output.seq, 9u);
    EXPECT_TRUE(empty.output.data.empty());
}

}  // namespace
