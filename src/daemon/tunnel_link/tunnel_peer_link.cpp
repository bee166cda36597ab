#include "daemon/tunnel_link/tunnel_peer_link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <tuple>
#include <variant>

#include "daemon/core/awaitable_operators.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "util/error.hpp"
#include "util/random.hpp"

namespace velk::tunnel_link {

namespace asio = boost::asio;
using namespace velk::awaitable_operators;
using tunnel::TunnelFrame;
using tunnel::TunnelFrameKind;
using tunnel::TunnelInbound;

namespace {

constexpr auto kDialLimit = std::chrono::seconds(20);

class TunnelPeerSocket final : public cluster::PeerSocket {
public:
    TunnelPeerSocket(std::shared_ptr<tunnel::TunnelMessageStream> stream, std::shared_ptr<net::LoginGate> gate)
        : stream_(std::move(stream)),
          remote_("tunnel:" + tunnel::endpoint_id_text(stream_->connection().remote)),
          gate_(std::move(gate)) {}
    ~TunnelPeerSocket() override { stream_->finish_sending(); }

    asio::awaitable<std::optional<cluster::PeerFrame>> read() override {
        for (;;) {
            auto item = co_await stream_->receive();
            if (item.kind == TunnelInbound::Kind::end) co_return std::nullopt;
            if (item.kind == TunnelInbound::Kind::error) throw Error(item.error);
            switch (item.frame.kind) {
                case TunnelFrameKind::text:
                case TunnelFrameKind::binary: {
                    cluster::PeerFrame frame{item.frame.kind == TunnelFrameKind::binary, std::move(item.frame.payload)};
                    // In hand already: its room is taken before the next one is read.
                    if (const auto& room = frame_room()) {
                        room->reset();
                        co_await room->hold(frame.data.size());
                        frame.room = std::make_shared<MemoryHold>(room->handed());
                    }
                    co_return frame;
                }
                case TunnelFrameKind::close: co_return std::nullopt;
                default: break;  // pings are answered by the read pump
            }
        }
    }

    asio::awaitable<void> write(cluster::PeerFrame frame) override {
        TunnelFrame out{frame.binary ? TunnelFrameKind::binary : TunnelFrameKind::text,
                        frame.shared ? std::string(*frame.shared) : std::move(frame.data)};
        co_await stream_->send(std::move(out));
    }

    void close() override { stream_->abort(); }
    void set_read_limit(std::size_t bytes) override { stream_->set_read_limit(bytes); }
    const std::string& remote_text() const override { return remote_; }
    std::string remote_ip() const override { return {}; }
    asio::any_io_executor executor() const override { return stream_->executor(); }
    std::shared_ptr<net::LoginGate> login_gate() const override { return gate_; }

private:
    std::shared_ptr<tunnel::TunnelMessageStream> stream_;
    std::string remote_;
    const std::shared_ptr<net::LoginGate> gate_;
};

}  // namespace

std::shared_ptr<cluster::PeerSocket> make_tunnel_peer_socket(std::shared_ptr<tunnel::TunnelMessageStream> stream,
                                                             std::size_t read_limit,
                                                             std::shared_ptr<net::LoginGate> gate) {
    stream->set_read_limit(read_limit);
    return std::make_shared<TunnelPeerSocket>(std::move(stream), std::move(gate));
}

TunnelDialer::TunnelDialer(asio::any_io_executor executor, std::string relay_url,
                           std::shared_ptr<tunnel::TunnelEndpoint> endpoint)
    : executor_(std::move(executor)), relay_url_(std::move(relay_url)), endpoint_(std::move(endpoint)) {}

TunnelDialer::~TunnelDialer() {
    if (owns_endpoint_ && endpoint_) endpoint_->close();
}

asio::awaitable<std::shared_ptr<tunnel::TunnelEndpoint>> TunnelDialer::dialer_endpoint() {
    {
        std::lock_guard lock(mutex_);
        if (endpoint_) co_return endpoint_;
    }
    auto permit = co_await bind_permit_->acquire();
    {
        std::lock_guard lock(mutex_);
        if (endpoint_) co_return endpoint_;
    }
    tunnel::TunnelSecretKey key;
    fill_random(key);
    std::shared_ptr<tunnel::TunnelEndpoint> bound;
    try {
        bound = co_await tunnel::TunnelEndpoint::bind(executor_, key, relay_url_, false);
    } catch (const std::exception& e) {
        throw Error::with_context("failed to bind tunnel dialer endpoint", e);
    }
    log::info("velk_daemon::tunnel", "dial-only tunnel endpoint bound", {{"relay", relay_url_}});
    std::lock_guard lock(mutex_);
    endpoint_ = bound;
    owns_endpoint_ = true;
    co_return bound;
}

asio::awaitable<std::shared_ptr<cluster::PeerSocket>> TunnelDialer::dial_tunnel_peer(
    std::string endpoint_id, std::optional<std::string> relay_url) {
    auto self = shared_from_this();
    auto endpoint = co_await dialer_endpoint();
    const std::string relay = relay_url ? *relay_url : relay_url_;
    auto address = tunnel::parse_tunnel_peer_address(endpoint_id, relay);
    tunnel::TunnelConnection connection;
    try {
        connection = co_await endpoint->connect(address, tunnel::kTunnelPeerAlpn);
    } catch (const std::exception& e) {
        throw Error::with_context("tunnel connect to " + endpoint_id, e);
    }
    // The stream reads ahead of its reader: a limit raised after the acknowledgement could come
    // late. This node chose the endpoint, whose key the connection proved.
    co_return make_tunnel_peer_socket(tunnel::spawn_stream_pumps(std::move(connection)), kPeerMessageLimit);
}

namespace {

using Dialled = std::variant<std::shared_ptr<cluster::PeerSocket>, Error>;

// The dial's socket, or its failure. Raced against the limit, a failure that escaped would not
// end the race: the limit's end would be reported in its place, and late.
asio::awaitable<Dialled> socket_or_failure(std::shared_ptr<TunnelDialer> dialer, std::string endpoint_id,
                                           std::optional<std::string> relay_url, std::string addr) {
    try {
        auto dialling = dialer->dial_tunnel_peer(std::move(endpoint_id), std::move(relay_url));
        co_return co_await std::move(dialling);
    } catch (const std::exception& e) {
        co_return Error::with_context("tunnel dial to " + addr, e);
    }
}

}  // namespace

asio::awaitable<std::shared_ptr<cluster::PeerSocket>> dial_with_limit(std::shared_ptr<TunnelDialer> dialer,
                                                                      std::string endpoint_id,
                                                                      std::optional<std::string> relay_url) {
    const std::string addr = "tunnel:" + endpoint_id;
    asio::steady_timer timer(co_await asio::this_coro::executor, kDialLimit);
    // The dial's alternatives, then the limit's end: `||` flattens a variant into its own.
    std::variant<std::shared_ptr<cluster::PeerSocket>, Error, std::tuple<boost::system::error_code>> result;
    try {
        auto dialling = socket_or_failure(std::move(dialer), std::move(endpoint_id), std::move(relay_url), addr);
        result = co_await (std::move(dialling) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    } catch (const std::exception& e) {
        throw Error::with_context("tunnel dial to " + addr, e);
    }
    if (auto* failed = std::get_if<Error>(&result)) throw std::move(*failed);
    if (result.index() == 2) throw Error("tunnel dial to " + addr + " timed out");
    co_return std::get<0>(std::move(result));
}

}  // namespace velk::tunnel_link
