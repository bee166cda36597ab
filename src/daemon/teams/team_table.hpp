#pragma once
// The teams this daemon knows (created here, loaded at start-up or replicated from peers), one
// lock per team that a change holds from reading the team to storing it, the ids of removed
// teams, and the result waiters of TeamWait and Handoff.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "daemon/core/async_semaphore.hpp"
#include "util/uuid.hpp"
#include "wire/team.hpp"

namespace velk::teams {

class TeamTable {
public:
    std::optional<wire::Team> get(const Uuid& id) const;
    std::vector<wire::Team> all() const;
    // False when the team was removed before: an older copy must not bring it back.
    bool put(wire::Team team);
    void remove(const Uuid& id);
    // Takes back a removal that was not stored.
    void reinstate(wire::Team team);
    bool removed(const Uuid& id) const;
    void mark_removed(const Uuid& id);
    // The lock of one team (created on first use).
    std::shared_ptr<AsyncSemaphore> lock_for(const Uuid& id);

private:
    mutable std::shared_mutex mutex_;
    std::map<Uuid, wire::Team> teams_;
    std::set<Uuid> removed_;
    std::map<Uuid, std::shared_ptr<AsyncSemaphore>> locks_;
};

// What a waiter learns about one worker: its result, or nothing when a newer waiter took the
// worker over.
struct WaitEvent {
    Uuid worker;
    std::optional<wire::WorkerResult> result;
};
using WaitChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, WaitEvent)>;

class ResultWaiters {
public:
    // One waiting request; its entries leave the table when it is destroyed, however it ends.
    class Registration {
    public:
        Registration(ResultWaiters& owner, boost::asio::any_io_executor ex, const std::vector<Uuid>& workers);
        ~Registration();
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        WaitChannel& channel() { return *channel_; }

    private:
        ResultWaiters& owner_;
        std::shared_ptr<WaitChannel> channel_;
        std::vector<Uuid> workers_;
    };

    // Hands the result to the worker's waiter, if any, and removes its entry.
    void deliver(const Uuid& worker, const wire::WorkerResult& result);
    // Drops the entries of these workers (their waiters see the worker as taken over).
    void drop(const std::vector<Uuid>& workers);

private:
    friend class Registration;
    std::mutex mutex_;
    std::map<Uuid, std::shared_ptr<WaitChannel>> entries_;
};

}  // namespace velk::teams
