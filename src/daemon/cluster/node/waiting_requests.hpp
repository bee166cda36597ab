#pragma once
// The requests this node forwarded and waits on answers for: each with the link it went out on,
// and, for the links that ended with requests waiting over them, when the last answer to one of
// them came, which the grace of the others runs from. Its lock is a leaf: nothing else is called
// while it is held but a waiter's channel.
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "daemon/cluster/node/cluster_node.hpp"
#include "util/uuid.hpp"

namespace velk::cluster {

using AnswerChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
// What a forwarded request's receipt tells its waiter when its link dropped it unsent: it is to
// be sent again (never an answer or a failure).
inline constexpr auto kUnsent = boost::asio::error::try_again;
// What the end of its link tells a waiting read: the far end may have had it or not, and it is
// asked again on the next link.
inline constexpr auto kAskAgain = boost::asio::error::connection_reset;
inline bool sends_again(boost::system::error_code ec) { return ec == kUnsent || ec == kAskAgain; }
// What tells a request waiting on a silent peer past its time-out to look whether the peer woke
// (never an answer or a failure).
inline constexpr auto kSleeperPolled = boost::asio::error::in_progress;
// What a link closed for the far end's silence tells a waiter: no answer came in time.
inline constexpr auto kWentSilent = boost::asio::error::host_unreachable;

// How long a forwarded request waits on once the link to its target dropped and the target is
// linked again, and how often it looks for that link meanwhile.
inline constexpr std::chrono::seconds kForwardReconnectGrace{8};
inline constexpr std::chrono::milliseconds kRelinkLook{250};

// A forwarded request waiting for its answer from `target`. The first of answer, failure and
// time-out that reaches the channel decides.
struct Waiter {
    Uuid target;
    std::shared_ptr<AnswerChannel> channel;
    ClusterNode::OnLinkEnd on_end = ClusterNode::OnLinkEnd::wait;
    // The link the request went out on (the next one's, once it is sent again on that).
    std::atomic<std::uint64_t> link_id = 0;
    // Whether that link ended with the request on it, and how.
    enum class Lost : std::uint8_t { no, ended, went_silent };
    std::atomic<Lost> lost = Lost::no;
    // Its answer came; nothing waits on it any more (each set with the waiting requests' lock held).
    bool answered = false;
    bool gone = false;

    void fail(boost::system::error_code ec) const { channel->try_send(ec, std::string()); }
};

// How a link ended, as what waits on an answer over it sees it.
struct LinkEnd {
    std::uint64_t link_id = 0;
    // Closed for its silence: what was sent over it is lost, answers to it included.
    bool dead = false;
    // Closed as dead because the far end said nothing past the liveness limit.
    bool silent = false;
};

class WaitingRequests {
public:
    // Each with the link its request went out on: one sent again on a later link because it
    // never left waits on.
    using Bounced = std::vector<std::pair<std::shared_ptr<Waiter>, std::uint64_t>>;

    void add(const Uuid& request_id, std::shared_ptr<Waiter> waiter);
    void remove(const Uuid& request_id);
    // Whether `request_id` is a read this node forwarded to `from` and still waits for.
    bool awaits_read(const Uuid& from, const Uuid& request_id) const;
    // The waiter an answer from `from` is for, which leaves the table (none when the request
    // went elsewhere or waits no more).
    std::shared_ptr<Waiter> answered(const Uuid& from, const Uuid& request_id);
    // Whether `request_id` was answered lately: a second answer to it is the far end's offer
    // again of one its link may have lost (recent_answers.hpp), no stranger's.
    bool answered_lately(const Uuid& request_id) const;
    // An answer from `from`, handed to the request that waits for it; one that nobody waits for
    // (a second answer, or a stranger's) is dropped and logged.
    void deliver(const Uuid& from, const wire::peer_message::ForwardedResponse& response);
    // A link of `peer` ended: what waits on an answer over it (or, with `any_link`, over any of
    // the peer's links) fails now, or joins `bounced` to wait for the grace.
    void link_ended(const Uuid& peer, const LinkEnd& end, bool any_link, Bounced& bounced);
    std::vector<std::shared_ptr<Waiter>> waiting_on(const Uuid& peer) const;
    std::map<Uuid, std::shared_ptr<Waiter>> take_all();

    // The grace of the requests waiting over the links `ended`, begun at `start`: `due` takes
    // from `waiters` the ones answered or sent again (left alone) and the ones whose grace ran
    // out (returned, to be failed), and tells when to look again. The grace of a request that
    // changes something runs from `relinked`, when the peer's link of now came up (none: it is not
    // linked again yet, and none runs out).
    void graces_begin(const std::vector<std::uint64_t>& ended, std::chrono::steady_clock::time_point start);
    std::vector<std::shared_ptr<Waiter>> due(Bounced& waiters, std::chrono::steady_clock::time_point start,
                                             std::optional<std::chrono::steady_clock::time_point> relinked,
                                             std::optional<std::chrono::steady_clock::time_point>& next);
    void graces_end(const std::vector<std::uint64_t>& ended);

private:
    mutable std::mutex mutex_;
    std::map<Uuid, std::shared_ptr<Waiter>> waiters_;
    struct AnswersAfterEnd {
        std::chrono::steady_clock::time_point last;
        int graces = 0;
    };
    std::map<std::uint64_t, AnswersAfterEnd> answers_after_end_;
    std::deque<Uuid> answered_order_;
    std::set<Uuid> answered_lately_;
};

}  // namespace velk::cluster
