#pragma once
// Address validation before a listener keeps anything for a client. A client's first Initial is
// answered with a Retry whose token seals the address it came from and the connection id it
// chose; only an Initial that brings a valid token back from that address gets a connection. A
// flood from forged or unanswering addresses so costs one small packet each and no memory.
#include <boost/asio/ip/udp.hpp>
#include <ngtcp2/ngtcp2.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace velk::tunnel {

class QuicRetry {
public:
    // With a secret of its own, drawn at random: tokens of an earlier run are refused.
    QuicRetry();

    // The Retry for the token-less Initial `hd` from `remote`, naming a fresh id for the client
    // to send to; empty when none can be made.
    std::vector<std::uint8_t> retry_for(const ngtcp2_pkt_hd& hd, const boost::asio::ip::udp::endpoint& remote) const;
    // The client's original destination id when the token of `hd` is one of this listener's,
    // sealed for `remote`, for the id `hd` is sent to, and still fresh.
    std::optional<ngtcp2_cid> validate(const ngtcp2_pkt_hd& hd, const boost::asio::ip::udp::endpoint& remote) const;
    // Whether `hd` carries a token of the kind a Retry gives (a refused one ends the client's
    // attempt rather than being answered with another Retry).
    static bool has_retry_token(const ngtcp2_pkt_hd& hd);
    // A close that tells the client of `hd` its token is refused; nothing is kept for it.
    static std::vector<std::uint8_t> refusal_for(const ngtcp2_pkt_hd& hd);

private:
    std::array<std::uint8_t, 32> secret_{};
};

}  // namespace velk::tunnel
