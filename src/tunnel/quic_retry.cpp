/*
 * Builds and checks the packets of the Retry exchange with ngtcp2's crypto helpers. The object
 * remembers nothing about a client between calls: what validate() must know comes back inside the
 * token that retry_for() sealed under secret_. One QuicRetry therefore has to serve both calls.
 */
#include "tunnel/quic_retry.hpp"

#include <ngtcp2/ngtcp2_crypto.h>

#include <chrono>
#include <span>

#include "tunnel/quic_connection.hpp"
#include "tunnel/quic_tls.hpp"
#include "util/random.hpp"

namespace velk::tunnel {

namespace {

// A client sends its Initial again at once on a Retry; a loaded host may take seconds.
constexpr auto kTokenLife = std::chrono::seconds(10);

// Sealing and checking both read this clock, in nanoseconds. Being monotonic, it keeps a token's
// age right when the system time is set.
ngtcp2_tstamp token_clock() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

const ngtcp2_sockaddr* retry_sockaddr(const boost::asio::ip::udp::endpoint& e) {
    return reinterpret_cast<const ngtcp2_sockaddr*>(e.data());
}

}  // namespace

QuicRetry::QuicRetry() { fill_random(secret_); }

std::vector<std::uint8_t> QuicRetry::retry_for(const ngtcp2_pkt_hd& hd,
                                               const boost::asio::ip::udp::endpoint& remote) const {
    use_tls_library();
    ngtcp2_cid retry_scid{};
    retry_scid.datalen = kQuicCidSize;
    // The client sends its next Initial to this id, so validate() finds it there as hd.dcid and
    // the token must be sealed over the same bytes.
    fill_random(std::span(retry_scid.data, retry_scid.datalen));
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
    const auto token_size = ngtcp2_crypto_generate_retry_token(
        token.data(), secret_.data(), secret_.size(), hd.version, retry_sockaddr(remote),
        static_cast<ngtcp2_socklen>(remote.size()), &retry_scid, &hd.dcid, token_clock());
    if (token_size < 0) return {};
    std::vector<std::uint8_t> packet(256);
    // The ids swap roles on the way back: the client's source id becomes the destination. Its
    // first destination id is not sent in clear fields but goes into the Retry's integrity tag.
    const auto n = ngtcp2_crypto_write_retry(packet.data(), packet.size(), hd.version, &hd.scid, &retry_scid, &hd.dcid,
                                             token.data(), static_cast<std::size_t>(token_size));
    if (n < 0) return {};
    packet.resize(static_cast<std::size_t>(n));
    return packet;
}

std::optional<ngtcp2_cid> QuicRetry::validate(const ngtcp2_pkt_hd& hd,
                                              const boost::asio::ip::udp::endpoint& remote) const {
    if (!has_retry_token(hd)) return std::nullopt;
    use_tls_library();
    ngtcp2_cid odcid{};
    // The arguments must mirror those in retry_for(): another secret, version, address or id makes
    // the check fail, as does a token older than kTokenLife.
    if (ngtcp2_crypto_verify_retry_token(
            &odcid, hd.token.base, hd.token.len, secret_.data(), secret_.size(), hd.version, retry_sockaddr(remote),
            static_cast<ngtcp2_socklen>(remote.size()), &hd.dcid,
            static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(kTokenLife).count()),
            token_clock()) != 0)
        return std::nullopt;
    return odcid;
}

bool QuicRetry::has_retry_token(const ngtcp2_pkt_hd& hd) {
    // The length is tested first, since an Initial without a token has no byte to look at.
    return hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
}

std::vector<std::uint8_t> QuicRetry::refusal_for(const ngtcp2_pkt_hd& hd) {
    use_tls_library();
    std::vector<std::uint8_t> packet(256);
    const auto n = ngtcp2_crypto_write_connection_close(packet.data(), packet.size(), hd.version, &hd.scid, &hd.dcid,
                                                        NGTCP2_INVALID_TOKEN, nullptr, 0);
    if (n < 0) return {};
    packet.resize(static_cast<std::size_t>(n));
    return packet;
}

}  // namespace velk::tunnel
