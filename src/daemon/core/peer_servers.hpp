#pragma once
// One entry per PeerMessage kind: who serves it on this node. Each kind names its server in the
// schema (server= in peer_message.wire): the cluster node itself (the hello, replication,
// snapshots, forwarding, output streams), which registers its servers here as the domains do, or
// the domain that owns it, registered from its module as its request handlers are; and when its
// server runs (turn=). The build's check fills this table as the daemon does and fails on a kind
// with no server, two, or one other than the schema names.
// A domain that tells a newly linked peer of its settings, or takes its part of the cluster
// settings a member sends, registers that here too.
#include <boost/asio/any_io_executor.hpp>

#include <array>
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "daemon/core/module_needs.hpp"
#include "util/awaitable.hpp"
#include "util/uuid.hpp"
#include "wire/peer_message.hpp"

namespace velk {

struct DaemonConfig;

// The link a message came on, as the cluster node that read it holds it: only the node's own
// servers look into it (cluster/node); a domain's server has `from` and `answer`.
class PeerLinkContext {
public:
    virtual ~PeerLinkContext() = default;
};

// What a server is given: the sending member and its message, the server's own (what a domain's
// server reaches of the daemon is its module's needs). Only the node's own servers run on a node
// without a daemon (one that runs without one, or one whose daemon has gone).
struct PeerCall {
    Uuid from;
    wire::PeerMessage message;
    // Queues a message to `from`; false when no link to it stands.
    std::function<bool(const wire::PeerMessage&)> answer;
    // Where work the server leaves running goes: the cluster node's own loop.
    boost::asio::any_io_executor executor;
    std::shared_ptr<PeerLinkContext> link;
};

// The payload of a kind the server of K may answer its sender with (replies= in
// peer_message.wire).
template <typename P, wire::PeerMessageKind K>
concept PeerReplyOf = requires {
    { P::kind_v } -> std::convertible_to<wire::PeerMessageKind>;
}
&&wire::peer_message_answers_with(K, P::kind_v);

// How the server of kind K answers the member that sent it: with the payload of a reply K
// declares, and no other compiles. False when no link to the sender stands.
template <wire::PeerMessageKind K>
class PeerReply {
public:
    using Send = std::function<bool(const wire::PeerMessage&)>;
    PeerReply() = default;
    explicit PeerReply(Send send) : send_(std::move(send)) {}

    template <typename P>
    requires PeerReplyOf<std::remove_cvref_t<P>, K>
    bool operator()(P&& reply) const {
        return send_ && send_(wire::PeerMessage(std::remove_cvref_t<P>(std::forward<P>(reply))));
    }

private:
    Send send_;
};

// What a server of kind K is given: the sending member and K's payload (the server's own), so a
// server reads only what its kind carries, and answers only with what its kind declares.
template <wire::PeerMessageKind K>
struct PeerCallOf {
    using Payload = wire::PeerMessagePayload<K>;
    Uuid from;
    Payload payload;
    PeerReply<K> answer;
    boost::asio::any_io_executor executor;
    std::shared_ptr<PeerLinkContext> link;
};

// The needs of a module that serves peer kinds name it as the schema does (server= in
// peer_message.wire).
template <typename Needs>
concept PeerServing = requires {
    { Needs::peer_server } -> std::convertible_to<std::string_view>;
};

// A server of kind K: given the module's needs and the call, or the call alone (one that reaches
// nothing of the daemon, whose needs are then not made).
template <typename F, wire::PeerMessageKind K, typename Needs>
concept ServesWithNeeds = std::is_invocable_r_v < boost::asio::awaitable<void>,
const F&, Needs, PeerCallOf < K >> ;
template <typename F, wire::PeerMessageKind K>
concept ServesAlone = std::is_invocable_r_v < boost::asio::awaitable<void>,
const F&, PeerCallOf < K >> ;
template <typename F, wire::PeerMessageKind K, typename Needs>
concept KindServer = ServesWithNeeds<F, K, Needs> || ServesAlone<F, K>;

class PeerServers {
public:
    using Kind = wire::PeerMessage::Kind;
    using Server = std::function<boost::asio::awaitable<void>(PeerCall)>;
    // When a server runs, as its kind declares (wire::peer_message_turn). `now`: on the link's
    // reader, as it reads. `lane`: behind what the link's earlier messages asked of the daemon,
    // while the link reads on. `after_lane`: once those ran, on the link's reader, which reads on
    // when the server is done (an action that starts work of its own and answers).
    using Turn = wire::PeerTurn;
    struct Entry {
        Server server;
        std::string_view owner;
    };
    // The name the schema gives the cluster node as a server.
    static constexpr std::string_view kNode = "node";

