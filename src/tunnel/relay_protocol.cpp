/*
 * Holds the encodings that the relay and its endpoints must agree on byte for byte: addresses,
 * datagram framing and the signed registration challenge. Each encoder has its counterpart here or
 * in the relay's handlers, so a change to one side needs the same change on the other. The
 * functions keep no state. Bad input from the network comes back as nullopt or false, while a bad
 * relay URL or a failed signing throws.
 */
#include "tunnel/relay_protocol.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <memory>
#include <optional>

#include "util/curl_library.hpp"
#include "util/error.hpp"
#include "util/hex.hpp"

namespace velk::tunnel {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Each pair of digits makes one byte, in either case: "4f" gives 4 * 16 + 15 = 79. An odd length
// or a foreign character refuses the whole text; an empty one gives an empty string.
std::optional<std::string> hex_bytes(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

// What is signed: a fixed label, so a signature made here is useless anywhere else.
std::string challenge_message(std::string_view nonce_hex) { return "velk-relay listen " + std::string(nonce_hex); }

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

}  // namespace

std::string RelayAddress::text() const {
    // The brackets keep the port apart from the colons of an IPv6 host: "::1" with port 8443 reads
    // "[::1]:8443".
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

RelayAddress parse_relay_url(std::string_view url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    auto fail = [](std::string why) { return Error::with_context("invalid tunnel relay URL", Error(std::move(why))); };
    if (const auto& why = http::curl_load_failure(); !why.empty()) throw fail(why);
    if (!u) throw fail("out of memory");
    const std::string text(url);
    // Text without a scheme, such as "relay.example:8443", is refused here before curl parses it.
    if (text.find("://") == std::string::npos) throw fail("relative URL without a base");
    // The flag lets schemes through that curl cannot transfer. They have no default port, so such
    // a URL must name one.
    if (auto rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
        throw fail(curl_url_strerror(rc));
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) throw fail("empty host");
    RelayAddress a;
    a.host = host;
    // The host is already copied, so curl's string is freed before the port lookup can throw.
    curl_free(host);
    if (a.host.size() > 1 && a.host.front() == '[') a.host = a.host.substr(1, a.host.size() - 2);
    if (curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK || !port)
        throw fail("no port and no known default for the scheme");
    a.port = static_cast<std::uint16_t>(std::stoi(port));
    curl_free(port);
    return a;
}

std::string encode_relay_address(const udp::endpoint& address) {
    asio::ip::address_v6 v6 = address.address().is_v4()
                                  ? asio::ip::make_address_v6(asio::ip::v4_mapped, address.address().to_v4())
                                  : address.address().to_v6();
    const auto bytes = v6.to_bytes();
    std::string out(bytes.begin(), bytes.end());
    // High byte first: port 8443 is 0x20FB and goes out as 0x20, 0xFB.
    out.push_back(static_cast<char>(address.port() >> 8));
    out.push_back(static_cast<char>(address.port() & 0xFF));
    return out;
}

std::optional<udp::endpoint> decode_relay_address(std::string_view bytes) {
    // Only a minimum is required; bytes after the first 18 are ignored.
    if (bytes.size() < kRelayAddressSize) return std::nullopt;
    asio::ip::address_v6::bytes_type b;
    std::copy(bytes.begin(), bytes.begin() + 16, b.begin());
    asio::ip::address_v6 v6(b);
    // Each byte passes through uint8_t first, because a signed char of 0xFB would spread its sign
    // over the high byte. 0x20 and 0xFB give 8192 + 251 = 8443.
    const auto port =
        static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[16]) << 8 | static_cast<std::uint8_t>(bytes[17]));
    // A mapped address turns back into plain IPv4, so the endpoint suits an IPv4 socket.
    if (v6.is_v4_mapped()) return udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, v6), port);
    return udp::endpoint(v6, port);
}

std::string relay_address_key(const udp::endpoint& address) { return encode_relay_address(address); }

std::string relay_datagram(RelayKind kind, std::string_view head, std::string_view body) {
    std::string out;
    out.reserve(1 + head.size() + body.size());
    out.push_back(static_cast<char>(kind));
    out.append(head);
    out.append(body);
    return out;
}

std::string sign_relay_challenge(const TunnelSecretKey& key, std::string_view nonce_hex) {
    // For Ed25519 the raw private key is the 32-byte seed, from which OpenSSL derives the public
    // half.
    PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
    MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    const auto msg = challenge_message(nonce_hex);
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    // The digest argument is null because Ed25519 does its own hashing, and the message must go in
    // with one call. The 64 signature bytes become 128 hex digits.
    if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1)
        throw Error("cannot sign the relay challenge");
    return hex_encode(std::string_view(reinterpret_cast<const char*>(sig), len));
}

bool relay_challenge_signed_by(const EndpointId& id, std::string_view nonce_hex, std::string_view signature_hex) {
    auto sig = hex_bytes(signature_hex);
    // Malformed hex or a wrong length ends here, before any OpenSSL object is made.
    if (!sig || sig->size() != 64) return false;
    PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, id.data(), id.size()), &EVP_PKEY_free);
    MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    const auto msg = challenge_message(nonce_hex);
    // Each result is compared with 1, as OpenSSL may report an error with a negative value that
    // would otherwise count as true. Any failure, an unusable id included, reads as "not signed".
    return pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                            reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

}  // namespace velk::tunnel
