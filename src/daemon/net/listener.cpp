/*
 * Opens listening TCP sockets from numeric addresses, without any name lookup. Both bind functions
 * go through one helper that reports by error code and leaves the acceptor closed on failure; they
 * turn the code into an exception. The retrying one waits only while the port is in use and gives
 * up at once on other errors.
 */
#include "daemon/net/listener.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "util/error.hpp"

namespace velk::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

Error os_error(const boost::system::error_code& ec) {
    return Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
}

// Each step runs only if the one before succeeded, so `ec` keeps the first error for the caller.
bool try_bind(tcp::acceptor& acceptor, const tcp::endpoint& addr, boost::system::error_code& ec) {
    acceptor.open(addr.protocol(), ec);
    if (ec) return false;
    // Has to precede bind to have an effect; it allows binding while old connections on the port
    // linger in TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(addr, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        // A separate code, so that closing cannot overwrite the error being reported.
        boost::system::error_code ignored;
        acceptor.close(ignored);
        return false;
    }
    return true;
}

}  // namespace

// Adds no brackets: an IPv6 `bind` must already have them, as in "[::1]", for parse_listen_addr to
// accept the result.
std::string listen_addr(const std::string& bind, std::uint16_t port) { return bind + ":" + std::to_string(port); }

tcp::endpoint parse_listen_addr(const std::string& text) {
    auto fail = [] { return Error::with_context("invalid listen address", Error("invalid socket address syntax")); };
    std::string host;
    std::string port_text;
    bool v6 = false;
    if (!text.empty() && text.front() == '[') {
        // For "[::1]:8080" this finds index 4, giving host "::1" and port text "8080".
        auto close = text.find("]:");
        if (close == std::string::npos) throw fail();
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
        v6 = true;
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string::npos) throw fail();
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    // Digits only, since std::stoul would also take signs and leading spaces; five at most, so it
    // cannot overflow. "70000" passes here and fails the range check below.
    if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos) {
        throw fail();
    }
    unsigned long port = std::stoul(port_text);
    if (port > 65535) throw fail();
    boost::system::error_code ec;
    asio::ip::address address;
    if (v6) {
        address = asio::ip::make_address_v6(host, ec);
    } else {
        // Only the dotted quad form; inet_pton rejects shorthands like "1.2.3".
        address = asio::ip::make_address_v4(host, ec);
    }
    if (ec) throw fail();
    return {address, static_cast<std::uint16_t>(port)};
}

// Makes retries + 1 attempts: with 3 retries, four binds and three pauses. The parameters are
// taken by value because they must outlive the suspensions.
asio::awaitable<tcp::acceptor> bind_with_retries(tcp::endpoint addr, std::string addr_text, BindRetry retry) {
    auto ex = co_await asio::this_coro::executor;
    boost::system::error_code last;
    for (int attempt = 0; attempt <= retry.retries; ++attempt) {
        tcp::acceptor acceptor(ex);
        boost::system::error_code ec;
        if (try_bind(acceptor, addr, ec)) co_return acceptor;
        if (ec != asio::error::address_in_use) throw os_error(ec);
        last = ec;
        // No pause after the final attempt; control falls through to the throw.
        if (attempt == retry.retries) break;
        log::warn(log_target::daemon,
                  "port in use after update, retrying in " + std::to_string(retry.pause.count()) + "ms",
                  {{"addr", addr_text}, {"attempt", attempt}});
        asio::steady_timer timer(ex, retry.pause);
        co_await timer.async_wait(asio::use_awaitable);
    }
    throw Error("failed to bind " + addr_text + " after " + std::to_string(retry.retries) +
                " retries: " + os_error(last).what());
}

tcp::acceptor bind_once(asio::any_io_executor ex, const tcp::endpoint& addr) {
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    if (!try_bind(acceptor, addr, ec)) throw os_error(ec);
    return acceptor;
}

// On Linux accepted sockets inherit these options, so setting them once on the listener covers
// each client: probes start after 30 idle seconds and repeat every 10. Failure is only logged, and
// the || chain stops at the first failing call so errno is still its own.
void enable_listener_keepalive(tcp::acceptor& acceptor) {
    int fd = acceptor.native_handle();
    int on = 1, idle = 30, interval = 10;
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0) {
        log::warn(log_target::daemon, "failed to set TCP keepalive on client listener",
                  {{"error", std::error_code(errno, std::generic_category()).message()}});
    }
}

}  // namespace velk::net
