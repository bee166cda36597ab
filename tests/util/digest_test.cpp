/*
 * Checks the hex and SHA-256 helpers against fixed answers and against one another. The one-shot
 * digest is compared with literals in its hex form and, through hex_encode, in its raw form. The
 * incremental hasher is then held to the one-shot result.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "util/hex.hpp"
#include "util/sha256.hpp"

namespace {

TEST(Hex, EncodesLowerCase) {
    EXPECT_EQ(velk::hex_encode(""), "");
    // The length is given because the bytes start with a NUL, at which a plain C string would end.
    EXPECT_EQ(velk::hex_encode(std::string("\x00\xff\x10\xab", 4)), "00ff10ab");
}

TEST(Hex, RandomSecretsAreFreshLowerCaseHex) {
    EXPECT_EQ(velk::random_hex_secret(0), "");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string secret = velk::random_hex_secret(32);
        // The argument counts random bytes, and each byte takes two digits: 32 gives 64.
        ASSERT_EQ(secret.size(), 64u);
        EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos) << secret;
        // insert reports false for a value already in the set, so a repeated secret fails here.
        EXPECT_TRUE(seen.insert(secret).second);
    }
}

TEST(Sha256, MatchesKnownDigests) {
    struct Case {
        std::string input;
        const char* hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(velk::sha256_hex(c.input), c.hex);
        auto raw = velk::sha256(c.input);
        EXPECT_EQ(velk::hex_encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size())), c.hex);
    }
}

TEST(Sha256, IncrementalDigestEqualsOneShot) {
    std::string data;
    // 7 shares no factor with 256, so the data runs through every byte value, NUL included.
    for (int i = 0; i < 10'000; ++i) data.push_back(static_cast<char>(i * 7));
    velk::Sha256 hasher;
    // 333 is no multiple of SHA-256's 64-byte block, so pieces straddle block borders; after 30
    // full pieces, substr cuts the last to 10 bytes.
    for (std::size_t at = 0; at < data.size(); at += 333) hasher.update(std::string_view(data).substr(at, 333));
    hasher.update("");
    EXPECT_EQ(hasher.finish_hex(), velk::sha256_hex(data));
}

}  // namespace
