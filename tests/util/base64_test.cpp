#include <gtest/gtest.h>

#include <string>

#include "util/base64.hpp"
#include "util/error.hpp"

namespace {

struct Vector {
    std::string bytes;
    std::string text;
};

TEST(Base64, EncodesAndDecodesStandardVectors) {
    const Vector vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"ABC", "QUJD"},
        {"A", "QQ=="},
        {"\xff", "/w=="},
        {std::string("\xfb\xff\x00", 3), "+/8A"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.text);
        EXPECT_EQ(velk::base64_encode(v.bytes), v.text);
        EXPECT_EQ(velk::base64_decode(v.text), v.bytes);
    }
}

TEST(Base64, RoundTripsEveryByteAtEveryTailLength) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    for (std::size_t len = 0; len <= all.size(); len += 1) {
        std::string bytes = all.substr(all.size() - len);
        std::string text = velk::base64_encode(bytes);
        ASSERT_EQ(text.size() % 4, 0u);
        ASSERT_EQ(velk::base64_decode(text), bytes) << len;
    }
}

struct Failure {
    std::string input;
    std::string message;
};

TEST(Base64, RejectsMalformedTextWithTheDecodersMessage) {
    const Failure cases[] = {
        {"QUJ", "Invalid padding"},
        {"QQ", "Invalid padding"},
        {"QQ=", "Invalid padding"},
        {"AAA", "Invalid padding"},
        {"QUJDQUI", "Invalid padding"},
        {"QR=", "Invalid padding"},  // padding is judged before stray bits
        {"Q", "Invalid input length: 1"},
        {"QUJDR", "Invalid input length: 5"},
        {"QU=D", "Invalid symbol 61, offset 2."},
        {"QQ=A", "Invalid symbol 61, offset 2."},
        {"Q===", "Invalid symbol 61, offset 1."},
        {"====", "Invalid symbol 61, offset 0."},
        {"=", "Invalid symbol 61, offset 0."},
        {"QQ===", "Invalid symbol 61, offset 2."},
        {"QUI==", "Invalid symbol 61, offset 3."},
        {"QUJDQUJD====", "Invalid symbol 61, offset 8."},
        {"QUJD\n", "Invalid symbol 10, offset 4."},
        {"QUJD\r\n", "Invalid symbol 13, offset 4."},
        {"QUJD-", "Invalid symbol 45, offset 4."},
        {"QUJ-", "Invalid symbol 45, offset 3."},
        {"QUJD QUJD", "Invalid symbol 32, offset 4."},
        {"_w==", "Invalid symbol 95, offset 0."},
        {"QUJD\xc3\xa9QUJD", "Invalid symbol 195, offset 4."},
        {"QR==", "Invalid last symbol 82, offset 1."},
        {"QUK=", "Invalid last symbol 75, offset 2."},
        {"QUJDQR==", "Invalid last symbol 82, offset 5."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        std::string reason;
        EXPECT_FALSE(velk::try_base64_decode(c.input, &reason).has_value());
        EXPECT_EQ(reason, c.message);
        try {
            velk::base64_decode(c.input);
            ADD_FAILURE() << "decode accepted the text";
        } catch (const velk::Error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace
