// Output of sessions that other nodes run, followed by this node's clients: one subscription on
// the owner per followed session, its frames shared by every local follower, so the link
// carries each byte once however many clients follow.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/cluster/node/node_internal.hpp"
#include "daemon/cluster/parts/relayed_output.hpp"
#include "daemon/core/log.hpp"
#include "daemon/rpc/message_codec.hpp"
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

Uuid ClusterNode::subscribe_remote_output(Uuid owner, Uuid session_id, std::optional<std::uint64_t> from_seq,
                                          OutputSink sink) {
    const Uuid follower = Uuid::new_v4();
    if (relay_->join(owner, session_id, from_seq, follower, sink)) return follower;
    const Uuid subscriber = Uuid::new_v4();
    auto sub = std::make_shared<RemoteSubscription>(owner, session_id, from_seq, follower, std::move(sink));
    if (auto link = owner == node_id() ? nullptr : link_of(owner)) sub->asked_on(link->link_id);
    relay_->open(subscriber, std::move(sub), follower);
    if (owner == node_id()) {
        // Served by this node itself: the owner was not known and this node leads.
        spawn_output_subscription(owner, pm::SubscribeOutput{subscriber, session_id, from_seq});
    } else if (!send_to(owner, wire::PeerMessage(pm::SubscribeOutput{subscriber, session_id, from_seq}))) {
        relay_->abandon(subscriber, follower);
        throw Error("peer not connected: " + owner.to_string());
    } else {
        auto start = await_output_start(owner, subscriber, session_id);
        // Stopped: no word of its start will come.
        if (!tasks_.spawn(executor_, std::move(start)))
            if (auto sub = relay_->subscription(owner, subscriber)) sub->begin(asio::error::not_found);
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
asio::awaitable<void> ClusterNode::await_output_start(Uuid owner, Uuid subscriber, Uuid session_id) {
    auto self = shared_from_this();
    const auto record = state_->session(session_id);
    const bool owned = record && record->node_id == owner;
    const auto probe = owned ? wire::ClientMessage(cm::GetSessionHistory{session_id, 0})
                             : wire::ClientMessage(cm::ExportSession{session_id});
    boost::system::error_code ec;
    try {
        const auto answer =
            co_await forward_request(owner, wire::serialize_client_message(probe), kStartWait, OnLinkEnd::fail);
        if (!owned) {
            const auto replies = rpc::decode_server_message_list(answer);
            if (replies.empty() || replies.front().get_if<wire::server_message::Error>()) ec = asio::error::not_found;
        }
    } catch (const std::exception& e) {
        log::debug(kNodeTarget, "remote session output: no word of its start from the owner",
                   {{"session_id", session_id.to_string()}, {"owner", owner.to_string()}, {"error", e.what()}});
        ec = asio::error::not_found;
    }
    if (auto sub = relay_->subscription(owner, subscriber)) sub->begin(ec);
}

// The owner ended its streams to this node with the link they went on (it slept past the link's
// life, say): each subscription held meanwhile is asked again on its new link, from the last frame
// its followers got, so that their terminals go on where they stood.
void ClusterNode::resume_remote_output(const Uuid& owner) {
    const auto link = link_of(owner);
    if (!link) return;
    for (const auto& r : relay_->resume(owner, link->link_id)) {
        send_to(owner, wire::PeerMessage(pm::UnsubscribeOutput{r.was}));
        send_to(owner, wire::PeerMessage(pm::SubscribeOutput{r.subscriber, r.session_id, r.from_seq}));
        log::info(kNodeTarget, "remote session output asked again on the owner's new link",
                  {{"session_id", r.session_id.to_string()},
                   {"owner", owner.to_string()},
                   {"subscriber_id", r.subscriber.to_string()},
                   {"from_seq", r.from_seq ? std::to_string(*r.from_seq) : std::string("live")}});
    }
}

asio::awaitable<bool> ClusterNode::remote_output_started(Uuid follower_id) {
    auto sub = relay_->of_follower(follower_id);
    if (!sub) co_return false;
    auto waiter = std::make_shared<StartChannel>(executor_, 1);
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

void ClusterNode::unsubscribe_output(Uuid follower_id) {
    const auto ended = relay_->leave(follower_id);
    if (!ended) return;
    if (ended->served_here) relay_->stop_served(ended->subscriber);
    // Every peer hears it: the one serving the subscription stops, the others ignore it.
    else
        broadcast(wire::PeerMessage(pm::UnsubscribeOutput{ended->subscriber}));
}

bool ClusterNode::deliver_to_followers(const std::shared_ptr<RemoteSubscription>& sub, std::uint64_t seq,
                                       std::shared_ptr<const std::string> data) {
    bool left = false;
    for (const auto& follower : sub->deliver(seq, data, left)) unsubscribe_output(follower);
    return left;
}

bool ClusterNode::deliver_output(const Uuid& from, pm::SessionOutput& out) {
    auto sub = relay_->subscription(from, out.subscriber_id);
    if (!sub) return false;
    // An empty frame, with which a node of an earlier build opens its streams, only says that
    // the stream has begun.
    if (out.data.empty()) {
        sub->begin();
        return true;
    }
    return deliver_to_followers(sub, out.seq, std::make_shared<const std::string>(std::move(out.data)));
}

// The owner no longer holds what the subscription asked to resume from: the followers' clients
// hear it as a local client of the owner would, as a status line in the session's output.
void ClusterNode::deliver_resync(const Uuid& from, const pm::SessionResyncRequired& notice) {
    auto sub = relay_->subscription(from, notice.subscriber_id);
    if (!sub) return;
    std::string line(kStatusLinePrefix);
    line += wire::serialize_server_message(
        wire::ServerMessage(wire::server_message::ResyncRequired{notice.session_id, notice.last_seq}));
    deliver_to_followers(sub, notice.last_seq, std::make_shared<const std::string>(std::move(line)));
}

}  // namespace velk::cluster
