#pragma once
// The peer WebSocket over one Beast stream type. Included only by the files that instantiate it
// (peer_socket_plain*, peer_socket_tls*), so that no other file pays for Beast.
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>

#include "daemon/cluster/transport/peer_beat.hpp"
#include "daemon/cluster/transport/peer_door.hpp"
#include "daemon/cluster/transport/peer_socket_detail.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/rpc/auth.hpp"
#include "ws_client/dial.hpp"

namespace velk::cluster::detail {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

template <class Stream>
class WsPeerSocket final : public PeerSocket, public std::enable_shared_from_this<WsPeerSocket<Stream>> {
public:
    // `accepted`: the connection came in on the peer port.
    explicit WsPeerSocket(websocket::stream<Stream> ws, bool accepted = false) : ws_(std::move(ws)) {
        boost::system::error_code ec;
        auto ep = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
        if (!ec) {
            remote_ = endpoint_text(ep);
            ip_ = ep.address().to_string();
            auto local = beast::get_lowest_layer(ws_).socket().local_endpoint(ec);
            if (accepted && !ec) account_ = rpc::auth_source(ep, local).account;
        }
        // Raised once the hello (or its acknowledgement) has passed.
        ws_.read_message_max(kPreHelloMessageLimit);
        ws_.auto_fragment(false);
        // A ping is answered whenever it comes, the hello's wait included (RFC 6455 §5.5.2): Beast
        // answers it as it reads, and the hello's time limit runs on meanwhile.
        hear_control_frames();
    }

    // Defined in peer_ws_socket_io.hpp and instantiated in files of their own: over TLS, reading
    // and writing are each a heavy instantiation.
    boost::asio::awaitable<std::optional<PeerFrame>> read() override;
    boost::asio::awaitable<void> write(PeerFrame frame) override;
    boost::asio::awaitable<void> heartbeat(std::chrono::seconds period) override;

    std::optional<std::chrono::steady_clock::duration> silent_for() const override {
        // A far end that does not beat may say nothing for a while and still be there: its
        // silence is not this connection's to judge.
        if (!beats_.load(std::memory_order_relaxed)) return std::nullopt;
        if (!reading_.load(std::memory_order_relaxed)) return std::nullopt;
        const auto since = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(heard_.load()));
        const auto now = std::chrono::steady_clock::now();
        return now > since ? now - since : std::chrono::steady_clock::duration::zero();
    }

    std::optional<std::chrono::steady_clock::time_point> waiting_since() const override {
        if (!reading_.load(std::memory_order_relaxed)) return std::nullopt;
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(waiting_.load()));
    }

    bool beats() const override { return beats_.load(std::memory_order_relaxed); }
    std::optional<std::chrono::seconds> far_beat_period() const override {
        const auto told = far_period_.load(std::memory_order_relaxed);
        return told > 0 ? std::optional(std::chrono::seconds(told)) : std::nullopt;
    }
    void take_as_beating() override { beats_.store(true, std::memory_order_relaxed); }

    void close() override {
        boost::asio::post(ws_.get_executor(), [self = this->shared_from_this()]() {
            if (self->read_ended_ && !self->writing_) return self->end_now();
            if (self->closing_.exchange(true)) return;
            // The linger also bounds a write under way that the far end does not take.
            self->linger_.expires_after(kCloseLinger);
            self->linger_.async_wait([self](boost::system::error_code) { self->end_now(); });
            if (!self->writing_) self->shut_write_side();
        });
    }
    void abort() override {
        boost::asio::post(ws_.get_executor(), [self = this->shared_from_this()]() { self->end_now(); });
    }

    void set_read_limit(std::size_t bytes) override { ws_.read_message_max(bytes); }
    const std::string& remote_text() const override { return remote_; }
    std::string remote_ip() const override { return ip_; }
    std::optional<std::uint32_t> remote_account() const override { return account_; }
    std::optional<int> tcp_descriptor() const override {
        return beast::get_lowest_layer(const_cast<WsPeerSocket*>(this)->ws_).socket().native_handle();
    }
    boost::asio::any_io_executor executor() const override {
        return const_cast<WsPeerSocket*>(this)->ws_.get_executor();
    }

