/*
 * Hashes a PEM certificate's DER form to hex and formats such hex for display; the two functions
 * share no state.
 */
#include "util/certificate_fingerprint.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>

#include "util/sha256.hpp"

namespace velk {

std::optional<std::string> pem_certificate_sha256(std::string_view pem) {
    // The BIO reads the caller's text in place and by length, so no terminator is needed.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return std::nullopt;
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!cert) return std::nullopt;
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer, which is freed after hashing.
    const int size = i2d_X509(cert, &der);
    X509_free(cert);
    if (size <= 0) return std::nullopt;
    std::string hex = sha256_hex(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size)));
    OPENSSL_free(der);
    return hex;
}

std::string fingerprint_text(std::string_view hex) {
    std::string out;
    // Takes whole pairs only: "abcd" becomes "AB:CD", and an odd last digit is dropped.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        if (i) out += ':';
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i + 1])));
    }
    return out;
}

}  // namespace velk
