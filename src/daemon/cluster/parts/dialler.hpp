#pragma once
// Whom this node dials: the addresses with a reconnect loop and what cuts each loop's wait short,
// the member each dial reached or other nodes named there, the addresses that lead back to this
// node, the refusals of our cluster token, the first dials a told member waits for, and the way
// to dial a tunnel endpoint; and the reconnect loops themselves, which dial an address, wait
// while its link stands and dial again after a back-off (reconnect_backoff.hpp) that news of the
// member cuts short. Its lock is a leaf: nothing else is called while it is held.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "util/awaitable.hpp"
#include "util/uuid.hpp"

namespace velk::cluster {

class DialWake;
class PeerSocket;

class Dialler {
public:
    using TunnelDial = std::function<boost::asio::awaitable<std::shared_ptr<PeerSocket>>(
        std::string endpoint_id, std::optional<std::string> relay_url)>;

    // Reconnect loops: one per address, which ends once its entry left (or is another loop's).
    // `add_loop` is false when one runs for `addr` already; a loop of a configured address of no
    // known member (`unknown_at_start`) counts among the first dials told members wait for.
    bool add_loop(const std::string& addr, std::shared_ptr<DialWake> wake, bool unknown_at_start);
    std::shared_ptr<DialWake> loop_of(const std::string& addr) const;
    // Ends the loop of `addr`, whose wake is handed back to be woken.
    std::shared_ptr<DialWake> forget(const std::string& addr);
    std::vector<std::pair<std::string, std::shared_ptr<DialWake>>> loops() const;
    bool any_loop() const;
    // Whether the loop `wake` of `addr` goes on: not once its entry left or is another loop's,
    // nor (its entry then gone) once `addr` is known to lead back to this node.
    enum class Turn { go_on, ended, own_address };
    Turn turn(const std::string& addr, const std::shared_ptr<DialWake>& wake);

    // What is known of the member at an address: the one the last dial there reached, the one
    // other nodes named there.
    void dial_reached(const std::string& addr, const Uuid& peer);
    std::optional<Uuid> reached_at(const std::string& addr) const;
    void told(const std::string& addr, const Uuid& peer);
    std::optional<Uuid> told_at(const std::string& addr) const;
    std::vector<std::string> addresses_reaching(const Uuid& peer) const;
    void own_address(const std::string& addr);

    // A loop of a configured address of no known member had its first dial answered (or ended):
    // the wakes to wake once none is left.
    std::vector<std::shared_ptr<DialWake>> first_dial_answered();
    // False when no such first dial is out; otherwise `wake` is woken once none is.
    bool awaits_first_dials(const std::shared_ptr<DialWake>& wake);

    // Counts a refusal of our token by `addr`. `all` when every dialled address now refuses it
    // persistently; the loop of `addr` then ends.
    struct Rejection {
        std::uint32_t count = 0;
        bool all = false;
    };
    Rejection token_rejected(const std::string& addr);

    // One reconnect loop, of `addr`, registered with add_loop under `wake`: for `known_peer` when
    // it is known (it does not dial while that member is linked at another address). In
    // reconnect mode each dial waits the back-off first and failures are logged quietly;
    // `first_dial_at_once` dials a member another node told of at once.
    struct Loop {
        std::string addr;
        std::optional<Uuid> known_peer;
        bool reconnect_mode = false;
        bool first_dial_at_once = false;
        bool unknown_at_start = false;
        std::shared_ptr<DialWake> wake;
    };
    // What a loop asks of the node it dials for, which outlives it.
    struct Node {
        const std::atomic<bool>& stopped;
        // Dials `addr` within `limit`.
        std::function<boost::asio::awaitable<std::shared_ptr<PeerSocket>>(
            const std::string& addr, const std::optional<Uuid>& known_peer, std::chrono::seconds limit)>
            dial;
        // Says the node's hello on a dialled connection: the peer's node id once it accepted us,
        // the connection then a link. Throws SelfConnection, TokenRejected, or any other error.
        std::function<boost::asio::awaitable<Uuid>(std::shared_ptr<PeerSocket> socket, const std::string& addr)> hello;
        std::function<bool(const Uuid&)> connected;
        // Where the member's link stands, and the member linked at an address, when there is one.
        std::function<std::optional<std::string>(const Uuid&)> link_address;
        std::function<std::optional<Uuid>(const std::string&)> linked_at;
        // A dial of `addr` failed (`nothing_listens`: refused there): what waits on the member
        // there fails now.
        std::function<void(const std::string& addr, const std::optional<Uuid>& known_peer, bool nothing_listens)>
            unreachable;
        // Every dialled address refuses our token persistently.
        std::function<void()> all_rejected;
    };
    // Runs the loop until its entry leaves (forget, another loop's, refused by every address),
    // its address leads back to this node, or the node stops.
    boost::asio::awaitable<void> run(Loop loop, Node node);
    // The member `addr` reaches, as far as this node can tell: `known_peer`, the one the last dial
    // there found, the one other nodes named there, or the one `linked_at` finds linked there.
    std::optional<Uuid> member_at(const std::string& addr, const std::optional<Uuid>& known_peer,
                                  const std::function<std::optional<Uuid>(const std::string&)>& linked_at) const;

    // Why the last dial of `addr` failed; nothing once one succeeded, or before any was made.
    std::optional<std::string> last_failure(const std::string& addr) const;

    void set_tunnel_dialer(TunnelDial dial);
    TunnelDial tunnel_dialer() const;
    // The relay each peer announced for its tunnel endpoint, by endpoint id: a peer may sit
    // behind another relay than ours.
    void relay_hint(const std::string& endpoint_id, const std::string& relay_url);
    std::optional<std::string> relay_hint(const std::string& endpoint_id) const;

private:
    // A told member's first dial waits while configured addresses of unknown members have their
    // first dials out: it is most likely one of them, and dialling it again at the address it
    // advertises made two connections to every member of a mesh that starts at once.
    boost::asio::awaitable<void> wait_for_configured_first_dials(Loop loop, Node node);
    // Counts a refusal of our token by `addr`; true when the loop then ends (see token_rejected).
    bool refused_for_good(const std::string& addr, const Node& node);
    void note_failure(const std::string& addr, std::optional<std::string> why);

    mutable std::mutex mutex_;
    std::set<std::string> own_addresses_;
    std::map<std::string, std::shared_ptr<DialWake>> dialled_;
    std::map<std::string, Uuid> dial_results_;
    std::map<std::string, Uuid> told_members_;
    std::size_t unanswered_first_dials_ = 0;
    std::vector<std::shared_ptr<DialWake>> awaiting_first_dials_;
    // Refusals of our cluster token per dialled address since its last connect.
    std::map<std::string, std::uint32_t> token_rejections_;
    std::map<std::string, std::string> failures_;
    TunnelDial tunnel_dial_;
    std::map<std::string, std::string> relay_hints_;
};

}  // namespace velk::cluster
