// The peer port's listener and the dialler: which of the plain and TLS streams a link uses.
#include "daemon/cluster/transport/peer_socket.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "daemon/cluster/transport/peer_door.hpp"
#include "daemon/cluster/transport/peer_socket_detail.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/task_scope.hpp"
#include "daemon/net/accept_failures.hpp"
#include "daemon/net/accepted_socket.hpp"
#include "platform/socket_owner.hpp"
#include "util/test_hooks.hpp"

namespace velk::cluster {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace detail {

std::string endpoint_text(const tcp::endpoint& ep) {
    // IPv6 hosts get brackets, as in "[::1]:7000", so that the port's colon can be told from the
    // address's own.
    const auto a = ep.address();
    std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
    return host + ":" + std::to_string(ep.port());
}

// Failures here are logged and the link goes on: without these options it still works, only with
// more delay or with a dead far end noticed later.
void configure_peer_socket(tcp::socket& socket) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    if (ec)
        log::debug(log_target::cluster_transport, "failed to set TCP_NODELAY on peer socket",
                   {{"error", ec.message()}});
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    if (!ec) {
        const int fd = socket.native_handle();
        // The kernel's first probe goes out after 30 s without traffic and the next ones 10 s
        // apart; how many may go unanswered is left at the system's setting.
        int idle = 30, interval = 10;
        if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
            ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0)
            ec = boost::system::error_code(errno, boost::system::system_category());
    }
    if (ec)
        log::debug(log_target::cluster_transport, "failed to set TCP keepalive on peer socket",
                   {{"error", ec.message()}});
}

namespace {

// Both before the handshake: the window a connection's SYN tells is scaled to the receive buffer
// then, and a buffer set by hand is never grown by the kernel after.
template <class Socket>
void size_buffers(Socket& socket, std::optional<int> send, std::optional<int> receive) {
    boost::system::error_code ec;
    if (send) socket.set_option(asio::socket_base::send_buffer_size(*send), ec);
    // Tried only when the send size went through, or its outcome would overwrite the first error
    // before it is logged.
    if (receive && !ec) socket.set_option(asio::socket_base::receive_buffer_size(*receive), ec);
    if (ec) log::warn(log_target::cluster_transport, "failed to size peer socket buffers", {{"error", ec.message()}});
}

}  // namespace

std::function<void(tcp::socket&)> peer_socket_sizing() {
    const auto send = test_hooks::peer_send_buffer();
    const auto receive = test_hooks::peer_receive_buffer();
    // With neither size set the result is an empty function, which must be tested before it is
    // called.
    if (!send && !receive) return {};
    return [send, receive](tcp::socket& socket) { size_buffers(socket, send, receive); };
}

void size_peer_listener(tcp::acceptor& acceptor) {
    // Sockets accepted later take their buffer sizes from the listening one, so this has to come
    // before `listen`.
    size_buffers(acceptor, test_hooks::peer_send_buffer(), test_hooks::peer_receive_buffer());
}

std::string remote_text(const tcp::socket& socket) {
    // A socket whose far end is gone already has no remote address; the text is then empty rather
    // than an exception.
    boost::system::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    return ec ? std::string() : endpoint_text(ep);
}

}  // namespace detail

