// Output of sessions that other nodes run, followed by this node's clients: one subscription on
// the owner per followed session, its frames shared by every local follower, so the link
// carries each byte once however many clients follow.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/cluster/node_internal.hpp"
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
    {
        std::lock_guard lock(mutex_);
        for (auto& [subscriber, sub] : remote_subscriptions_) {
            if (sub->owner != owner || sub->session_id != session_id) continue;
            std::lock_guard joining(sub->mutex);
            // A follower that resumes must go on from exactly where the shared stream stands.
            if (from_seq && *from_seq != sub->last_seq) continue;
            sub->followers.emplace(follower, std::move(sink));
            remote_followers_.emplace(follower, subscriber);
            return follower;
        }
    }
    const Uuid subscriber = Uuid::new_v4();
    auto sub = std::make_shared<RemoteSubscription>();
    sub->owner = owner;
    sub->session_id = session_id;
    sub->last_seq = from_seq.value_or(0);
    sub->followers.emplace(follower, std::move(sink));
    {
        std::lock_guard lock(mutex_);
        remote_subscriptions_[subscriber] = sub;
        remote_followers_.emplace(follower, subscriber);
    }
    if (owner == node_id()) {
        // Served by this node itself: the owner was not known and this node leads.
        spawn_output_subscription(owner, pm::SubscribeOutput{subscriber, session_id, from_seq});
    } else if (!send_to(owner, wire::PeerMessage(pm::SubscribeOutput{subscriber, session_id, from_seq}))) {
        std::lock_guard lock(mutex_);
        remote_subscriptions_.erase(subscriber);
        remote_followers_.erase(follower);
        throw Error("peer not connected: " + owner.to_string());
    } else {
        asio::co_spawn(executor_, await_output_start(owner, subscriber, session_id), asio::detached);
    }
    log::info(kNodeTarget, "subscribed to remote session output",
              {{"session_id", session_id.to_string()}, {"owner", owner.to_string()}, {"subscriber_id", subscriber.to_string()}});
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
        const auto answer = co_await forward_request(owner, wire::serialize_client_message(probe), kStartWait,
                                                     OnLinkEnd::fail);
        if (!owned) {
            const auto replies = rpc::decode_server_message_list(answer);
            if (replies.empty() || replies.front().get_if<wire::server_message::Error>()) ec = asio::error::not_found;
        }
    } catch (const std::exception& e) {
        log::debug(kNodeTarget, "remote session output: no word of its start from the owner",
                   {{"session_id", session_id.to_string()}, {"owner", owner.to_string()}, {"error", e.what()}});
        ec = asio::error::not_found;
    }
    if (auto sub = remote_subscription(owner, subscriber)) {
        std::lock_guard lock(sub->mutex);
        sub->begin(ec);
    }
}

asio::awaitable<bool> ClusterNode::remote_output_started(Uuid follower_id) {
    std::shared_ptr<RemoteSubscription> sub;
    {
        std::lock_guard lock(mutex_);
        if (auto f = remote_followers_.find(follower_id); f != remote_followers_.end())
            if (auto it = remote_subscriptions_.find(f->second); it != remote_subscriptions_.end()) sub = it->second;
    }
    if (!sub) co_return false;
    auto waiter = std::make_shared<StartChannel>(executor_, 1);
    bool started = false;
    {
        std::lock_guard lock(sub->mutex);
        started = sub->started;
        if (!started) sub->start_waiters.push_back(waiter);
    }
    if (started) co_return true;
    asio::steady_timer timer(co_await asio::this_coro::executor, kStartWait);
    timer.async_wait([waiter](boost::system::error_code ec) {
        if (!ec) waiter->try_send(asio::error::timed_out);
    });
    boost::system::error_code ec;
    co_await waiter->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    timer.cancel();
    if (ec == asio::error::timed_out) {
        {
            std::lock_guard lock(sub->mutex);
            std::erase(sub->start_waiters, waiter);
        }
        log::warn(kNodeTarget, "remote session output not begun by its owner in time",
                  {{"session_id", sub->session_id.to_string()}, {"owner", sub->owner.to_string()}});
    }
    co_return !ec;
}

void ClusterNode::unsubscribe_output(Uuid follower_id) {
    std::optional<Uuid> ended;
    bool served_here = false;
    {
        std::lock_guard lock(mutex_);
        auto f = remote_followers_.find(follower_id);
        if (f == remote_followers_.end()) return;
        const Uuid subscriber = f->second;
        remote_followers_.erase(f);
        auto it = remote_subscriptions_.find(subscriber);
        if (it == remote_subscriptions_.end()) return;
        // Held past the erase below: the table may hold its last reference, and the lock on its
        // mutex is let go after it.
        const auto sub = it->second;
        std::lock_guard leaving(sub->mutex);
        sub->followers.erase(follower_id);
        if (sub->followers.empty()) {
            served_here = sub->owner == node_id();
            remote_subscriptions_.erase(it);
            ended = subscriber;
        }
    }
    if (!ended) return;
    if (served_here) stop_served_subscription(*ended);
    // Every peer hears it: the one serving the subscription stops, the others ignore it.
    else broadcast(wire::PeerMessage(pm::UnsubscribeOutput{*ended}));
}

std::shared_ptr<ClusterNode::RemoteSubscription> ClusterNode::remote_subscription(const Uuid& from,
                                                                                 const Uuid& subscriber_id) const {
    std::lock_guard lock(mutex_);
    auto it = remote_subscriptions_.find(subscriber_id);
    // Output counts only from the node the subscription went to.
    if (it == remote_subscriptions_.end() || it->second->owner != from) return nullptr;
    return it->second;
}

bool ClusterNode::deliver_to_followers(const std::shared_ptr<RemoteSubscription>& sub, std::uint64_t seq,
                                       std::shared_ptr<const std::string> data) {
    std::vector<Uuid> gone;
    bool left = false;
    {
        std::lock_guard lock(sub->mutex);
        sub->begin();
        for (auto& [follower, sink] : sub->followers)
            if (!sink(seq, data)) gone.push_back(follower);
        sub->last_seq = std::max(sub->last_seq, seq);
        left = gone.size() < sub->followers.size();
    }
    for (const auto& follower : gone) unsubscribe_output(follower);
    return left;
}

bool ClusterNode::deliver_output(const Uuid& from, pm::SessionOutput& out) {
    auto sub = remote_subscription(from, out.subscriber_id);
    if (!sub) return false;
    // An empty frame, with which a node of an earlier build opens its streams, only says that
    // the stream has begun.
    if (out.data.empty()) {
        std::lock_guard lock(sub->mutex);
        sub->begin();
        return true;
    }
    return deliver_to_followers(sub, out.seq, std::make_shared<const std::string>(std::move(out.data)));
}

// The owner no longer holds what the subscription asked to resume from: the followers' clients
// hear it as a local client of the owner would, as a status line in the session's output.
void ClusterNode::deliver_resync(const Uuid& from, const pm::SessionResyncRequired& notice) {
    auto sub = remote_subscription(from, notice.subscriber_id);
    if (!sub) return;
    std::string line(kStatusLinePrefix);
    line += wire::serialize_server_message(
        wire::ServerMessage(wire::server_message::ResyncRequired{notice.session_id, notice.last_seq}));
    deliver_to_followers(sub, notice.last_seq, std::make_shared<const std::string>(std::move(line)));
}

}  // namespace velk::cluster