    // A module registers its servers through the table bound to what it declared it reaches: a
    // server of kind K is given its needs, made for each call (none once the daemon has gone,
    // and the server then does not run), and K's payload. Only the module the schema names as
    // K's server may register one (its needs' `peer_server`): another does not compile.
    template <PeerServing Needs>
    class Of;
    template <PeerServing Needs>
    Of<Needs> of(NeedsOf<Needs> needs);
    // The same for servers whose needs come with the call (the cluster node's, from the link the
    // message came on).
    template <PeerServing Needs>
    Of<Needs> of_call(std::function<std::optional<Needs>(const PeerCall&)> make);
    // Null when nobody serves the kind.
    const Entry* find(Kind kind) const;

    // What a domain sends when a peer has just linked to this node, once the cluster's own
    // settings went out: each turn's greetings in module order, the settings saved here first,
    // then the news of what this node offers and runs. `owner` names the greeting module.
    enum class GreetTurn { settings, news };
    using Greeting = std::function<void(const Uuid& peer)>;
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
    using AfterSave = std::function<boost::asio::awaitable<void>()>;
    using SettingsPart = std::function<AfterSave(DaemonConfig& next, const Uuid& own_node_id,
                                                 const wire::peer_message::SyncClusterConfig& sync)>;
    void take_settings_part(SettingsPart part) { settings_parts_.push_back(std::move(part)); }
    const std::vector<SettingsPart>& settings_parts() const { return settings_parts_; }

private:
    // Registering a kind twice, or for another server than the one its kind names in the schema
    // (`owner`), is a programming error and throws.
    void add(Kind kind, std::string_view owner, Server server);

    std::array<Entry, wire::peer_message_kind_count> entries_{};
    std::array<bool, wire::peer_message_kind_count> taken_{};
    std::vector<Greeter> greetings_;
    std::vector<SettingsPart> settings_parts_;
};

template <PeerServing Needs>
class PeerServers::Of {
public:
    using Make = std::function<std::optional<Needs>(const PeerCall&)>;
    Of(PeerServers& servers, Make make) : servers_(servers), make_(std::move(make)) {}

    // Registers the server of kind K; registering a kind twice throws. The server's type names
    // its kind, so one function serves one kind.
    template <Kind K, typename F>
    requires(wire::peer_message_server(K) == std::string_view(Needs::peer_server)) && KindServer<F, K, Needs> void add(
                                                                                          F server) {
        servers_.add(K, Needs::peer_server,
                     [make = make_, server = std::move(server)](PeerCall call) -> boost::asio::awaitable<void> {
                         if constexpr (ServesWithNeeds<F, K, Needs>) {
                             auto needs = make(call);
                             if (!needs) return nothing();
                             return server(std::move(*needs), typed<K>(std::move(call)));
                         } else {
                             return server(typed<K>(std::move(call)));
                         }
                     });
    }

private:
    static boost::asio::awaitable<void> nothing() { co_return; }
    template <Kind K>
    static PeerCallOf<K> typed(PeerCall call) {
        using Payload = typename PeerCallOf<K>::Payload;
        PeerCallOf<K> out{call.from, Payload{}, PeerReply<K>(std::move(call.answer)), std::move(call.executor),
                          std::move(call.link)};
        if constexpr (!std::is_same_v<Payload, wire::NoPayload>)
            out.payload = std::move(*call.message.get_if<Payload>());
        return out;
    }

    PeerServers& servers_;
    Make make_;
};

template <PeerServing Needs>
PeerServers::Of<Needs> PeerServers::of(NeedsOf<Needs> needs) {
    return Of<Needs>(*this, [needs = std::move(needs)](const PeerCall&) { return needs.if_running(); });
}

template <PeerServing Needs>
PeerServers::Of<Needs> PeerServers::of_call(std::function<std::optional<Needs>(const PeerCall&)> make) {
    return Of<Needs>(*this, std::move(make));
}

}  // namespace velk
