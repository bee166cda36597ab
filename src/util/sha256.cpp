/*
 * Computes SHA-256 with OpenSSL's EVP functions, either in one call or piece by piece through an
 * object that is constructed, updated as often as needed and finished once. A failing EVP call
 * throws.
 */
#include "util/sha256.hpp"

#include <openssl/evp.h>

#include "util/error.hpp"
#include "util/hex.hpp"

namespace velk {
namespace {

std::string to_hex(const std::array<std::uint8_t, 32>& digest) {
    return hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
        throw Error("SHA-256 digest failed");
    }
    return digest;
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here;
        // freeing null does nothing.
        EVP_MD_CTX_free(ctx_);
        throw Error("SHA-256 digest failed");
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

// Chunk boundaries do not affect the digest, but the order of the bytes does.
void Sha256::update(std::string_view bytes) {
    if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) throw Error("SHA-256 digest failed");
}

// Finalizing ends the context's use: nothing here initializes it again, so neither update nor a
// second finish may follow.
std::array<std::uint8_t, 32> Sha256::finish() {
    std::array<std::uint8_t, 32> digest{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_, digest.data(), &size) != 1) throw Error("SHA-256 digest failed");
    return digest;
}

std::string Sha256::finish_hex() { return to_hex(finish()); }

}  // namespace velk
