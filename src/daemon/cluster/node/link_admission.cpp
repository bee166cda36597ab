/*
 * Runs the hello on a new connection, accepted or dialled, then reports what the peer announced
 * and hands the socket on to become a link. Failure differs by side: an accepted connection just
 * ends here, a dialled one throws to its caller.
 */
#include "daemon/cluster/node/link_admission.hpp"

#include <optional>
#include <utility>

#include "daemon/cluster/parts/hello_exchange.hpp"
#include "daemon/core/test_hold.hpp"
#include "util/test_hooks.hpp"

namespace velk::cluster {

namespace asio = boost::asio;

LinkAdmission::LinkAdmission(HelloExchange& hello, Hooks hooks) : hello_(hello), hooks_(std::move(hooks)) {}

asio::awaitable<void> LinkAdmission::accept(std::shared_ptr<PeerSocket> socket) {
    auto hello = co_await hello_.accept_link(socket);
    if (!hello) co_return;
    // Goes before the admission, which moves the metadata and address out of the hello.
    hooks_.announced(hello->peer, hello->metadata, hello->addr);
    hooks_.admit(std::move(socket),
                 {hello->peer, std::move(hello->addr), std::move(hello->dial_addr), std::move(hello->metadata), true});
}

asio::awaitable<Uuid> LinkAdmission::offer(std::shared_ptr<PeerSocket> socket, std::string addr) {
    // An address that leads back to this node ends its loop, which marks it.
    std::optional<HelloExchange::Passed> hello = co_await hello_.offer_link(socket, addr);
    co_await hold_for_test(test_hooks::dialled_link_waits_for_file());
    // Reports the address dialled, while the link admitted next takes the one the exchange
    // returned.
    hooks_.announced(hello->peer, hello->metadata, addr);
    const Uuid peer = hello->peer;
    // The last value marks the link as not inbound.
    hooks_.admit(std::move(socket),
                 {peer, std::move(hello->addr), std::move(hello->dial_addr), std::move(hello->metadata), false});
    co_return peer;
}

}  // namespace velk::cluster
