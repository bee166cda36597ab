#pragma once
// One entry per PeerMessage kind: who serves it on this node. The cluster node claims the kinds it
// serves itself (the hello, replication, snapshots, forwarding, output streams); every other kind
// is served by the domain that owns it, registered from its module as its request handlers are.
// The build's check fills this table as the daemon does and fails on a kind with no server or two.
// A domain that tells a newly linked peer of its settings, or takes its part of the cluster
// settings a member sends, registers that here too.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "util/uuid.hpp"
#include "wire/peer_message.hpp"

namespace velk {

struct DaemonConfig;
struct DaemonContext;

// What a domain's server is given: the daemon as the domains see it, the sending member and
// its message, the server's own.
struct PeerCall {
    std::shared_ptr<DaemonContext> daemon;
    Uuid from;
    wire::PeerMessage message;
    // Queues a message to `from`; false when no link to it stands.
    std::function<bool(const wire::PeerMessage&)> answer;
    // Where work the server leaves running goes: the cluster node's own loop.
    boost::asio::any_io_executor executor;
};

class PeerServers {
public:
    using Kind = wire::PeerMessage::Kind;
    using Server = std::function<boost::asio::awaitable<void>(PeerCall)>;
    // When a domain's server runs. `lane`: behind what the link's earlier messages asked of the
    // daemon, while the link reads on. `after_lane`: once those ran, on the link's reader, which
    // reads on when the server is done (an action that starts work of its own and answers).
    enum class Turn { lane, after_lane };
    struct Entry {
        Server server;
        Turn turn = Turn::lane;
        // Served by the cluster node itself; no server here.
        bool by_node = false;
        std::string_view owner;
    };

    // Registering a kind twice (by two domains, or by a domain and the node) is a programming
    // error and throws. `owner` names the registering module in the build check's words.
    void add(Kind kind, std::string_view owner, Server server, Turn turn = Turn::lane);
    // The kinds the cluster node serves itself.
    template <typename Kinds>
    void claim_for_node(const Kinds& kinds) {
        for (auto kind : kinds) claim(kind, {{}, Turn::lane, true, "cluster node"});
    }
    // Null when nobody serves the kind.
    const Entry* find(Kind kind) const;

    // What a domain sends when a peer has just linked to this node, once the cluster's own
    // settings went out: each turn's greetings in module order, the settings saved here first,
    // then the news of what this node offers and runs. `owner` names the greeting module.
    enum class GreetTurn { settings, news };
    using Greeting = std::function<void(DaemonContext& daemon, const Uuid& peer)>;
    struct Greeter {
        std::string_view owner;
        GreetTurn turn = GreetTurn::settings;
        Greeting greeting;
    };
    void greet(std::string_view owner, GreetTurn turn, Greeting greeting);
    // In the order they run.
    const std::vector<Greeter>& greetings() const { return greetings_; }

    // A domain's part of the cluster settings a member sends (SyncClusterConfig, which the cluster
    // serves): merged into the configuration about to be saved, under its file's lock, yielding
    // what the domain does once that is saved (an empty function when nothing).
    using AfterSave = std::function<boost::asio::awaitable<void>(DaemonContext& daemon)>;
    using SettingsPart = std::function<AfterSave(DaemonConfig& next, const Uuid& own_node_id,
                                                 const wire::peer_message::SyncClusterConfig& sync)>;
    void take_settings_part(SettingsPart part) { settings_parts_.push_back(std::move(part)); }
    const std::vector<SettingsPart>& settings_parts() const { return settings_parts_; }

    // What the sessions domain makes of a member's list of the sessions it runs
    // (SessionOwnershipAnnounce, which the node serves once it judged the list current): `held`
    // are the sessions this node held as the member's when it read the list. Run in the lane.
    using SessionsAnnounced = std::function<boost::asio::awaitable<void>(
        std::shared_ptr<DaemonContext> daemon, Uuid from, std::vector<Uuid> listed, std::vector<Uuid> held)>;
    void take_sessions_announced(SessionsAnnounced served) { sessions_announced_ = std::move(served); }
    const SessionsAnnounced& sessions_announced() const { return sessions_announced_; }

private:
    void claim(Kind kind, Entry entry);
    std::array<Entry, wire::peer_message_kind_count> entries_{};
    std::array<bool, wire::peer_message_kind_count> taken_{};
    std::vector<Greeter> greetings_;
    std::vector<SettingsPart> settings_parts_;
    SessionsAnnounced sessions_announced_;
};

}  // namespace velk
