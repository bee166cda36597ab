#include "daemon/net/http_server.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <map>
#include <mutex>

#include "daemon/core/log.hpp"
#include "daemon/net/pre_auth_budget.hpp"
#include "daemon/net/router.hpp"
#include "daemon/net/upgrade_stream.hpp"

namespace velk::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kTarget = "velk_daemon::server";
constexpr auto kTlsHandshakeTimeout = std::chrono::seconds(10);
// A client has this long to send a request head (and its body) after connecting or after the
// previous response; a connection that never finishes one holds nothing for long.
constexpr auto kRequestHeadTimeout = std::chrono::seconds(10);
// How often running short of descriptors is logged, while it lasts.
constexpr auto kDescriptorLogInterval = std::chrono::seconds(10);
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Errors that concern only the one connection being accepted.
bool per_connection_accept_error(const boost::system::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::connection_refused ||
           ec == asio::error::connection_reset;
}

bool out_of_descriptors(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

int select_http11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                  unsigned int inlen, void*) {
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

HttpRequest to_request(const http::request<http::string_body>& req, const tcp::endpoint& peer) {
    HttpRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    for (const auto& field : req) {
        std::string name(field.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers.emplace_back(std::move(name), std::string(field.value()));
    }
    r.body = req.body();
    r.peer = peer;
    return r;
}

http::response<http::string_body> to_beast(HttpResponse&& resp, unsigned version, bool keep_alive) {
    http::response<http::string_body> res{static_cast<http::status>(resp.status), version};
    bool has_length = false;
    for (auto& [name, value] : resp.headers) {
        if (name == "content-length") has_length = true;
        res.insert(name, value);
    }
    res.body() = std::move(resp.body);
    if (!has_length) res.prepare_payload();
    res.keep_alive(keep_alive);
    return res;
}

}  // namespace

struct TlsIdentity::Impl {
    asio::ssl::context context{asio::ssl::context::tls_server};
};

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

struct Connection {
    explicit Connection(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
    asio::strand<asio::any_io_executor> strand;
    // The fields below are touched only on `strand`.
    tcp::socket* socket = nullptr;
    bool idle = true;
    bool stopping = false;
    std::unique_ptr<net::PreAuthBudget::Ticket> pre_auth;  // handed on with an upgrade
};

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    Impl(asio::any_io_executor ex, std::shared_ptr<const Router> r, std::shared_ptr<TlsIdentity> t)
        : executor(ex), strand(asio::make_strand(ex)), router(std::move(r)), tls(std::move(t)), wake(strand) {}

    asio::any_io_executor executor;
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<const Router> router;
    std::shared_ptr<TlsIdentity> tls;
    asio::steady_timer wake;  // poked when the last connection ends or shutdown starts
    std::shared_ptr<net::PreAuthBudget> pre_auth = net::PreAuthBudget::create();

    // On `strand` only.
    tcp::acceptor* acceptor = nullptr;
    bool stopping = false;
    std::atomic<bool> stopping_flag{false};  // readable from connection strands
    std::optional<std::chrono::milliseconds> grace;

    mutable std::mutex mutex;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::shared_ptr<Connection>> connections;

    std::uint64_t add(std::shared_ptr<Connection> c) {
        std::lock_guard lock(mutex);
        connections.emplace(++next_id, std::move(c));
        return next_id;
    }
    void remove(std::uint64_t id) {
        bool now_empty;
        {
            std::lock_guard lock(mutex);
            if (connections.erase(id) == 0) return;
            now_empty = connections.empty();
        }
        if (now_empty) asio::post(strand, [self = shared_from_this()] { self->wake.cancel(); });
    }
    std::vector<std::shared_ptr<Connection>> snapshot() const {
        std::lock_guard lock(mutex);
        std::vector<std::shared_ptr<Connection>> out;
        for (auto& [_, c] : connections) out.push_back(c);
        return out;
    }
    bool empty() const {
        std::lock_guard lock(mutex);
        return connections.empty();
    }

    template <typename Stream>
    asio::awaitable<void> serve_connection(std::shared_ptr<Connection> conn, std::uint64_t id, Stream stream,
                                           tcp::endpoint peer);
    asio::awaitable<void> start_connection(tcp::socket socket);
    asio::awaitable<void> serve_on_strand(tcp::acceptor acceptor);
};

template <typename Stream>
asio::awaitable<void> HttpServer::Impl::serve_connection(std::shared_ptr<Connection> conn, std::uint64_t id,
                                                         Stream stream, tcp::endpoint peer) {
    auto self = shared_from_this();
    beast::flat_buffer buffer;
    bool registered = true;
    conn->socket = &beast::get_lowest_layer(stream).socket();
    while (!conn->stopping) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(1024 * 1024);
        conn->idle = true;
        beast::get_lowest_layer(stream).expires_after(kRequestHeadTimeout);
        auto [ec, _] = co_await http::async_read(stream, buffer, parser, use_tuple);
        beast::get_lowest_layer(stream).expires_never();
        conn->idle = false;
        if (ec) break;
        auto req = parser.release();
        HttpRequest request = to_request(req, peer);
        auto decision = router->decide(request);
        HttpResponse response;
        bool close_after = conn->stopping || !req.keep_alive();
        try {
            if (decision.immediate) {
                response = std::move(*decision.immediate);
            } else if (decision.route->handler) {
                response = co_await decision.route->handler(request);
            } else {
                // An upgraded connection is no longer one of ours: it does not hold up shutdown.
                conn->socket = nullptr;
                remove(id);
                registered = false;
                auto upgrade = std::make_unique<UpgradeStream>(std::move(stream), std::move(req), std::move(buffer));
                upgrade->pre_auth = std::move(conn->pre_auth);
                auto answer = co_await decision.route->upgrade(request, upgrade);
                if (!answer || !upgrade) co_return;
                // Refused (e.g. while draining): answer on the connection and close it.
                Router::finish(request, *answer);
                auto res = to_beast(std::move(*answer), upgrade->request.version(), false);
                auto& s = std::get<Stream>(upgrade->stream);
                co_await http::async_write(s, res, use_tuple);
                if constexpr (std::is_same_v<Stream, TlsStream>) {
                    beast::get_lowest_layer(s).expires_after(std::chrono::seconds(2));
                    co_await s.async_shutdown(use_tuple);
                } else {
                    boost::system::error_code ignored;
                    s.socket().shutdown(tcp::socket::shutdown_send, ignored);
                }
                co_return;
            }
        } catch (const std::exception& e) {
            log::error(kTarget, "request handler failed", {{"path", request.path}, {"error", e}});
            response = HttpResponse::empty(500);
        }
        Router::finish(request, response);
        auto res = to_beast(std::move(response), req.version(), !close_after);
        auto [wec, __] = co_await http::async_write(stream, res, use_tuple);
        if (wec || close_after) break;
    }
    if (registered) conn->socket = nullptr;
    if constexpr (std::is_same_v<Stream, TlsStream>) {
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
        co_await stream.async_shutdown(use_tuple);
    } else {
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
    if (registered) remove(id);
}

asio::awaitable<void> HttpServer::Impl::start_connection(tcp::socket socket) {
    auto conn = std::make_shared<Connection>(asio::strand<asio::any_io_executor>(socket.get_executor()));
    auto id = add(conn);
    if (stopping_flag) conn->stopping = true;
    boost::system::error_code ec;
    auto peer = socket.remote_endpoint(ec);
    conn->pre_auth = pre_auth->admit(peer.address());
    conn->pre_auth->set_shedder([weak = std::weak_ptr<Connection>(conn)] {
        auto c = weak.lock();
        if (!c) return;
        asio::post(c->strand, [c] {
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
        TlsStream stream(beast::tcp_stream(std::move(socket)), tls->impl().context);
        conn->socket = &beast::get_lowest_layer(stream).socket();
        beast::get_lowest_layer(stream).expires_after(kTlsHandshakeTimeout);
        auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
        conn->socket = nullptr;
        if (hec) {
            remove(id);
            co_return;
        }
        beast::get_lowest_layer(stream).expires_never();
        co_await serve_connection(conn, id, std::move(stream), peer);
    } else {
        if (ec) log::debug(kTarget, "failed to set TCP_NODELAY on client socket", {{"error", ec.message()}});
        co_await serve_connection(conn, id, beast::tcp_stream(std::move(socket)), peer);
    }
}

HttpServer::HttpServer(asio::any_io_executor executor, std::shared_ptr<const Router> router,
                       std::shared_ptr<TlsIdentity> tls)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(router), std::move(tls))) {}

HttpServer::~HttpServer() = default;

std::size_t HttpServer::open_connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections.size();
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
    std::optional<std::chrono::steady_clock::time_point> descriptors_logged;
    while (!self->stopping) {
        auto conn_strand = asio::make_strand(self->executor);
        auto [ec, socket] = co_await acceptor.async_accept(conn_strand, use_tuple);
        if (self->stopping) break;
        if (ec) {
            if (ec == asio::error::operation_aborted) break;
            if (per_connection_accept_error(ec)) continue;
            if (out_of_descriptors(ec)) {
                // Make room: the oldest connection that has not authenticated goes.
                auto now = std::chrono::steady_clock::now();
                if (!descriptors_logged || now - *descriptors_logged >= kDescriptorLogInterval) {
                    descriptors_logged = now;
                    log::warn(kTarget, "running short of file descriptors - shedding unauthenticated connections",
                              {{"error", ec.message()}, {"unauthenticated", self->pre_auth->count()}});
                }
                self->pre_auth->shed_oldest();
                pause.expires_after(std::chrono::milliseconds(20));
                co_await pause.async_wait(use_tuple);
                continue;
            }
            log::error(kTarget, "failed to accept client connection", {{"error", ec.message()}});
            pause.expires_after(self->tls ? std::chrono::milliseconds(50) : std::chrono::milliseconds(1000));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        asio::co_spawn(socket.get_executor(), self->start_connection(std::move(socket)), asio::detached);
    }
    self->acceptor = nullptr;
    boost::system::error_code ignored;
    acceptor.close(ignored);

    // Let open connections finish, within the grace period when one was given.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (self->grace) deadline = std::chrono::steady_clock::now() + *self->grace;
    while (!self->empty()) {
        if (deadline) self->wake.expires_at(*deadline);
        else self->wake.expires_after(std::chrono::hours(24 * 365));
        co_await self->wake.async_wait(use_tuple);
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
            for (auto& c : self->snapshot()) {
                asio::post(c->strand, [c] {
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
            asio::post(c->strand, [c] {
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

}  // namespace velk::server
