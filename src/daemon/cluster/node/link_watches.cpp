/*
 * Runs two coroutine loops that share the link table, the wedge detector and the owner's stopped
 * flag, and that act on what the detector returns: one aborts single connections, the other cuts
 * whole peers through a hook. Each loop has its own wake to sleep on while the table is empty, and
 * link_came() and stop() fire both. The hold on the host's stall reading is shared state under its
 * own mutex: link_came() and the judge take it, and only the judge lets it go. The stopped flag
 * has to be set before stop() is called, since a woken loop that finds it unset goes back to
 * sleep.
 */
#include "daemon/cluster/node/link_watches.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/cluster/node/link_table.hpp"
#include "daemon/cluster/node/node_internal.hpp"
#include "daemon/cluster/parts/dial_wake.hpp"
#include "daemon/cluster/parts/wedge_detector.hpp"
#include "daemon/core/log.hpp"

namespace velk::cluster {

namespace asio = boost::asio;

namespace {
// How long a lone node's watches sleep when no link wakes them.
constexpr auto kLinklessSleep = std::chrono::hours(24);
}  // namespace

// The wakes take their executor from the member parts_, which is declared and so initialised
// before them; the parameter has been moved from by then.
LinkWatches::LinkWatches(Uuid own_id, Parts parts, Hooks hooks)
    : own_id_(own_id),
      parts_(std::move(parts)),
      hooks_(std::move(hooks)),
      judge_wake_(std::make_shared<DialWake>(parts_.executor)),
      inbound_wake_(std::make_shared<DialWake>(parts_.executor)) {}

LinkWatches::~LinkWatches() = default;

// Does nothing while a reading is held, so both callers may call it freely. The hook runs under
// the mutex, so two callers at once cannot start two readings; it must not call back into
// read_stall() or reading_stall(), which take the same mutex.
void LinkWatches::read_stall() {
    std::lock_guard lock(stall_reading_mutex_);
    if (!stall_reading_ && hooks_.read_host_stall) stall_reading_ = hooks_.read_host_stall();
}

bool LinkWatches::reading_stall() const {
    std::lock_guard lock(stall_reading_mutex_);
    return stall_reading_ != nullptr;
}

// The reading is started before the wakes, so that a loop woken here finds the stall already being
// read.
void LinkWatches::link_came() {
    read_stall();
    judge_wake_->wake();
    inbound_wake_->wake();
}

// Ends only the sleeps of an empty table. A loop waiting on its own timer sees the flag when that
// timer fires.
void LinkWatches::stop() {
    judge_wake_->wake();
    inbound_wake_->wake();
}

asio::awaitable<void> LinkWatches::judge_links() {
    asio::steady_timer timer(parts_.executor);
    parts_.wedge.links_watched_from(std::chrono::steady_clock::now(), hooks_.host_stall());
    while (!parts_.stopped) {
        if (parts_.table.connections().links.empty()) {
            {
                // The lock's scope closes before the co_await: a mutex held across a suspension
                // would block link_came() for the whole sleep and might be released on another
                // thread.
                std::lock_guard lock(stall_reading_mutex_);
                stall_reading_.reset();
            }
            co_await judge_wake_->sleep(kLinklessSleep);
            // Silence counts from now on, as after a stall.
            parts_.wedge.links_watched_from(std::chrono::steady_clock::now(), hooks_.host_stall());
            // Back to the loop's head, because the wake may have come from stop() or from the
            // sleep running out, with still no link there.
            continue;
        }
        // A link that came while the watch let the reading go.
        read_stall();
        // At the turn of the wall clock's second (see beat_falls_in); a turn too near is skipped.
        auto wait = kHeartbeat - std::chrono::system_clock::now().time_since_epoch() % kHeartbeat;
        // The wait so far is above zero and at most kHeartbeat. With 100 ms left to the turn it
        // becomes kHeartbeat + 100 ms, so two passes do not run almost together.
        if (wait < std::chrono::milliseconds(250)) wait += kHeartbeat;
        timer.expires_after(wait);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // Half a second is added before cutting to whole seconds, so a timer that fires a little
        // early or late still gives the second it aimed at: 11.998 becomes 12.498 and gives 12,
        // 12.003 gives 12 too. Without it the early one would give 11.
        const auto second = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch() + std::chrono::milliseconds(500))
                                .count();
        // Read again after the wait, as links may have come or gone meanwhile. The shared pointers
        // keep each link alive through the loop below, even if it leaves the table.
        const auto connections = parts_.table.connections();
        const auto dead = parts_.wedge.judge_links(connections.links, connections.peers, own_id_,
                                                   std::chrono::steady_clock::now(), second, hooks_.host_stall());
        for (const auto& [link, silent] : dead) {
            // A spare that neither end writes on carries nothing, and is no news.
            if (link->spare)
                log::debug(kTransportTarget, "spare peer connection silent - closing it",
                           {{"peer", link->node_id.to_string()}, {"addr", link->addr}, {"silent_ms", silent.count()}});
            else
                log::warn(kTransportTarget, "peer link silent past its liveness limit - closing it as dead",
                          {{"peer", link->node_id.to_string()}, {"addr", link->addr}, {"silent_ms", silent.count()}});
            // Nothing is taken out of the table in this loop; LinkTable::closed() is the step that
            // lets a spare succeed a registered link whose connection ended.
            link->abort();
        }
    }
}

asio::awaitable<void> LinkWatches::watch_inbound_silence() {
    asio::steady_timer timer(parts_.executor);
    auto next = std::chrono::steady_clock::now();
    while (!parts_.stopped) {
        const auto connected = parts_.table.peers();
        if (connected.empty()) {
            co_await inbound_wake_->sleep(kLinklessSleep);
            // The schedule starts afresh. Kept from before a sleep of 100 ticks, it would run
            // about 100 passes back to back on waking.
            next = std::chrono::steady_clock::now();
            continue;
        }
        // One time and one stall reading serve the whole pass, so every peer is measured against
        // the same moment.
        const auto now = std::chrono::steady_clock::now();
        const auto stall_now = hooks_.host_stall();
        std::vector<WedgeDetector::Peer> peers;
        for (const auto& peer : connected) {
            const auto heeding = parts_.table.heeding(peer);
            peers.push_back({peer, heeding.beats, heeding.waited_since});
        }
        for (const auto& verdict : parts_.wedge.pass(peers, now, stall_now)) {
            if (verdict.held) {
                log::info(kTransportTarget, "peer inbound-silent but host load-stalled - holding wedged-peer reap",
                          {{"peer", verdict.peer.to_string()},
                           {"silent_secs", verdict.silence.count()},
                           {"host_stall_secs", verdict.host_stall.count()}});
                // A held peer stays linked and is judged anew at the next tick.
                continue;
            }
            log::warn(kTransportTarget,
                      "peer inbound-silent past wedge threshold - disconnecting to force reconnect + resnapshot",
                      {{"peer", verdict.peer.to_string()},
                       {"silent_secs", verdict.silence.count()},
                       {"beats", verdict.beats},
                       {"allowed_secs", verdict.allowed.count()},
                       {"peers", peers.size()}});
            hooks_.cut(verdict.peer);
        }
        // A fixed rate: ticks missed while this host was stalled fire back to back.
        next += WedgeDetector::kTick;
        timer.expires_at(next);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace velk::cluster
