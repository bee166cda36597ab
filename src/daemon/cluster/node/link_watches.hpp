#pragma once
// The node's two watches over its links, each a loop that runs till the node stops:
// - the link judge, at each turn of the wall clock's second, closes every link whose read has
//   heard nothing (not even a ping) for its dead limit (WedgeDetector::judge_links);
// - the inbound-silence watch, every WedgeDetector::kTick, cuts a peer whose link stands while
//   nothing arrives from it, so that it reconnects and is sent a fresh snapshot.
// Both sleep while no peer is linked and wake when one links. From the first link until the
// judge finds none left, the host's stall is read (its reading held here), so that silence
// counts only from the last time this process ran unstalled.
#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "util/awaitable.hpp"
#include "util/uuid.hpp"

namespace velk::cluster {

class DialWake;
class LinkTable;
class WedgeDetector;

class LinkWatches {
public:
    // The owner's parts the watches read; they outlive it.
    struct Parts {
        LinkTable& table;
        WedgeDetector& wedge;
        // Set once the owner stops: each loop ends at its next wake.
        const std::atomic<bool>& stopped;
        boost::asio::any_io_executor executor;
    };
    struct Hooks {
        // Cuts a wedged peer (its connections closed, its departure run).
        std::function<void(const Uuid&)> cut;
        // The host's cumulative stall reading now.
        std::function<std::chrono::milliseconds()> host_stall;
        // Starts reading the host's stall; the reading lasts while its result is held. Empty:
        // nothing reads it.
        std::function<std::shared_ptr<void>()> read_host_stall;
    };
    LinkWatches(Uuid own_id, Parts parts, Hooks hooks);
    ~LinkWatches();

    boost::asio::awaitable<void> judge_links();
    boost::asio::awaitable<void> watch_inbound_silence();
    // A peer linked: both watches wake, and the host's stall is read.
    void link_came();
    // Wakes both loops, which find their owner stopped.
    void stop();
    // Whether the host's stall is being read now.
    bool reading_stall() const;

private:
    void read_stall();

    Uuid own_id_;
    Parts parts_;
    Hooks hooks_;
    std::shared_ptr<DialWake> judge_wake_;
    std::shared_ptr<DialWake> inbound_wake_;
    mutable std::mutex stall_reading_mutex_;
    std::shared_ptr<void> stall_reading_;
};

}  // namespace velk::cluster