// Dials TLS first and goes on to plain only when the far end turned out not to speak it and
// nothing says that it should. The arguments come by value because the coroutine uses them after
// it has been suspended, when a caller's temporaries may be gone.
asio::awaitable<std::shared_ptr<PeerSocket>> dial_peer(asio::any_io_executor executor, std::string addr,
                                                       Lasting<const PeerTls> tls, std::chrono::seconds limit,
                                                       bool member_tls, bool plain_links,
                                                       std::optional<Uuid> expected) {
    // The last colon is the port's, since an IPv6 host has colons of its own: "[::1]:7000" gives
    // host "::1", its brackets taken off below, and port "7000".
    const auto colon = addr.rfind(':');
    if (colon == std::string::npos) throw Error("connecting to peer at ws://" + addr + "/peer: missing port");
    detail::DialTarget target;
    target.host = addr.substr(0, colon);
    if (target.host.size() >= 2 && target.host.front() == '[' && target.host.back() == ']')
        target.host = target.host.substr(1, target.host.size() - 2);
    target.port = addr.substr(colon + 1);
    target.host_header = target.host + ":" + target.port;
    target.limit = limit;
    auto strand = asio::make_strand(executor);
    std::string url = "wss://" + addr + "/peer";
    // The hello that follows carries the cluster token: another account of this host listening
    // on a member's port while the member is down gets the connection, never the token.
    auto refused = [&](std::string reason, const std::string& detail) {
        return PeerDialRefused(std::move(reason), detail, "connecting to peer at " + url + ": " + detail);
    };
    // Must run on either kind of socket before it is returned, as the caller sends the token next.
    // A refused socket is aborted at once rather than left to its last owner.
    auto require_trusted = [&](const std::shared_ptr<PeerSocket>& socket) {
        if (const auto fd = socket->tcp_descriptor()) {
            try {
                platform::require_trusted_listener(*fd, "the cluster token", addr);
            } catch (const Error& e) {
                socket->abort();
                throw refused("refusing peer: its port is another account's", e.message());
            }
        }
    };
    const auto pinned = detail::pinned_certificate(*tls, addr);
    auto trust = detail::dial_trust(*tls, addr, expected);
    // Worked out before `trust` is moved into the dial, and used only to choose the wording of a
    // refusal.
    const bool recorded = !trust.authority || (expected && !trust.trusted.empty());
    try {
        try {
            auto socket = co_await detail::dial_tls(strand, target, tls, std::move(trust));
            require_trusted(socket);
            // Reached only once the handshake and the check of the port's owner have both passed,
            // so a refused connection teaches nothing about the address.
            learn_peer_tls(*tls, addr, true);
            co_return socket;
        } catch (const detail::PeerCertificateRefused& e) {
            throw refused(pinned     ? "refusing peer: its TLS certificate is not the one it was adopted with"
                          : recorded ? "refusing peer: its TLS certificate is not the one recorded for the member there"
                                     : "refusing peer: its TLS certificate cannot be verified",
                          e.message());
        } catch (const detail::PeerNotTls& e) {
            // A member that speaks TLS is down, or something else holds its port and cut the
            // handshake: plain would hand that the token in the clear.
            if (member_tls || pinned || detail::spoke_tls(*tls, addr))
                throw refused("peer speaks TLS but its handshake was cut - not dialling it plain", e.message());
            // A node with a certificate of its own speaks TLS to its peers, and to them only.
            if (serves_tls(*tls) && !plain_links)
                throw refused("no TLS on the peer port - this node's peer links are TLS only, not dialling it plain",
                              e.message());
        } catch (const detail::PeerTlsFailed& e) {
            // The far end did speak TLS or began to, so a failure here never leads to a plain
            // dial, whatever `plain_links` says.
            throw refused("peer TLS handshake failed - not dialling it plain", e.message());
        }
        // Reached only from the `PeerNotTls` handler when neither of its refusals applied. The
        // plain dial stands outside that handler because a coroutine cannot `co_await` inside a
        // catch block.
        url = "ws://" + addr + "/peer";
        auto socket = co_await detail::dial_plain(strand, target);
        require_trusted(socket);
        co_return socket;
    } catch (const PeerDialRefused&) {
        // Passed on unchanged: its text names the URL already, and the handlers below would put it
        // in front again.
        throw;
    } catch (const PeerNotReached& e) {
        throw PeerNotReached("connecting to peer at " + url + ": " + e.message());
    } catch (const Error& e) {
        throw Error("connecting to peer at " + url + ": " + e.message());
    } catch (const boost::system::system_error& e) {
        // A refused connect gets a type of its own, so that a caller can tell a port nobody
        // listens on from other failures.
        if (e.code() == asio::error::connection_refused)
            throw PeerNotListening("connecting to peer at " + url + ": " + e.code().message());
        throw Error("connecting to peer at " + url + ": " + e.code().message());
    } catch (const std::exception& e) {
        throw Error("connecting to peer at " + url + ": " + e.what());
    }
}

