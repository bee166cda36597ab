#pragma once
// Session output relayed between nodes, as this node keeps count of it: the subscriptions it
// holds on peers' sessions, each shared by the local followers of one session, and the streams of
// its own sessions it serves to peers' subscribers. Its lock is a leaf: nothing else is called
// while it is held but a subscription's own lock, and a follower's sink under that.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/cluster/parts/node_host.hpp"
#include "util/uuid.hpp"

namespace velk::cluster {

class StreamStop;

using StartChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Told once that a stream this node serves has begun, or that it will not.
struct StartSignal {
    explicit StartSignal(const boost::asio::any_io_executor& executor) : channel(executor, 1) {}
    void fire() { channel.try_send(boost::system::error_code{}); }
    StartChannel channel;
};

// The output of one session of `owner` as this node follows it: one subscription on the owner,
// whose frames every local follower shares.
class RemoteSubscription {
public:
    RemoteSubscription(Uuid owner, Uuid session_id, std::optional<std::uint64_t> from_seq, Uuid follower,
                       OutputSink sink);

    const Uuid& owner() const { return owner_; }
    const Uuid& session_id() const { return session_id_; }
    // A follower that resumes joins only where the shared stream stands (`sink` is taken then).
    bool join(const Uuid& follower, std::optional<std::uint64_t> from_seq, OutputSink& sink);
    // True when it was the last follower.
    bool leave(const Uuid& follower);
    // The owner has begun the stream (or, served here, could not): its waiters hear it once.
    void begin(boost::system::error_code ec = {});
    // True when begun already; otherwise `waiter` hears of the beginning, at once when the stream
    // could not begin.
    bool started_or_wait(const std::shared_ptr<StartChannel>& waiter);
    void stop_waiting(const std::shared_ptr<StartChannel>& waiter);
    // The followers' sinks take the frame, which begins the stream. Yields the followers whose
    // sinks refused it; `left` tells whether any other is left.
    std::vector<Uuid> deliver(std::uint64_t seq, const std::shared_ptr<const std::string>& data, bool& left);
    // The owner's link it was last asked on, and where a stream asked anew goes on from: after the
    // last frame the followers got, or as first asked while they got none.
    std::uint64_t link_id() const;
    void asked_on(std::uint64_t link_id);
    std::optional<std::uint64_t> resume_from() const;

private:
    void begin_locked(boost::system::error_code ec);

    const Uuid owner_;
    const Uuid session_id_;
    // Held while frames go to the followers and while one joins, so that each sees them in order.
    mutable std::mutex mutex_;
    std::map<Uuid, OutputSink> followers_;
    // The last frame's sequence number; a follower resuming from exactly there may join.
    std::uint64_t last_seq_ = 0;
    const std::optional<std::uint64_t> first_from_;
    bool delivered_ = false;
    std::uint64_t link_id_ = 0;
    bool started_ = false;
    boost::system::error_code start_failure_;
    std::vector<std::shared_ptr<StartChannel>> start_waiters_;
};

class RelayedOutput {
public:
    explicit RelayedOutput(Uuid self) : self_(self) {}

    // Followers of peers' sessions. `join` puts a follower on a subscription of `owner`'s session
    // that stands where it resumes (false when none does); `open` records a new subscription with
    // its first follower, `abandon` takes it back when it could not be sent.
    bool join(const Uuid& owner, const Uuid& session_id, std::optional<std::uint64_t> from_seq, const Uuid& follower,
              OutputSink& sink);
    void open(const Uuid& subscriber, std::shared_ptr<RemoteSubscription> sub, const Uuid& follower);
    void abandon(const Uuid& subscriber, const Uuid& follower);
    std::shared_ptr<RemoteSubscription> of_follower(const Uuid& follower) const;
    // Output counts only from the node the subscription went to.
    std::shared_ptr<RemoteSubscription> subscription(const Uuid& from, const Uuid& subscriber) const;
    // A follower left; the subscription whose last one it was ended with it.
    struct Ended {
        Uuid subscriber;
        bool served_here = false;
    };
    std::optional<Ended> leave(const Uuid& follower);

    // Streams served to peers' subscribers: one recorded, one that ended of itself, one the
    // subscriber ended (its stop fired).
    void serve(const Uuid& subscriber, const Uuid& peer, std::shared_ptr<StreamStop> stop);
    void forget_served(const Uuid& subscriber);
    void stop_served(const Uuid& subscriber);
    // Ends the streams served to `peer` as its link leaves the link table, in the same step: a
    // chunk that found the link gone first would end its stream unnoticed by the departure.
    void end_streams_served_to(const Uuid& peer);
    // The departure of `peer`'s link: unless it is `back` on another one, the streams served to
    // it end; the subscriptions to its sessions are held, to be asked again once it links again.
    // Yields the number of streams to it that ended with its link.
    std::size_t peer_departed(const Uuid& peer, bool back);
    // `owner` links on `link_id`: each subscription to its sessions asked on an earlier link takes
    // a new subscriber id and is to be asked again there, from where its followers stand.
    struct Resumed {
        Uuid was;
        Uuid subscriber;
        Uuid session_id;
        std::optional<std::uint64_t> from_seq;
    };
    std::vector<Resumed> resume(const Uuid& owner, std::uint64_t link_id);
    // Every stream ends and every subscription goes.
    void stop();

private:
    struct ServedStream {
        Uuid peer;
        std::shared_ptr<StreamStop> stop;
    };
    void end_streams_served_to_locked(const Uuid& peer);

    const Uuid self_;
    mutable std::mutex mutex_;
    // This node's subscriptions to peers' sessions by subscriber id, and its followers' ones.
    std::map<Uuid, std::shared_ptr<RemoteSubscription>> subscriptions_;
    std::map<Uuid, Uuid> followers_;
    // Output this node serves to peers: subscriber id to the subscribing peer and the stream's stop.
    std::map<Uuid, ServedStream> served_;
    // Streams ended as a peer's link left, for its departure to report.
    std::map<Uuid, std::size_t> ended_with_link_;
};

}  // namespace velk::cluster
