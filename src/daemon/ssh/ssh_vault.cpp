#include "daemon/ssh/ssh_vault.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <vector>

#include "daemon/config/text_file.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/sha256.hpp"
#include "util/utf8.hpp"

namespace velk::ssh {

namespace {

constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;  // 24
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;       // 16

static_assert(kNonceBytes == 24 && kTagBytes == 16);

// The cipher key, wiped whatever way the scope ends.
class CipherKey {
public:
    explicit CipherKey(std::string_view key_text) : bytes_(sha256(key_text)) {}
    ~CipherKey() { ::sodium_memzero(bytes_.data(), bytes_.size()); }
    CipherKey(const CipherKey&) = delete;
    CipherKey& operator=(const CipherKey&) = delete;
    const unsigned char* data() const { return bytes_.data(); }

private:
    std::array<std::uint8_t, 32> bytes_;
};

void ensure_sodium() {
    if (::sodium_init() < 0) throw Error("libsodium could not be initialised");
}

}  // namespace

std::string encrypt_ssh_secret(std::string_view key, std::string_view secret) {
    if (key.empty()) throw Error("failed to encrypt secret: no cluster SSH key is configured");
    ensure_sodium();
    CipherKey cipher_key(key);
    std::vector<unsigned char> out(kNonceBytes + secret.size() + kTagBytes);
    ::randombytes_buf(out.data(), kNonceBytes);
    unsigned long long written = 0;
    if (::crypto_aead_xchacha20poly1305_ietf_encrypt(
            out.data() + kNonceBytes, &written, reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
            nullptr, 0, nullptr, out.data(), cipher_key.data()) != 0)
        throw Error("failed to encrypt secret: the cipher refused the input");
    out.resize(kNonceBytes + written);
    return base64_encode(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

std::string decrypt_ssh_secret(std::string_view key, std::string_view sealed) {
    std::string reason;
    auto raw = try_base64_decode(sealed, &reason);
    if (!raw) throw Error::with_context("failed to base64-decode secret", Error(reason));
    if (raw->size() <= kNonceBytes) throw Error("stored secret is truncated");
    ensure_sodium();
    CipherKey cipher_key(key);
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
    const std::size_t body = raw->size() - kNonceBytes;
    std::string plain(body >= kTagBytes ? body - kTagBytes : 0, '\0');
    unsigned long long plain_len = 0;
    if (body < kTagBytes || ::crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()),
                                                                         &plain_len, nullptr, bytes + kNonceBytes, body,
                                                                         nullptr, 0, bytes, cipher_key.data()) != 0)
        throw Error("failed to decrypt secret (wrong key?): aead::Error");
    plain.resize(plain_len);
    if (!is_valid_utf8(plain)) {
        ::sodium_memzero(plain.data(), plain.size());
        throw Error("decrypted secret is not valid UTF-8");
    }
    return plain;
}

std::optional<std::string> reencrypt_ssh_secret(std::string_view old_key, std::string_view new_key,
                                                std::string_view sealed) {
    try {
        std::string plain = decrypt_ssh_secret(new_key, sealed);
        ::sodium_memzero(plain.data(), plain.size());
        return std::nullopt;
    } catch (const std::exception&) {
    }
    std::string plain;
    try {
        plain = decrypt_ssh_secret(old_key, sealed);
    } catch (const std::exception& e) {
        throw Error::with_context("ssh secret decrypts under neither the old nor the new cluster key", e);
    }
    std::string resealed = encrypt_ssh_secret(new_key, plain);
    ::sodium_memzero(plain.data(), plain.size());
    return resealed;
}

}  // namespace velk::ssh
