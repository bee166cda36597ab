#include "tunnel/tunnel_endpoint.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>

#include "tunnel/relay_protocol.hpp"
#include "tunnel/tunnel_tls.hpp"
#include "util/error.hpp"

namespace velk::tunnel {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kHandshakeTimeout = 15s;
constexpr auto kReregisterCap = 30s;

// Closes `socket` unless the guarded step ends first.
class Deadline {
public:
    Deadline(tcp::socket& socket, std::chrono::steady_clock::duration d) : timer_(socket.get_executor()) {
        timer_.expires_after(d);
        timer_.async_wait([&socket](boost::system::error_code ec) {
            if (!ec) socket.close(ec);
        });
    }
    ~Deadline() { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

asio::awaitable<tcp::socket> connect_relay(asio::any_io_executor ex, const RelayAddress& relay) {
    tcp::resolver resolver(ex);
    auto results = co_await resolver.async_resolve(relay.host, std::to_string(relay.port), asio::use_awaitable);
    // Each connection on a strand of its own; of the io_context itself where there is one, so
    // that consumers can reach the context beneath it.
    auto strand = [&]() -> asio::any_io_executor {
        if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
        return asio::make_strand(ex);
    }();
    tcp::socket s(strand);
    co_await asio::async_connect(s, results, asio::use_awaitable);
    s.set_option(tcp::no_delay(true));
    co_return s;
}

std::string without_err(const std::string& line) { return line.rfind("ERR ", 0) == 0 ? line.substr(4) : line; }

using IncomingChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<TlsStream>)>;

class Endpoint final : public TunnelEndpoint, public std::enable_shared_from_this<Endpoint> {
public:
    Endpoint(asio::any_io_executor ex, const TunnelSecretKey& key, RelayAddress relay, bool accept)
        : ex_(ex),
          key_(key),
          id_(endpoint_id_of(key)),
          relay_(std::move(relay)),
          accept_(accept),
          client_ctx_(make_tunnel_tls_context(key, false)),
          server_ctx_(accept ? make_tunnel_tls_context(key, true) : nullptr),
          incoming_(ex, 64) {
        if (!accept_) incoming_.close();
    }

    const EndpointId& id() const override { return id_; }

    asio::awaitable<void> register_with_relay() {
        auto s = std::make_shared<tcp::socket>(co_await connect_relay(ex_, relay_));
        {
            Deadline guard(*s, kHandshakeTimeout);
            co_await write_relay_line(*s, "LISTEN " + endpoint_id_text(id_));
            auto line = co_await read_relay_line(*s);
            if (line.rfind("CHALLENGE ", 0) != 0) throw Error("relay refused the registration: " + without_err(line));
            co_await write_relay_line(*s, "PROOF " + sign_relay_challenge(key_, line.substr(10)));
            line = co_await read_relay_line(*s);
            if (line != "OK") throw Error("relay refused the registration: " + without_err(line));
        }
        std::lock_guard lock(mutex_);
        control_ = s;
    }

    void run_control() { asio::co_spawn(ex_, control_loop(shared_from_this()), asio::detached); }

    asio::awaitable<std::optional<IncomingTunnelConnection>> accept() override {
        auto [ec, stream] = co_await incoming_.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec || !stream) co_return std::nullopt;
        co_return IncomingTunnelConnection(std::move(stream));
    }

    asio::awaitable<TunnelConnection> connect(const TunnelPeerAddress& address, std::string_view alpn) override {
        const auto relay = address.relay_url ? parse_relay_url(*address.relay_url) : relay_;
        tcp::socket s = co_await connect_relay(ex_, relay);
        auto stream = std::make_shared<TlsStream>(std::move(s), *client_ctx_);
        Deadline guard(stream->next_layer(), kHandshakeTimeout);
        co_await write_relay_line(stream->next_layer(), "DIAL " + endpoint_id_text(address.id));
        auto line = co_await read_relay_line(stream->next_layer());
        if (line != "OK") throw Error(without_err(line));
        offer_alpn(stream->native_handle(), alpn);
        co_await stream->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        auto remote = remote_endpoint_id(stream->native_handle());
        if (!remote || *remote != address.id) throw Error("the endpoint reached is not the one dialled");
        co_return TunnelConnection{stream, negotiated_alpn(stream->native_handle()), *remote};
    }

