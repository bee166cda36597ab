/*
 * Converts the tunnel's keys and ids between raw bytes and text, and derives the public id from
 * the secret key and a printable address from the id. Text coming in is trimmed of surrounding
 * blanks and then held to its exact length; a failure is thrown as Error. No state is kept, so
 * each result depends on the argument alone.
 */
#include "tunnel/tunnel_key.hpp"

#include <openssl/evp.h>

#include <memory>

#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/hex.hpp"
#include "util/sha256.hpp"

namespace velk::tunnel {

namespace {

std::string_view trimmed(std::string_view s) {
    const char* blanks = " \t\r\n\f\v";
    auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::string encode_tunnel_secret_key(const TunnelSecretKey& key) {
    return base64_encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

TunnelSecretKey decode_tunnel_secret_key(std::string_view text) {
    auto bytes = try_base64_decode(trimmed(text));
    if (!bytes) throw Error("tunnel secret key is not valid base64");
    if (bytes->size() != 32) throw Error("tunnel secret key must be 32 bytes");
    TunnelSecretKey key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

EndpointId endpoint_id_of(const TunnelSecretKey& key) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
    EndpointId id{};
    std::size_t len = id.size();
    // `len` goes in as the room in `id` and comes back as the bytes written, so a key of another
    // size is caught here.
    if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), id.data(), &len) != 1 || len != id.size())
        throw Error("cannot derive the tunnel endpoint id");
    return id;
}

std::string endpoint_id_text(const EndpointId& id) {
    return hex_encode(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
}

EndpointId parse_endpoint_id(std::string_view text) {
    auto t = trimmed(text);
    if (t.size() != 64) throw Error("invalid tunnel endpoint id: expected 64 hexadecimal characters");
    EndpointId id{};
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < 32; ++i) {
        // High half first: "1f" gives 1 * 16 + 15 = 31. Both letter cases pass, so different texts
        // can name one id; compare the parsed bytes.
        int hi = nibble(t[2 * i]), lo = nibble(t[2 * i + 1]);
        if (hi < 0 || lo < 0) throw Error("invalid tunnel endpoint id: not a hexadecimal text");
        id[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return id;
}

std::string SyntheticAddress::to_string() const {
    return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." + std::to_string(address[2]) + "." +
           std::to_string(address[3]) + ":" + std::to_string(port);
}

SyntheticAddress synth_peer_addr(const EndpointId& id) {
    auto h = sha256(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
    SyntheticAddress a;
    // Setting the top four bits puts the first octet in 240 to 255, outside ordinary unicast
    // addresses: 0x1C becomes 0xFC, 252. Only 44 bits of the hash reach the result, so two ids can
    // share an address.
    a.address = {static_cast<std::uint8_t>(h[0] | 0xF0), h[1], h[2], h[3]};
    a.port = static_cast<std::uint16_t>(h[4] * 256 + h[5]);
    // Port 0 conventionally means no port, so it becomes 1.
    if (a.port == 0) a.port = 1;
    return a;
}

}  // namespace velk::tunnel
