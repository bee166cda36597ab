#pragma once
// How many connections may wait unauthenticated: per address and in total. A connection over
// a cap is not refused; the oldest unauthenticated connection (of that address, or of all) is
// shed instead, so idle sockets cannot lock real clients out and fresh attempts always get in.
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace velk::net {

struct PreAuthLimits {
    std::size_t per_address = 64;
    std::size_t total = 1024;
};

// The caps of one port in a process allowed `descriptors` open files: at most a quarter of them
// wait unauthenticated, so that a flood of one port leaves the other port, the database and the
// sessions their share.
PreAuthLimits pre_auth_limits_for(std::uint64_t descriptors);

class PreAuthBudget : public std::enable_shared_from_this<PreAuthBudget> {
public:
    // Held by one connection until it authenticates or ends; dropping it gives the place back.
    class Ticket {
    public:
        ~Ticket();
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        // What closes the connection when it is shed; may run on any thread, at most once.
        void set_shedder(std::function<void()> shed);
        // The connection authenticated: it no longer counts.
        void release();

    private:
        friend class PreAuthBudget;
        Ticket(std::weak_ptr<PreAuthBudget> budget, std::uint64_t id) : budget_(std::move(budget)), id_(id) {}
        std::weak_ptr<PreAuthBudget> budget_;
        std::uint64_t id_;
    };

    static std::shared_ptr<PreAuthBudget> create(PreAuthLimits limits = {});

    // Counts a new connection from `address`, shedding older ones to stay within the caps.
    std::unique_ptr<Ticket> admit(const boost::asio::ip::address& address);
    // Sheds the oldest unauthenticated connection (the process ran short of descriptors).
    // False when there was none.
    bool shed_oldest();

    std::size_t count() const;
    std::size_t count(const boost::asio::ip::address& address) const;
    std::uint64_t shed_total() const;

private:
    explicit PreAuthBudget(PreAuthLimits limits) : limits_(limits) {}
    struct Entry {
        boost::asio::ip::address address;
        std::function<void()> shed;
    };
    // Removes entry `id` and returns its shedder (empty when it had none yet).
    std::function<void()> take_locked(std::uint64_t id);
    void remove(std::uint64_t id);
    void set_shedder(std::uint64_t id, std::function<void()> shed);

    const PreAuthLimits limits_;
    mutable std::mutex mutex_;
    std::uint64_t next_id_ = 0;
    std::uint64_t shed_total_ = 0;
    std::map<std::uint64_t, Entry> entries_;  // ids grow: the first is the oldest
    std::map<boost::asio::ip::address, std::set<std::uint64_t>> by_address_;
    std::set<std::uint64_t> pending_shed_;  // shed before a shedder was set
};

}  // namespace velk::net