// Shared by whoever started it, by its accept loop and by a close still queued, so it outlives
// each of them. The acceptor is used on its own executor once the loop runs, which is why
// `stop_peer_listener` posts the close there.
class PeerListener {
public:
    PeerListener(tcp::acceptor acceptor, std::shared_ptr<PeerTls> tls, std::shared_ptr<PeerDoor> door,
                 std::function<asio::any_io_executor()> connection_executor)
        : acceptor(std::move(acceptor)),
          connection_executor(std::move(connection_executor)),
          tls(std::move(tls)),
          door(std::move(door)) {}
    tcp::acceptor acceptor;
    // May be empty: connections are then served on the acceptor's executor.
    std::function<asio::any_io_executor()> connection_executor;
    std::shared_ptr<PeerTls> tls;
    // May be null: connections are then taken without an admission, and neither budget nor limiter
    // applies to them.
    std::shared_ptr<PeerDoor> door;
    // Read back from the bound socket by `start_peer_listener`, as a requested port of 0 lets the
    // system choose one.
    std::uint16_t port = 0;
    // The accept loop and the connections it took: the acceptor's close ends the one, each
    // connection's end the others.
    TaskScope tasks;
};

namespace {

// How long a stop waits for the listener's own thread to close it (a busy thread's turn).
constexpr std::chrono::seconds kListenerCloseWait{5};

// Takes one connection from handshake to end: it makes the socket a peer, hands that to `serve`
// and waits until `serve` is done. `admission` is null when the listener has no door.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<PeerTls> tls, PeerServe serve,
                                       std::shared_ptr<PeerAdmission> admission, std::shared_ptr<PeerDoor> door) {
    detail::configure_peer_socket(socket);
    boost::system::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    const std::string addr = ec ? std::string() : detail::endpoint_text(remote);
    const std::string ip = ec ? addr : remote.address().to_string();
    // Taken now because the socket is moved into the handshake, while a failure must still be
    // reported on its executor.
    const auto executor = socket.get_executor();
    std::shared_ptr<PeerSocket> peer;
    std::string failure;
    try {
        // Asked for each connection, not once when listening began.
        if (tls && serves_tls(*tls))
            peer = co_await detail::accept_tls(std::move(socket), *tls);
        else
            peer = co_await detail::accept_plain(std::move(socket));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        if (door)
            door->connection_failed(executor, ip, addr, "websocket handshake failed", failure);
        else
            log::warn(log_target::cluster_transport, "incoming peer connection failed: websocket handshake failed",
                      {{"addr", addr}, {"error", failure}});
    }
    if (peer) {
        // After the hello the connection no longer counts as a stranger and must not be shed for
        // newer ones. The callback shares the admission, and the release at the end of this
        // function is then a harmless second one.
        if (admission) peer->on_hello_passed([admission] { admission->release(); });
        co_await serve(std::move(peer));
    }
    // Whatever became of the connection, its descriptor is no longer this admission's to shed.
    if (admission) admission->release();
}

asio::awaitable<void> accept_loop(std::shared_ptr<PeerListener> listener, PeerServe serve) {
    const auto& door = listener->door;
    // `AcceptFailures` works on a budget in either case; without a door it gets one that no
    // connection is counted in.
    auto budget = door ? door->budget() : net::PreAuthBudget::create();
    net::AcceptFailures failures({log_target::cluster_transport,
                                  "peer port running short of file descriptors - shedding connections that have "
                                  "not said hello",
                                  "peer accept error", detail::endpoint_text(listener->acceptor.local_endpoint())},
                                 budget, std::chrono::milliseconds(50));
    asio::steady_timer pause(listener->acceptor.get_executor());
    for (;;) {
        // A new socket each turn, as the last one was moved into its connection.
        tcp::socket socket(listener->acceptor.get_executor());
        boost::system::error_code ec;
        co_await listener->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
        // A close usually aborts the waiting accept, but it can also come just as one completes or
        // during the pause below; the second test ends the loop then, and a socket already
        // accepted closes as it goes out of scope.
        if (ec == asio::error::operation_aborted || !listener->acceptor.is_open()) co_return;
        // The loop that serves it is picked (and made) once it has come.
        auto strand = asio::make_strand(listener->connection_executor ? listener->connection_executor()
                                                                      : listener->acceptor.get_executor());
        // The socket was accepted on the acceptor's executor and has to be tied to the strand that
        // will serve it. A failure to move it lands in `ec` and is treated like a failed accept.
        if (!ec) socket = net::moved_to(std::move(socket), strand, ec);
        if (ec) {
            // The pause keeps a lasting error, such as having no descriptors left, from turning
            // this loop into a busy one; a wait of zero tries again at once.
            if (auto wait = failures.after(ec); wait.count() > 0) {
                pause.expires_after(wait);
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            continue;
        }
        failures.accepted();
        std::shared_ptr<PeerAdmission> admission;
        if (door) {
            auto remote = socket.remote_endpoint(ec);
            // The descriptor is read after the move to the strand, since shedding must hit the
            // socket that is really served.
            if (!ec) admission = door->admit(remote, strand, socket.native_handle());
            if (!admission) continue;  // blocked for its failed hellos, or gone already: closed here
        }
        // Spawned rather than awaited, so a slow handshake does not hold up the next accept.
        // `serve` is copied because the loop needs it again; the socket and its admission are
        // moved to their only user.
        listener->tasks.spawn(strand,
                              serve_connection(std::move(socket), listener->tls, serve, std::move(admission), door),
                              TaskScope::Work::request);
    }
}

}  // namespace

