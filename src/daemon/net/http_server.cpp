#include "daemon/net/http_server.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>

#include "daemon/core/awaitable_operators.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/net/accept_failures.hpp"
#include "daemon/net/accepted_socket.hpp"
#include "daemon/net/http_server_impl.hpp"
#include "daemon/net/pre_auth_budget.hpp"

// Beast is used only where a connection is served: http_serve_plain.cpp and http_serve_tls.cpp.
namespace velk::net {

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A connection context that one thread runs keeps a connection's handlers in order by itself: a
// strand over it would add a lock and a queue to every handler. Over several threads a connection
// gets a strand; one straight over the context's own executor fits inside any_io_executor, so the
// many copies a connection's handlers make of it allocate nothing, where a strand over an
// any_io_executor is put on the heap at every copy.
asio::any_io_executor executor_for_connection(const asio::any_io_executor& ex) {
    if (awaitable_group::runs_in_order(ex)) return ex;
    if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
    return asio::make_strand(ex);
}

int select_http11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                  void*) {
    // Offered protocols are length-prefixed; only HTTP/1.1 is spoken here.
    for (unsigned i = 0; i < inlen;) {
        unsigned len = in[i];
        if (i + 1 + len > inlen) break;
        if (len == 8 && std::memcmp(in + i + 1, "http/1.1", 8) == 0) {
            *out = in + i + 1;
            *outlen = static_cast<unsigned char>(len);
            return SSL_TLSEXT_ERR_OK;
        }
        i += 1 + len;
    }
    return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

TlsIdentity::TlsIdentity(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsIdentity::~TlsIdentity() = default;

std::shared_ptr<TlsIdentity> TlsIdentity::from_pem(const std::string& cert_chain_pem, const std::string& key_pem) {
    auto impl = std::make_unique<Impl>();
    auto& ctx = impl->context;
    ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    ctx.use_certificate_chain(asio::buffer(cert_chain_pem));
    ctx.use_private_key(asio::buffer(key_pem), asio::ssl::context::pem);
    if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
        throw std::runtime_error("private key does not match the certificate");
    }
    SSL_CTX_set_alpn_select_cb(ctx.native_handle(), select_http11, nullptr);
    return std::shared_ptr<TlsIdentity>(new TlsIdentity(std::move(impl)));
}

asio::awaitable<void> HttpServer::Impl::start_connection(tcp::socket socket, tcp::endpoint peer,
                                                         std::unique_ptr<net::PreAuthBudget::Ticket> ticket) {
    auto conn = std::make_shared<Connection>(socket.get_executor());
    auto id = add(conn);
    if (stopping_flag) conn->stopping = true;
    boost::system::error_code ec;
    conn->pre_auth = std::move(ticket);
    conn->pre_auth->set_shedder([weak = std::weak_ptr<Connection>(conn)] {
        auto c = weak.lock();
        if (!c) return;
        asio::post(c->executor, [c] {
            if (c->socket) {
                boost::system::error_code e;
                c->socket->close(e);
            }
        });
    });
    socket.set_option(tcp::no_delay(true), ec);
    if (tls) {
        if (ec) {
            remove(id);
            co_return;
        }
        co_await serve_tls(conn, id, std::move(socket), peer);
    } else {
        if (ec) log::debug(log_target::server, "failed to set TCP_NODELAY on client socket", {{"error", ec.message()}});
        co_await serve_plain(conn, id, std::move(socket), peer);
    }
}

HttpServer::HttpServer(asio::any_io_executor executor, std::shared_ptr<const Router> router,
                       std::shared_ptr<TlsIdentity> tls)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(router), std::move(tls))) {}

HttpServer::~HttpServer() = default;

std::size_t HttpServer::open_connections() const { return impl_->size(); }

void HttpServer::set_connection_executors(std::function<asio::any_io_executor()> next) {
    impl_->connection_executor = std::move(next);
}

void HttpServer::set_pre_auth_limits(std::size_t per_address, std::size_t total) {
    impl_->pre_auth = net::PreAuthBudget::create(net::PreAuthLimits{per_address, total});
}

asio::awaitable<void> HttpServer::serve(tcp::acceptor acceptor) {
    // The accept loop and the stop bookkeeping live on the server's strand.
    co_await asio::co_spawn(impl_->strand, impl_->serve_on_strand(std::move(acceptor)), asio::use_awaitable);
}

asio::awaitable<void> HttpServer::Impl::serve_on_strand(tcp::acceptor acceptor) {
    auto self = shared_from_this();
    self->acceptor = &acceptor;
    asio::steady_timer pause(self->strand);
    net::AcceptFailures failures({log_target::server,
                                  "running short of file descriptors - shedding unauthenticated connections",
                                  "failed to accept client connection",
                                  {}},
                                 self->pre_auth,
                                 self->tls ? std::chrono::milliseconds(50) : std::chrono::milliseconds(1000));
    while (!self->stopping) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (self->stopping) break;
        if (!ec) {
            // The loop that serves it is picked (and made) once it has come.
            const auto conn_executor =
                executor_for_connection(self->connection_executor ? self->connection_executor() : self->executor);
            socket = moved_to(std::move(socket), conn_executor, ec);
        }
        if (ec) {
            if (ec == asio::error::operation_aborted) break;
            if (auto wait = failures.after(ec); wait.count() > 0) {
                pause.expires_after(wait);
                co_await pause.async_wait(use_tuple);
            }
            continue;
        }
        failures.accepted();
        // Counted here, in the order connections came: each starts on its own loop, and older ones
        // whose loops ran late would otherwise shed a newer one as the oldest of its address.
        boost::system::error_code peer_ec;
        const auto peer = socket.remote_endpoint(peer_ec);
        auto ticket = self->pre_auth->admit(peer.address());
        auto where = socket.get_executor();
        self->tasks.spawn(where, self->start_connection(std::move(socket), peer, std::move(ticket)),
                          TaskScope::Work::request);
    }
    self->acceptor = nullptr;
    self->tasks.close();
    boost::system::error_code ignored;
    acceptor.close(ignored);

    // Let open connections finish, within the grace period when one was given.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (self->grace) deadline = std::chrono::steady_clock::now() + *self->grace;
    while (!self->empty()) {
        if (deadline)
            self->wake.expires_at(*deadline);
        else
            self->wake.expires_after(std::chrono::hours(24 * 365));
        co_await self->wake.async_wait(use_tuple);
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
            for (auto& c : self->snapshot()) {
                asio::post(c->executor, [c] {
                    if (c->socket) {
                        boost::system::error_code e;
                        c->socket->close(e);
                    }
                });
            }
            break;
        }
    }
}

asio::awaitable<bool> HttpServer::join_connections(std::chrono::steady_clock::duration limit) {
    auto self = impl_;
    co_return co_await self->tasks.join_for(limit);
}

void HttpServer::shutdown(std::optional<std::chrono::milliseconds> grace) {
    asio::post(impl_->strand, [self = impl_, grace] {
        if (self->stopping) return;
        self->stopping = true;
        self->stopping_flag = true;
        self->grace = grace;
        if (self->acceptor) {
            boost::system::error_code ignored;
            self->acceptor->cancel(ignored);
        }
        for (auto& c : self->snapshot()) {
            asio::post(c->executor, [c] {
                c->stopping = true;
                if (c->idle && c->socket) {
                    boost::system::error_code e;
                    c->socket->cancel(e);
                }
            });
        }
        self->wake.cancel();
    });
}

}  // namespace velk::net
