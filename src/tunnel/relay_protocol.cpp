#include "tunnel/relay_protocol.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <curl/curl.h>
#include <openssl/evp.h>

#include <memory>
#include <optional>

#include "util/error.hpp"
#include "util/hex.hpp"

namespace velk::tunnel {

namespace asio = boost::asio;

namespace {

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
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

RelayAddress parse_relay_url(std::string_view url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    auto fail = [](std::string why) { return Error::with_context("invalid tunnel relay URL", Error(std::move(why))); };
    if (!u) throw fail("out of memory");
    const std::string text(url);
    if (text.find("://") == std::string::npos) throw fail("relative URL without a base");
    if (auto rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
        throw fail(curl_url_strerror(rc));
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) throw fail("empty host");
    RelayAddress a;
    a.host = host;
    curl_free(host);
    if (a.host.size() > 1 && a.host.front() == '[') a.host = a.host.substr(1, a.host.size() - 2);
    if (curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK || !port)
        throw fail("no port and no known default for the scheme");
    a.port = static_cast<std::uint16_t>(std::stoi(port));
    curl_free(port);
    return a;
}

asio::awaitable<std::string> read_relay_line(asio::ip::tcp::socket& socket) {
    // Byte by byte: nothing after the line may be taken from the socket, it belongs to TLS.
    std::string line;
    for (;;) {
        char c = 0;
        co_await asio::async_read(socket, asio::buffer(&c, 1), asio::use_awaitable);
        if (c == '\n') co_return line;
        if (line.size() >= kMaxRelayLine) throw Error("relay line too long");
        line.push_back(c);
    }
}

asio::awaitable<void> write_relay_line(asio::ip::tcp::socket& socket, std::string line) {
    line.push_back('\n');
    co_await asio::async_write(socket, asio::buffer(line), asio::use_awaitable);
}

std::string sign_relay_challenge(const TunnelSecretKey& key, std::string_view nonce_hex) {
    PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
    MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    const auto msg = challenge_message(nonce_hex);
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1)
        throw Error("cannot sign the relay challenge");
    return hex_encode(std::string_view(reinterpret_cast<const char*>(sig), len));
}

bool relay_challenge_signed_by(const EndpointId& id, std::string_view nonce_hex, std::string_view signature_hex) {
    auto sig = hex_bytes(signature_hex);
    if (!sig || sig->size() != 64) return false;
    PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, id.data(), id.size()), &EVP_PKEY_free);
    MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    const auto msg = challenge_message(nonce_hex);
    return pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                            reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

}  // namespace velk::tunnel
