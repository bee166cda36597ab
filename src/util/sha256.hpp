#pragma once
// SHA-256 digests.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace velk {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
// 64 lower-case hex characters.
std::string sha256_hex(std::string_view bytes);

// Incremental digest, for contents that arrive in pieces (files, downloads).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // Ends the digest; the object must not be used afterwards.
    std::array<std::uint8_t, 32> finish();
    std::string finish_hex();

private:
    ::evp_md_ctx_st* ctx_;
};

}  // namespace velk
