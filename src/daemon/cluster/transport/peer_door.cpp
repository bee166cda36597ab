/*
 * Counts an accepted connection against the budget until its hello passes or it ends, and feeds
 * the outcome of hellos to the limiter that `admit` asks first. The admission holds the ticket,
 * and the ticket's shedder finds its way back to the admission through the connection's strand.
 */
#include "daemon/cluster/transport/peer_door.hpp"

#include <sys/socket.h>

#include <cstring>

#include <boost/asio/post.hpp>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/rpc/auth.hpp"

namespace velk::cluster {

namespace asio = boost::asio;

void PeerAdmission::release() {
    // Cleared first and for good: a `shed` already posted to the strand may still run after this,
    // and must then find no descriptor. A second release does nothing.
    fd_ = -1;
    if (ticket_) ticket_->release();
    ticket_.reset();
}

void PeerAdmission::shed() {
    // Shut down, not closed: its owner still holds the descriptor and closes it as it ends.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

PeerDoor::PeerDoor(net::PreAuthLimits limits, std::shared_ptr<rpc::AuthRateLimiter> limiter)
    : budget_(net::PreAuthBudget::create(limits)), limiter_(std::move(limiter)) {}

std::shared_ptr<PeerAdmission> PeerDoor::admit(const asio::ip::tcp::endpoint& remote, asio::any_io_executor strand,
                                               int fd) {
    if (limiter_) {
        sockaddr_storage local{};
        socklen_t size = sizeof(local);
        std::optional<asio::ip::tcp::endpoint> here;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 && size <= sizeof(local)) {
            asio::ip::tcp::endpoint end;
            std::memcpy(end.data(), &local, size);
            end.resize(size);
            here = end;
        }
        // Asked before the budget, so a blocked address takes no ticket and cannot push out
        // another connection.
        if (limiter_->check_auth_rate_limit(rpc::auth_source(remote, here))) return nullptr;
    }
    auto admission = std::make_shared<PeerAdmission>(fd);
    auto ticket = budget_->admit(remote.address());
    // The admission owns the ticket, so a shared pointer in its shedder could keep both alive for
    // ever. The post brings the shutdown to the strand, where alone `fd_` may be read.
    ticket->set_shedder([weak = std::weak_ptr<PeerAdmission>(admission), strand] {
        asio::post(strand, [weak] {
            if (auto a = weak.lock()) a->shed();
        });
    });
    admission->hold(std::move(ticket));
    return admission;
}

void PeerDoor::hello_failed(const std::string& remote_ip, const std::string& addr,
                            std::optional<std::uint32_t> account) {
    if (!limiter_ || remote_ip.empty()) return;
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(remote_ip, ec);
    if (ec) return;
    // A true result means this failure reached the limit, hence the warning here alone.
    if (limiter_->record_auth_failure(rpc::AuthSource(ip, account)))
        log::warn(log_target::cluster_transport, "peer hello failures reached the limit - address now blocked",
                  {{"addr", addr}});
}

void PeerDoor::hello_passed(const std::string& remote_ip, std::optional<std::uint32_t> account) {
    if (!limiter_ || remote_ip.empty()) return;
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(remote_ip, ec);
    if (!ec) limiter_->record_auth_success(rpc::AuthSource(ip, account));
}

}  // namespace velk::cluster
