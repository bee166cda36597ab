// Sealing and opening saved SSH secrets, and moving them to another key.
#include <gtest/gtest.h>

#include "daemon/ssh/ssh_vault.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

namespace velk::ssh {
namespace {

// Returns the text itself, so a caller can compare all of it or, with rfind(prefix, 0), only its
// beginning.
std::string failure(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const Error& e) {
        return e.message();
    }
    return "no failure";
}

TEST(SshVault, SealsWithAFreshNonceAndOpensUnderTheSameKeyOnly) {
    const std::string key = "key-one", secret = "s3cret \xC3\xA9";
    const auto a = encrypt_ssh_secret(key, secret);
    const auto b = encrypt_ssh_secret(key, secret);
    // Since the same input seals differently each time, stored values cannot be compared to find
    // out whether two secrets are equal.
    EXPECT_NE(a, b);
    EXPECT_EQ(decrypt_ssh_secret(key, a), secret);
    EXPECT_EQ(decrypt_ssh_secret(key, b), secret);
    // nonce + ciphertext + tag: 40 bytes more than the text, base64 with padding.
    for (std::size_t n : {0u, 1u, 2u, 3u, 17u, 100u}) {
        const auto sealed = encrypt_ssh_secret(key, std::string(n, 'x'));
        // Base64 writes 4 characters for each started group of 3 bytes. For n = 17 that is 57
        // bytes, (57 + 2) / 3 = 19 groups and 76 characters.
        EXPECT_EQ(sealed.size(), 4 * ((n + 40 + 2) / 3)) << n;
        EXPECT_EQ(base64_decode(sealed).size(), n + 40);
    }
    EXPECT_EQ(failure([&] { decrypt_ssh_secret("key-two", a); }).rfind("failed to decrypt secret (wrong key?): ", 0),
              0u);
}

TEST(SshVault, RefusesDamagedValuesAndAnEmptySealingKey) {
    const std::string sealed = encrypt_ssh_secret("k", "abc");
    // One character less breaks the base64 length. 24 bytes count as truncated, while 30, still
    // short of the 40 that an empty text takes, get as far as the decryption and fail there.
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {sealed.substr(0, sealed.size() - 1), "failed to base64-decode secret"},
        {"not base64!", "failed to base64-decode secret"},
        {base64_encode(std::string(24, 'n')), "stored secret is truncated"},
        {base64_encode(std::string(30, 'n')), "failed to decrypt secret (wrong key?): aead::Error"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure([&] { decrypt_ssh_secret("k", c.text); }), c.message) << c.text;
    EXPECT_EQ(failure([] { encrypt_ssh_secret("", "x"); }).rfind("failed to encrypt secret: ", 0), 0u);
}

TEST(SshVault, ReencryptMovesOnlyWhatTheNewKeyCannotOpen) {
    const auto under_old = encrypt_ssh_secret("old", "pw");
    const auto under_new = encrypt_ssh_secret("new", "pw");
    // No value means there is nothing to move, so the caller can leave the stored text as it is.
    EXPECT_FALSE(reencrypt_ssh_secret("old", "new", under_new));
    auto moved = reencrypt_ssh_secret("old", "new", under_old);
    ASSERT_TRUE(moved);
    EXPECT_EQ(decrypt_ssh_secret("new", *moved), "pw");
    // The moved text is bound to the new key alone; the old one must no longer open it.
    EXPECT_NE(failure([&] { decrypt_ssh_secret("old", *moved); }), "no failure");
    EXPECT_EQ(failure([&] { reencrypt_ssh_secret("old", "new", encrypt_ssh_secret("third", "pw")); }),
              "ssh secret decrypts under neither the old nor the new cluster key");
}

}  // namespace
}  // namespace velk::ssh