private:
    // How long a closed connection is read on for the far end's close.
    static constexpr std::chrono::seconds kCloseLinger{10};

    // On the strand.
    void end_now() {
        boost::system::error_code ec;
        linger_.cancel();
        auto& socket = beast::get_lowest_layer(ws_).socket();
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
    }
    // The read found the connection's end: a close waits for nothing more but the write under way.
    void read_ended() {
        boost::asio::post(ws_.get_executor(), [self = this->shared_from_this()]() {
            self->read_ended_ = true;
            if (self->closing_ && !self->writing_) self->end_now();
        });
    }
    // On the strand, once a close found no write under way or the one under way ended. The write
    // side is shut only then: a write that the shut fails fails the whole stream, and the reads
    // after it end at once, leaving unread what the far end still sends (its requests included).
    void shut_write_side() {
        if (std::exchange(shut_, true)) return;
        if (read_ended_) return end_now();
        boost::system::error_code ec;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_send, ec);
        if (ec) end_now();
    }
    // Around each write (on whichever executor the writer runs): a close meanwhile shuts the
    // write side once it has ended. One that comes after a close never reaches the stream.
    void write_begins() {
        writing_ = true;
        if (!closing_) return;
        write_ended();
        throw boost::system::system_error(boost::asio::error::broken_pipe);
    }
    void write_ended() {
        writing_ = false;
        if (!closing_) return;
        boost::asio::post(ws_.get_executor(), [self = this->shared_from_this()]() {
            if (!self->writing_) self->shut_write_side();
        });
    }
    // Room for the frame being read to hold `bytes` (frame_room.hpp). A wait for it is this
    // node's, not the far end's silence. Defined in peer_ws_socket_io.hpp.
    boost::asio::awaitable<void> room_for(std::size_t bytes);
    void heard() {
        heard_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    // A read waits on the far end from now: it began, its room came, or a piece of the message did.
    void waits_from_now() {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        heard_.store(now, std::memory_order_relaxed);
        waiting_.store(now, std::memory_order_relaxed);
        reading_.store(true, std::memory_order_relaxed);
    }
    // A ping or pong from the far end is a sign of life as any message is. A far end beats once
    // it sent a heartbeat of ours, or two pings or pongs within a few heartbeats of each other
    // (an earlier daemon's empty heartbeats): a keep-alive ping, or the answer to one, comes a
    // minute apart at most.
    void hear_control_frames() {
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            heard();
            ++controls_;
            if (kind == websocket::frame_type::close) return;
            const auto now = std::chrono::steady_clock::now();
            // What this node's heartbeat pong carries tells it from the answer to a keep-alive ping.
            const auto beat = kind == websocket::frame_type::pong ? read_beat_payload(payload) : HeardBeat{};
            const bool ours = beat.ours;
            if (ours) far_period_.store(beat.told ? beat.told->count() : 0, std::memory_order_relaxed);
            if ((ours || (last_beat_ && now - *last_beat_ <= kBeatPair)) &&
                !beats_.exchange(true, std::memory_order_relaxed))
                log::debug(log_target::cluster_transport, "peer connection beats", {{"addr", remote_}});
            last_beat_ = now;
        });
    }
    static constexpr std::chrono::seconds kBeatPair{3};

    websocket::stream<Stream> ws_;
    boost::asio::steady_timer linger_{ws_.get_executor()};
    std::atomic<bool> closing_{false};  // closed: the write side is shut once no write is under way
    std::atomic<bool> writing_{false};
    bool shut_ = false;           // on the strand: the write side is shut
    bool read_ended_ = false;     // on the strand: a read found the end
    std::uint64_t controls_ = 0;  // on the strand: control frames read so far
    // When the far end was last heard from (or a read began to wait on it), and whether a read waits.
    std::atomic<std::chrono::steady_clock::rep> heard_{0};
    std::atomic<bool> reading_{false};
    // Since when the read under way waits on the far end's message (waiting_since()).
    std::atomic<std::chrono::steady_clock::rep> waiting_{0};
    // Whether the far end beats on this connection, and when its last ping or pong came (on the
    // strand).
    std::atomic<bool> beats_{false};
    std::atomic<std::chrono::seconds::rep> far_period_{0};  // what the far end's last beat told, 0: nothing
    std::optional<std::chrono::steady_clock::time_point> last_beat_;
    std::string remote_;
    std::string ip_;
    std::optional<std::uint32_t> account_;
};

// Both dials: /peer, the target's time to connect and upgrade, the peer socket's options.
inline ws_client::Dial peer_dial(const DialTarget& target) {
    ws_client::Dial to(target.host, target.port, target.host_header, "/peer");
    to.limit = target.limit;
    to.before_connect = peer_socket_sizing();
    to.on_connected = configure_peer_socket;
    return to;
}

// The same, noting in `connected` when the connection is made (the flag outlives the dial).
inline ws_client::Dial peer_dial_noting(const DialTarget& target, bool& connected) {
    auto to = peer_dial(target);
    to.on_connected = [&connected](tcp::socket& socket) {
        configure_peer_socket(socket);
        connected = true;
    };
    return to;
}

template <class Stream>
void set_peer_timeouts(websocket::stream<Stream>& ws, bool server) {
    auto opt = websocket::stream_base::timeout::suggested(server ? beast::role_type::server : beast::role_type::client);
    // Keep-alive pings every minute; only a link that answers none for two is dead here. A
    // stuck peer is found sooner by the wedge detector, which knows about host stalls.
    opt.idle_timeout = std::chrono::seconds(120);
    opt.keep_alive_pings = true;
    ws.set_option(opt);
}

}  // namespace velk::cluster::detail
