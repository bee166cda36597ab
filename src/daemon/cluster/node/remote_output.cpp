// Output of sessions that other nodes run, followed by this node's clients: one subscription on
// the owner per followed session, its frames shared by every local follower, so the link
// carries each byte once however many clients follow.
#include "daemon/cluster/node/remote_output.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/cluster/node/link_table.hpp"
#include "daemon/cluster/node/node_internal.hpp"
#include "daemon/cluster/parts/relayed_output.hpp"
#include "daemon/cluster/parts/stream_stop.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/task_scope.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "replication/cluster_state.hpp"
#include "util/error.hpp"
#include "wire/messages.hpp"

namespace velk::cluster {

namespace asio = boost::asio;
namespace pm = wire::peer_message;
namespace cm = wire::client_message;

namespace {
// How long a live-only follower waits for the owner to begin its stream.
constexpr std::chrono::seconds kStartWait{5};
}  // namespace

RemoteOutput::RemoteOutput(Uuid own_id, Parts parts, Hooks hooks)
    : own_id_(own_id), parts_(std::move(parts)), hooks_(std::move(hooks)) {}

Uuid RemoteOutput::follow(const Uuid& owner, const Uuid& session_id, std::optional<std::uint64_t> from_seq,
                          OutputSink sink) {
    const Uuid follower = Uuid::new_v4();
    if (parts_.relay.join(owner, session_id, from_seq, follower, sink)) return follower;
    const Uuid subscriber = Uuid::new_v4();
    auto sub = std::make_shared<RemoteSubscription>(owner, session_id, from_seq, follower, std::move(sink));
    if (auto link = owner == own_id_ ? nullptr : parts_.table.link_of(owner)) sub->asked_on(link->link_id);
    parts_.relay.open(subscriber, std::move(sub), follower);
    if (owner == own_id_) {
        // Served by this node itself: the owner was not known and this node leads.
        spawn_served(owner, pm::SubscribeOutput{subscriber, session_id, from_seq});
    } else if (!hooks_.send(owner, wire::PeerMessage(pm::SubscribeOutput{subscriber, session_id, from_seq}))) {
        parts_.relay.abandon(subscriber, follower);
        throw Error("peer not connected: " + owner.to_string());
    } else {
        auto start = await_start(owner, subscriber, session_id);
        // Stopped: no word of its start will come.
        if (!parts_.tasks.spawn(parts_.executor, std::move(start)))
            if (auto sub = parts_.relay.subscription(owner, subscriber)) sub->begin(asio::error::not_found);
    }
    log::info(kNodeTarget, "subscribed to remote session output",
              {{"session_id", session_id.to_string()},
               {"owner", owner.to_string()},
               {"subscriber_id", subscriber.to_string()}});
    return follower;
}

// The owner serves the messages of a link in order, and begins a stream before it reads on: the
// answer to a request sent right behind the subscription says that the stream has begun. A node
// asked for a session this node does not know to be its own (the leader, when nobody knows the
// owner) is asked for the session's export, which only the node that runs it answers without an
// error.
asio::awaitable<void> RemoteOutput::await_start(Uuid owner, Uuid subscriber, Uuid session_id) {
    auto self = hooks_.owner();
    const auto record = parts_.state.session(session_id);
    const bool owned = record && record->node_id == owner;
    const auto probe = owned ? wire::ClientMessage(cm::GetSessionHistory{session_id, 0})
                             : wire::ClientMessage(cm::ExportSession{session_id});
    boost::system::error_code ec;
    try {
        const auto answer = co_await hooks_.ask(owner, wire::serialize_client_message(probe), kStartWait);
        if (!owned) {
            const auto replies = rpc::decode_server_message_list(answer);
            if (replies.empty() || replies.front().get_if<wire::server_message::Error>()) ec = asio::error::not_found;
        }
    } catch (const std::exception& e) {
        log::debug(kNodeTarget, "remote session output: no word of its start from the owner",
                   {{"session_id", session_id.to_string()}, {"owner", owner.to_string()}, {"error", e.what()}});
        ec = asio::error::not_found;
    }
    if (auto sub = parts_.relay.subscription(owner, subscriber)) sub->begin(ec);
}

// The owner ended its streams to this node with the link they went on (it slept past the link's
// life, say): each subscription held meanwhile is asked again on its new link, from the last frame
// its followers got, so that their terminals go on where they stood.
void RemoteOutput::resume(const Uuid& owner) {
    const auto link = parts_.table.link_of(owner);
    if (!link) return;
    for (const auto& r : parts_.relay.resume(owner, link->link_id)) {
        hooks_.send(owner, wire::PeerMessage(pm::UnsubscribeOutput{r.was}));
        hooks_.send(owner, wire::PeerMessage(pm::SubscribeOutput{r.subscriber, r.session_id, r.from_seq}));
        log::info(kNodeTarget, "remote session output asked again on the owner's new link",
                  {{"session_id", r.session_id.to_string()},
                   {"owner", owner.to_string()},
                   {"subscriber_id", r.subscriber.to_string()},
                   {"from_seq", r.from_seq ? std::to_string(*r.from_seq) : std::string("live")}});
    }
}

asio::awaitable<bool> RemoteOutput::started(Uuid follower) {
    auto sub = parts_.relay.of_follower(follower);
    if (!sub) co_return false;
    auto waiter = std::make_shared<StartChannel>(parts_.executor, 1);
    if (sub->started_or_wait(waiter)) co_return true;
    asio::steady_timer timer(co_await asio::this_coro::executor, kStartWait);
    timer.async_wait([waiter](boost::system::error_code ec) {
        if (!ec) waiter->try_send(asio::error::timed_out);
    });
    boost::system::error_code ec;
    co_await waiter->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    timer.cancel();
    if (ec == asio::error::timed_out) {
        sub->stop_waiting(waiter);
        log::warn(kNodeTarget, "remote session output not begun by its owner in time",
                  {{"session_id", sub->session_id().to_string()}, {"owner", sub->owner().to_string()}});
    }
    co_return !ec;
}

void RemoteOutput::leave(const Uuid& follower) {
    const auto ended = parts_.relay.leave(follower);
    if (!ended) return;
    if (ended->served_here) parts_.relay.stop_served(ended->subscriber);
    // Every peer hears it: the one serving the subscription stops, the others ignore it.
    else
        hooks_.broadcast(wire::PeerMessage(pm::UnsubscribeOutput{ended->subscriber}));
}

bool RemoteOutput::deliver_to_followers(const std::shared_ptr<RemoteSubscription>& sub, std::uint64_t seq,
                                        std::shared_ptr<const std::string> data) {
    bool left = false;
    for (const auto& follower : sub->deliver(seq, data, left)) leave(follower);
    return left;
}

bool RemoteOutput::deliver(const Uuid& from, pm::SessionOutput& out) {
    auto sub = parts_.relay.subscription(from, out.subscriber_id);
    if (!sub) return false;
    // An empty frame, with which a node of an earlier build opens its streams, only says that
    // the stream has begun.
    if (out.data.empty()) {
        sub->begin();
        return true;
    }
    return deliver_to_followers(sub, out.seq, std::make_shared<const std::string>(std::move(out.data)));
}

// The followers' clients hear it as a local client of the owner would, as a status line in the
// session's output.
void RemoteOutput::resync(const Uuid& from, const pm::SessionResyncRequired& notice) {
    auto sub = parts_.relay.subscription(from, notice.subscriber_id);
    if (!sub) return;
    std::string line(kStatusLinePrefix);
    line += wire::serialize_server_message(
        wire::ServerMessage(wire::server_message::ResyncRequired{notice.session_id, notice.last_seq}));
    deliver_to_followers(sub, notice.last_seq, std::make_shared<const std::string>(std::move(line)));
}

// A static coroutine: its parameters live in its own frame, not in a lambda that may be gone.
asio::awaitable<bool> RemoteOutput::relay_chunk(std::weak_ptr<const void> owner, RemoteOutput* part, Uuid peer,
                                                Uuid subscriber, std::shared_ptr<StreamStop> stop, std::uint64_t seq,
                                                std::string data) {
    auto held = owner.lock();
    if (!held || stop->fired()) co_return false;
    pm::SessionOutput output{subscriber, seq, std::move(data)};
    // A subscription of this node's own (through itself as the leader) takes it at once.
    if (peer == part->own_id_) co_return part->deliver(peer, output);
    const bool sent = co_await part->hooks_.send_output(peer, std::move(output));
    co_return sent;
}

asio::awaitable<bool> RemoteOutput::relay_resync(std::weak_ptr<const void> owner, RemoteOutput* part, Uuid peer,
                                                 Uuid subscriber, std::shared_ptr<StreamStop> stop, Uuid session,
                                                 std::uint64_t last_seq) {
    auto held = owner.lock();
    if (!held || stop->fired()) co_return false;
    if (peer == part->own_id_) co_return true;  // this node's own subscriber just gets the live stream
    try {
        wire::PeerMessage resync(pm::SessionResyncRequired{subscriber, session, last_seq});
        co_await part->hooks_.send_critical(peer, std::move(resync));
    } catch (const std::exception&) {
        // Not told now, the subscriber still gets the live stream; a lost link ends it anyway.
    }
    co_return true;
}

asio::awaitable<void> RemoteOutput::serve(Uuid from, pm::SubscribeOutput request, std::shared_ptr<StartSignal> begun) {
    auto self = hooks_.owner();
    // However it ends, the link that waits for the stream's start reads on.
    struct Begun {
        std::shared_ptr<StartSignal> signal;
        ~Begun() { signal->fire(); }
    } reads_on{begun};
    auto stop = std::make_shared<StreamStop>(parts_.executor);
    // Recorded in the table's step: a departure that leaves the table ends what it finds
    // recorded, and a subscription whose peer is gone already ends with it. This node's own has no
    // link to end with: its follower's leave ends it.
    if (from == own_id_)
        parts_.relay.serve(request.subscriber_id, from, stop);
    else if (!parts_.table.serve(request.subscriber_id, from, stop))
        co_return;
    struct Forget {
        RelayedOutput& relay;
        Uuid id;
        ~Forget() { relay.forget_served(id); }
    } forget{parts_.relay, request.subscriber_id};
    const Uuid subscriber = request.subscriber_id;
    std::weak_ptr<const void> weak = self;
    OutputRelay sink;
    sink.chunk = [weak, part = this, from, subscriber, stop](std::uint64_t seq, std::string data) {
        return relay_chunk(weak, part, from, subscriber, stop, seq, std::move(data));
    };
    sink.resync = [weak, part = this, from, subscriber, stop, session = request.session_id](std::uint64_t last_seq) {
        return relay_resync(weak, part, from, subscriber, stop, session, last_seq);
    };
    sink.stop = stop;
    sink.begun = [weak, part = this, from, subscriber, begun] {
        // This node's own followers (through itself as the leader) are told here; a peer learns
        // it from the answer to what it sent behind its subscription.
        auto held = weak.lock();
        if (auto sub = held && from == part->own_id_ ? part->parts_.relay.subscription(from, subscriber) : nullptr)
            sub->begin();
        begun->fire();
    };
    try {
        auto streaming = hooks_.stream(request.session_id, request.from_seq, std::move(sink));
        co_await std::move(streaming);
    } catch (const std::exception& e) {
        // Cancelled by the stop, which ended every stream served.
        if (!parts_.stopped) {
            log::warn(kNodeTarget, "RemoteSubscribeOutput: session not found",
                      {{"session_id", request.session_id.to_string()}, {"error", e.what()}});
            // This node's own followers (through itself as the leader) need not wait for it.
            if (auto sub = from == own_id_ ? parts_.relay.subscription(from, subscriber) : nullptr)
                sub->begin(asio::error::not_found);
        }
    }
}

std::shared_ptr<StartSignal> RemoteOutput::spawn_served(const Uuid& from, pm::SubscribeOutput request) {
    auto begun = std::make_shared<StartSignal>(parts_.executor);
    auto serving = serve(from, std::move(request), begun);
    // Stopped: nothing is served, and the link that waits for the stream's start reads on.
    if (!parts_.tasks.spawn(parts_.executor, std::move(serving))) begun->fire();
    return begun;
}

}  // namespace velk::cluster