std::shared_ptr<PeerListener> start_peer_listener(asio::any_io_executor executor, const std::string& host,
                                                  std::uint16_t port, PeerServe serve, std::shared_ptr<PeerTls> tls,
                                                  std::shared_ptr<PeerDoor> door,
                                                  std::function<asio::any_io_executor()> connection_executor,
                                                  const ListenerClaim& claim) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) throw Error("invalid peer bind address " + host + ": " + ec.message());
    tcp::endpoint ep(address, port);
    tcp::acceptor acceptor(executor);
    // A descriptor of 0 or more from `claim` must be bound and listening already, as this branch
    // does neither; without a claim, or with a negative answer, the port is bound here.
    if (const int handed = claim ? claim(ep.data(), ep.size()) : -1; handed >= 0) {
        acceptor.assign(ep.protocol(), handed, ec);
        // A failed assign leaves the descriptor with this function, and it would leak if it were
        // not closed by hand.
        if (ec) {
            ::close(handed);
            throw Error(ec.message());
        }
        log::info(log_target::cluster_transport, "peer listener handed over by the daemon this one replaces",
                  {{"addr", detail::endpoint_text(acceptor.local_endpoint())}});
    } else {
        acceptor.open(ep.protocol());
        // Has to precede the bind: it lets the port be bound again while connections of an earlier
        // listener linger in TIME_WAIT.
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(ep, ec);
        // Told apart from other bind errors by its type, so that a caller can react to a port in
        // use.
        if (ec == asio::error::address_in_use) throw PeerPortTaken(ec.message());
        if (ec) throw Error(ec.message());
        detail::size_peer_listener(acceptor);
        acceptor.listen(asio::socket_base::max_listen_connections);
    }
    auto listener = std::make_shared<PeerListener>(std::move(acceptor), std::move(tls), std::move(door),
                                                   std::move(connection_executor));
    listener->port = listener->acceptor.local_endpoint().port();
    // The loop is given its own share of the listener and runs until the acceptor is closed.
    listener->tasks.spawn(executor, accept_loop(listener, std::move(serve)), TaskScope::Work::request);
    return listener;
}

std::uint16_t peer_listener_port(const PeerListener& listener) { return listener.port; }

int peer_listener_descriptor(const PeerListener& listener) {
    // Asio's `native_handle` is not const, hence the cast; nothing is changed. The descriptor
    // stays the listener's: whoever asks must not close it, and it is good only until the listener
    // stops.
    return const_cast<PeerListener&>(listener).acceptor.native_handle();
}

void stop_peer_listener(std::shared_ptr<PeerListener> listener) {
    // The listener is closed once this returns: a daemon restarting starts its replacement right
    // after its runtimes stop, and a close still queued then is dropped with them, leaving the
    // port bound by this process until it exits (the replacement is handed a copy of its own, or
    // binds the port anew once the configuration changed it).
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    auto executor = listener->acceptor.get_executor();
    // The close runs where the accept loop uses the acceptor, as the two must not touch it at
    // once. It ends the loop only: connections already taken go on. The promise is shared, so a
    // close that comes after the wait gave up still has one to fulfil.
    asio::post(executor, [listener, closed] {
        boost::system::error_code ec;
        listener->acceptor.close(ec);
        closed->set_value();
    });
    const auto* context = executor.target<asio::io_context::executor_type>();
    // On the context's own thread the wait would block the very close it waits for, so there the
    // close is only queued. `target` gives null for an executor of another type, and then there is
    // no wait either.
    if (context && !context->running_in_this_thread()) done.wait_for(kListenerCloseWait);
}

}  // namespace velk::cluster
