#pragma once
// Logs in to another daemon's client endpoint as a client, checks it is not in another cluster
// and sends it InitCluster: the remote half of an adoption.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "daemon/cluster/admin/admin_needs.hpp"
#include "util/awaitable.hpp"
#include "util/uuid.hpp"

namespace velk::cluster::admin {

struct ProbeInput {
    std::string remote_ip;
    std::uint16_t remote_port = 0;
    std::string auth_credential;
    std::vector<std::string> our_peers;
    std::optional<std::string> cluster_token;
    std::string advertise_address;
    std::optional<std::string> display_name;
    // The SHA-256 fingerprint of the remote's certificate as the user confirmed it: that exact
    // certificate is trusted in place of the system's trust store.
    std::optional<std::string> tls_fingerprint;
    // Plain ws tried for a remote that is not on this machine (the user chose so).
    bool allow_plain_ws = false;
};

struct ProbeSuccess {
    std::uint16_t remote_peer_port = 0;
    std::string shared_token;
    // Whether the conversation ran over TLS, and the fingerprint of the certificate that was
    // trusted for it alone (empty when the system's trust store vouched for it).
    bool tls = false;
    std::string pinned;
    // The certificate the remote presented over TLS (confirmed or vouched for): the member's.
    std::string presented;
    // The remote's node id, as its configuration told it.
    std::optional<Uuid> remote_node_id;
};

// A failure carries one sentence for the client; the credential never appears in it or in a log.
using ProbeOutcome = std::variant<ProbeSuccess, std::string>;

boost::asio::awaitable<ProbeOutcome> adoption_probe(std::shared_ptr<AdminNeeds> state, ProbeInput input);

// Plain ws is tried only for these, unless the caller opts in; every other remote is reached
// over verified TLS.
bool is_loopback_host(const std::string& host);

// The members' certificates an adopter hands on to the daemon it adopts: its own (when it
// serves one) and those it holds, as its running node does or, without one, as kept for the next.
boost::asio::awaitable<std::map<Uuid, std::string>> certificates_to_hand_on(std::shared_ptr<AdminNeeds> state);

// A fingerprint as 64 lower-case hex digits, from any common spelling (colons, spaces, either
// case); empty when it is not a SHA-256 fingerprint.
std::string normalize_fingerprint(const std::string& text);

}  // namespace velk::cluster::admin