    void close() override {
        closed_ = true;
        incoming_.close();
        std::lock_guard lock(mutex_);
        if (control_) {
            asio::post(control_->get_executor(), [c = control_] {
                boost::system::error_code ignored;
                c->close(ignored);
            });
        }
    }

private:
    // Reads the relay's announcements of dialling ends; a lost relay is registered with again.
    static asio::awaitable<void> control_loop(std::shared_ptr<Endpoint> self) {
        auto backoff = 1s;
        while (!self->closed_) {
            std::shared_ptr<tcp::socket> control;
            {
                std::lock_guard lock(self->mutex_);
                control = self->control_;
            }
            try {
                for (;;) {
                    auto line = co_await read_relay_line(*control);
                    if (line.rfind("CONNECT ", 0) == 0)
                        asio::co_spawn(self->ex_, self->answer(line.substr(8)), asio::detached);
                    backoff = 1s;
                }
            } catch (const std::exception&) {
            }
            while (!self->closed_) {
                asio::steady_timer t(self->ex_);
                t.expires_after(backoff);
                co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
                backoff = std::min<std::chrono::seconds>(backoff * 2, kReregisterCap);
                if (self->closed_) break;
                try {
                    co_await self->register_with_relay();
                    break;
                } catch (const std::exception&) {
                }
            }
        }
    }

    asio::awaitable<void> answer(std::string token) {
        auto self = shared_from_this();
        try {
            tcp::socket s = co_await connect_relay(ex_, relay_);
            co_await write_relay_line(s, "ACCEPT " + token);
            auto stream = std::make_shared<TlsStream>(std::move(s), *server_ctx_);
            co_await incoming_.async_send(boost::system::error_code{}, std::move(stream), asio::use_awaitable);
        } catch (const std::exception&) {
            // The dialler hears from the relay that nobody answered.
        }
    }

    asio::any_io_executor ex_;
    TunnelSecretKey key_;
    EndpointId id_;
    RelayAddress relay_;
    bool accept_;
    std::shared_ptr<asio::ssl::context> client_ctx_;
    std::shared_ptr<asio::ssl::context> server_ctx_;
    IncomingChannel incoming_;
    std::atomic<bool> closed_{false};
    std::mutex mutex_;
    std::shared_ptr<tcp::socket> control_;
};

}  // namespace

void TunnelConnection::close() const {
    if (!stream) return;
    asio::post(stream->get_executor(), [s = stream] {
        boost::system::error_code ignored;
        s->next_layer().close(ignored);
    });
}

asio::awaitable<TunnelConnection> IncomingTunnelConnection::handshake() {
    Deadline guard(stream_->next_layer(), kHandshakeTimeout);
    co_await stream_->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    auto remote = remote_endpoint_id(stream_->native_handle());
    if (!remote) throw Error("the connecting end showed no endpoint key");
    co_return TunnelConnection{stream_, negotiated_alpn(stream_->native_handle()), *remote};
}

void IncomingTunnelConnection::refuse() { TunnelConnection{stream_, {}, {}}.close(); }

TunnelPeerAddress parse_tunnel_peer_address(std::string_view endpoint_id, std::optional<std::string_view> relay_url) {
    TunnelPeerAddress a;
    a.id = parse_endpoint_id(endpoint_id);
    if (relay_url) {
        parse_relay_url(*relay_url);
        a.relay_url = std::string(*relay_url);
    }
    return a;
}

asio::awaitable<std::shared_ptr<TunnelEndpoint>> TunnelEndpoint::bind(asio::any_io_executor executor, TunnelSecretKey key,
                                                                      std::string relay_url, bool accept) {
    auto relay = parse_relay_url(relay_url);
    auto endpoint = std::make_shared<Endpoint>(executor, key, std::move(relay), accept);
    if (accept) {
        try {
            co_await endpoint->register_with_relay();
        } catch (const std::exception& e) {
            throw Error::with_context("binding the tunnel endpoint at the relay failed", e);
        }
        endpoint->run_control();
    }
    co_return endpoint;
}

}  // namespace velk::tunnel
