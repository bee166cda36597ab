#pragma once
// What a connection to the peer port must get past before its hello is checked, kept apart from
// the hello itself: the budget of connections that have not said hello (per address and in
// total, the oldest shed first, as on the client port), the limiter of failed hellos (the client
// port's own, so a token guessed at either door counts at both; configured peers are exempt),
// the size of a message before the hello and the warnings of connections that fail before it.
// The hello's deadline is the node's.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "daemon/cluster/transport/pre_hello_failures.hpp"
#include "daemon/net/pre_auth_budget.hpp"

namespace velk::rpc {
class AuthRateLimiter;
}

namespace velk::cluster {

// The largest message a peer may send before its hello passed (the client port's limit before
// login); a hello is a few kilobytes.
inline constexpr std::size_t kPreHelloMessageLimit = 64 * 1024;

// One accepted connection, counted until its hello passes or it ends. Touched only on the
// connection's own strand.
class PeerAdmission {
public:
    explicit PeerAdmission(int fd) : fd_(fd) {}
    // The hello passed or the connection is over: it no longer counts, and it is never shed.
    void release();
    void hold(std::unique_ptr<net::PreAuthBudget::Ticket> ticket) { ticket_ = std::move(ticket); }
    // Ends the connection's reads and writes (its owner closes it): called on the strand.
    void shed();

private:
    int fd_;  // -1 once released: the descriptor may then belong to another connection
    std::unique_ptr<net::PreAuthBudget::Ticket> ticket_;
};

class PeerDoor {
public:
    PeerDoor(net::PreAuthLimits limits, std::shared_ptr<rpc::AuthRateLimiter> limiter);

    // A connection just accepted; nothing when its address is blocked for failed hellos (it is
    // then closed before anything is read).
    std::shared_ptr<PeerAdmission> admit(const boost::asio::ip::tcp::endpoint& remote,
                                         boost::asio::any_io_executor strand, int fd);
    const std::shared_ptr<net::PreAuthBudget>& budget() const { return budget_; }

    // The outcome of a hello from `remote_ip` (empty for a tunnel peer: the tunnel's own door
    // holds there). A failure is a wrong token or a first message that is no hello.
    // `account`: for a connection from this host, the account that owns its far end, whose
    // failures are its own (every account of the host shares the loopback address).
    void hello_failed(const std::string& remote_ip, const std::string& addr, std::optional<std::uint32_t> account = {});
    void hello_passed(const std::string& remote_ip, std::optional<std::uint32_t> account = {});
    // A connection from `source` that failed before its hello came: logged as PreHelloFailures says.
    void connection_failed(const boost::asio::any_io_executor& executor, const std::string& source,
                           const std::string& addr, const std::string& why, const std::string& error = {}) {
        failures_->failed(executor, source, addr, why, error);
    }

private:
    std::shared_ptr<net::PreAuthBudget> budget_;
    std::shared_ptr<rpc::AuthRateLimiter> limiter_;
    std::shared_ptr<PreHelloFailures> failures_ = std::make_shared<PreHelloFailures>();
};

}  // namespace velk::cluster
