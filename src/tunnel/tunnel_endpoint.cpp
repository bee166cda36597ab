/*
 * Opens one UDP socket over which QUIC connections are dialled and accepted, either straight to
 * the other end or framed through a relay. start() binds the socket and spawns the receive loop,
 * and a listener also keeps itself registered with the relay and waits for its first answer.
 * Incoming datagrams are sorted by sender, unframed if they come from a relay, and handed to a
 * connection by destination connection id; an unknown id can open a new connection on a listener.
 * A dial asks the relay for the endpoint's address, races a direct connection against a relayed
 * one and closes the loser. The state is shared without locks because this work runs on one
 * strand, which the public calls hop onto.
 */
#include "tunnel/tunnel_endpoint.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>

#include "tunnel/pending_handshakes.hpp"
#include "tunnel/quic_connection.hpp"
#include "tunnel/quic_retry.hpp"
#include "tunnel/relay_protocol.hpp"
#include "util/error.hpp"
#include "util/task_scope_core.hpp"

namespace velk::tunnel {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

constexpr auto kRegisterTimeout = 10s;
// How long a direct attempt runs alone before the relay is tried beside it: long enough for a
// handshake on a busy host, short enough that a firewalled direct path costs little.
constexpr auto kDirectHeadStart = 1s;
constexpr auto kDialTimeout = 20s;  // beyond the handshake's own limit
constexpr auto kRefreshEvery = 10s;
constexpr auto kRetryEvery = 1s;
constexpr int kSocketBuffer = 4 * 1024 * 1024;
// Both the upper bound of max_packet_towards() and the size of the shared scratch_ buffer, so a
// path's packet limit never exceeds the buffer.
constexpr std::size_t kLargestPacket = 16 * 1024;

// The largest QUIC packet that reaches `relay` in one piece, as far as this host's route knows:
// less the IP and UDP headers and the relay's own header.
std::size_t max_packet_towards(const udp::endpoint& relay) {
    // Used when the route's MTU cannot be read: 1280 is the smallest MTU that IPv6 allows.
    std::size_t mtu = 1280;
    try {
        asio::io_context io;
        udp::socket probe(io);
        probe.open(relay.protocol());
        // Connecting a UDP socket sends nothing; it makes the kernel choose a route, and only then
        // can the MTU be asked for.
        probe.connect(relay);
        int value = 0;
        socklen_t len = sizeof value;
        const bool v6 = relay.protocol() == udp::v6();
        if (::getsockopt(probe.native_handle(), v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_MTU : IP_MTU, &value, &len) ==
                0 &&
            value > 0)
            mtu = static_cast<std::size_t>(value);
    } catch (const std::exception&) {
    }
    // 40 bytes of IPv6 header, 8 of UDP, 1 for the relay kind and 32 for the endpoint id, 81 in
    // all. The same figure is taken for IPv4 and for direct paths, where it leaves some room
    // unused.
    const std::size_t overhead = 40 + 8 + 1 + 32;
    // An MTU of 1500 gives 1419. The fallback of 1280 gives 1199, which is raised to 1200, the
    // smallest datagram size QUIC requires a path to carry. The test before the subtraction keeps
    // the unsigned value from wrapping.
    return std::clamp<std::size_t>(mtu > overhead ? mtu - overhead : 0, 1200, kLargestPacket);
}

// Takes the first address the resolver returns. For the endpoint's own relay this also decides
// whether the socket is IPv4 or IPv6, since start() opens it with that address's protocol.
asio::awaitable<udp::endpoint> resolve_relay(asio::any_io_executor ex, RelayAddress relay) {
    udp::resolver resolver(ex);
    auto results = co_await resolver.async_resolve(relay.host, std::to_string(relay.port), asio::use_awaitable);
    if (results.empty()) throw Error("cannot resolve the relay " + relay.text());
    co_return results.begin()->endpoint();
}

// A view into `id`, not a copy, so the id must outlive it.
std::string_view bytes_of(const EndpointId& id) { return {reinterpret_cast<const char*>(id.data()), id.size()}; }

using Clock = std::chrono::steady_clock;

// A dialler's question to the relay: where the endpoint is.
struct Locate {
    // Set by answer_locate() and cleared by dial() once it has acted on the answer. Answered with
    // an empty `at` means that there is no address to try directly.
    bool answered = false;
    std::optional<udp::endpoint> at;
    // Weak because the dial owns the timer; an answer that finds it gone has nobody to wake.
    std::weak_ptr<asio::steady_timer> wake;
};

// Runs when the scope is left, however.
struct OnExit {
    std::function<void()> f;
    ~OnExit() { f(); }
};

using IncomingChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<QuicConnection>)>;

// Must be owned by a shared_ptr, since the loops, close() and the paths take references from it.
// The maps and the socket belong to the strand: accept() touches only the channel and close() only
// the atomic flag, the channel and the task scope before posting the rest.
class Endpoint final : public TunnelEndpoint, public QuicSocketSide, public std::enable_shared_from_this<Endpoint> {
public:
    Endpoint(asio::any_io_executor strand, const TunnelSecretKey& key, RelayAddress relay, bool accept)
        : strand_(strand),
          key_(key),
          id_(endpoint_id_of(key)),
          relay_(std::move(relay)),
          accept_(accept),
          tls_(std::make_shared<QuicTlsIdentity>(key)),
          socket_(strand),
          registered_wake_(strand),
          incoming_(strand, 64) {
        // An endpoint that only dials has its channel closed from the outset, so accept() returns
        // nothing at once instead of waiting forever.
        if (!accept_) incoming_.close();
    }

    const EndpointId& id() const override { return id_; }

    // On the strand: opens the socket and, for a listener, registers with the relay.
    asio::awaitable<void> start() {
        relay_endpoint_ = co_await resolve_relay(strand_, relay_);
        max_packet_ = max_packet_towards(relay_endpoint_);
        socket_.open(relay_endpoint_.protocol());
        socket_.bind(udp::endpoint(relay_endpoint_.protocol(), 0));
        // Makes send_to() report a full buffer instead of blocking the strand and with it every
        // connection.
        socket_.non_blocking(true);
        boost::system::error_code ignored;
        // Failure to enlarge the buffers is ignored: the socket still works with smaller ones.
        socket_.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ignored);
        socket_.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ignored);
        local_ = socket_.local_endpoint();
        tasks_.spawn(strand_, receive_loop(shared_from_this()));
        if (!accept_) co_return;
        tasks_.spawn(strand_, register_loop(shared_from_this()));
        const auto deadline = std::chrono::steady_clock::now() + kRegisterTimeout;
        // The timer only wakes this loop and carries no result, so the flags are tested again
        // after each wake. handle_control() sets them before it cancels the timer, and as_tuple
        // turns that cancellation into a value rather than an exception.
        while (!registered_ && registration_error_.empty() && std::chrono::steady_clock::now() < deadline) {
            registered_wake_.expires_at(deadline);
            co_await registered_wake_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (!registration_error_.empty()) throw Error("relay refused the registration: " + registration_error_);
        if (!registered_) throw Error("relay " + relay_.text() + " did not answer");
    }

    // The connection is handed over as soon as its first packet has been taken in, so its
    // handshake may still be running; IncomingTunnelConnection::handshake() waits for it. Returns
    // nothing once the channel is closed.
    asio::awaitable<std::optional<IncomingTunnelConnection>> accept() override {
        auto [ec, conn] = co_await incoming_.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec || !conn) co_return std::nullopt;
        co_return IncomingTunnelConnection(std::move(conn));
    }

    asio::awaitable<TunnelConnection> connect(TunnelPeerAddress address, std::string_view alpn) override {
        auto self = shared_from_this();
        // Copied so that the dial, which runs on the strand, does not depend on the caller's view.
        const std::string want(alpn);
        const auto target = address;
        co_return co_await asio::co_spawn(strand_, self->dial(target, want), asio::use_awaitable);
    }

    // May be called off the strand. The flag and the channel change at once, and the socket, timer
    // and map are left to the posted handler, which holds the endpoint alive until it has run.
    void close() override {
        closed_ = true;
        incoming_.close();
        asio::post(strand_, [self = shared_from_this()] {
            boost::system::error_code ignored;
            self->socket_.close(ignored);
            self->registered_wake_.cancel();
            // Emptied before the connections are closed, so that a remove_connection_id() call
            // made while one closes cannot invalidate this iteration.
            auto conns = std::move(self->by_cid_);
            self->by_cid_.clear();
            for (auto& [cid, c] : conns) c->close_now(0, {});
        });
        // The registration loop would sleep out its refresh period otherwise.
        tasks_.cancel();
    }

    asio::awaitable<std::size_t> pending_handshakes() override {
        co_return co_await asio::co_spawn(strand_, count_pending(shared_from_this()), asio::use_awaitable);
    }

    // QuicSocketSide, on the strand.
    bool send_datagram(const udp::endpoint& to, std::string_view header, const std::uint8_t* packet,
                       std::size_t size) override {
        // Header and packet leave as one datagram without being copied together. On a direct path
        // the header is empty and the packet goes out alone.
        std::array<asio::const_buffer, 2> bufs{asio::buffer(header), asio::buffer(packet, size)};
        boost::system::error_code ec;
        socket_.send_to(bufs, to, 0, ec);
        // A full socket buffer drops the packet; QUIC sends it again.
        return !ec || ec == asio::error::would_block || ec == asio::error::try_again ||
               ec == asio::error::no_buffer_space;
    }
    void add_connection_id(const std::string& cid, std::shared_ptr<QuicConnection> c) override {
        // Refused after close(), or the map would hold on to connections that nothing closes any
        // more.
        if (!closed_) by_cid_[cid] = std::move(c);
    }
    void remove_connection_id(const std::string& cid) override { by_cid_.erase(cid); }

private:
    // Asks the relay where the endpoint is and tries that address first; the relay joins in when
    // the direct attempt fails or has had its head start. The first connection up wins.
    asio::awaitable<TunnelConnection> dial(TunnelPeerAddress address, std::string alpn) {
        if (closed_) throw Error("tunnel endpoint closed");
        auto relay = relay_endpoint_;
        if (address.relay_url) {
            auto parsed = parse_relay_url(*address.relay_url);
            relay = co_await resolve_relay(strand_, std::move(parsed));
        }
        // From here on receive_loop() reads datagrams from this address as relay frames. It has to
        // be known before the question is sent, or the answer would be taken for plain QUIC.
        relays_.insert(relay_address_key(relay));
        const std::string id(bytes_of(address.id));
        const auto started = Clock::now();
        auto wake = std::make_shared<asio::steady_timer>(strand_);
        auto locate = std::make_shared<Locate>();
        locate->wake = wake;
        // Entered before the request goes out. Several dials to the same id may wait side by side,
        // hence the multimap.
        locating_.emplace(id, locate);
        std::shared_ptr<QuicConnection> direct, relayed, winner;
        // Declared after the connections it captures by reference, so it runs before they are
        // destroyed, on success, failure or exception. It closes whichever attempt did not win,
        // and both if there is no winner.
        OnExit cleanup{[&] {
            std::erase_if(locating_, [&](const auto& e) { return e.second == locate; });
            std::erase_if(dialling_, [&](const auto& e) { return e.second.expired() || e.second.lock() == relayed; });
            for (const auto& c : {direct, relayed})
                if (c && c != winner) c->close_now(0, {});
        }};
        // Asked only once. If the question or its answer is lost, the relayed attempt still begins
        // after the head start, and a late answer can still start the direct one.
        auto ask = relay_datagram(RelayKind::locate, id);
        ask.resize(kLocateRequestSize, '\0');
        send_datagram(relay, {}, reinterpret_cast<const std::uint8_t*>(ask.data()), ask.size());

        auto relay_from = started + kDirectHeadStart;
        const auto give_up = started + kDialTimeout;
        std::string failure;
        // Each pass looks at the whole state and then sleeps until something changes. With an
        // address answered at 0.2 s, the direct attempt starts then and the relayed one at 1 s, or
        // sooner if the direct one ends; without a winner the dial gives up at 20 s.
        for (;;) {
            const auto now = Clock::now();
            if (closed_) {
                failure = "tunnel endpoint closed";
                break;
            }
            if (locate->answered && !direct) {
                if (locate->at) {
                    direct = QuicConnection::dial(direct_path(*locate->at), address.id, alpn);
                    direct->notify(wake);
                } else {
                    // No address to try, so the head start is pointless: the test further down
                    // starts the relayed attempt in this same pass.
                    relay_from = now;
                }
                locate->answered = false;
                locate->at.reset();
            }
            // Direct is tested first, so it wins when both are up in the same pass.
            if (direct && direct->established())
                winner = direct;
            else if (relayed && relayed->established())
                winner = relayed;
            if (winner) break;
            // min() keeps an earlier start time and only ever brings it forward.
            if (direct && direct->ended()) relay_from = std::min(relay_from, now);
            if (!relayed && now >= relay_from) {
                relayed = QuicConnection::dial(relayed_path(relay, address.id), address.id, alpn);
                relayed->notify(wake);
                dialling_.emplace(endpoint_id_text(address.id), relayed);
                // Goes round again before sleeping, so that a connection already ended by then is
                // noticed at once.
                continue;
            }
            // The relay's failure ends the dial only if no direct attempt is still running. An
            // unanswered address question does not hold it up.
            if (relayed && relayed->ended() && (!direct || direct->ended())) {
                failure = relayed->error();
                break;
            }
            if (now >= give_up) {
                failure = "handshake timed out";
                break;
            }
            // Until the relayed attempt exists, the sleep ends at its start time; after that only
            // the overall limit is left. Nothing else runs on the strand between the checks above
            // and the wait, so an answer cannot slip in unnoticed.
            wake->expires_at(relayed ? give_up : std::min(relay_from, give_up));
            co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (!winner) throw Error(failure);
        co_return TunnelConnection{winner, winner->alpn(), winner->remote(), winner->direct(),
                                   winner->remote_address().address()};
    }

    // The relay is both the remote address and the place packets are sent to; the header in front
    // of each packet names the endpoint wanted. The limit measured in start() is reused for the
    // endpoint's own relay, and another relay gets a probe of its own.
    QuicPath relayed_path(const udp::endpoint& relay, const EndpointId& id) {
        return QuicPath{strand_,
                        weak_from_this(),
                        tls_,
                        local_,
                        relay,
                        relay,
                        relay_datagram(RelayKind::dial, bytes_of(id)),
                        relay == relay_endpoint_ ? max_packet_ : max_packet_towards(relay),
                        scratch_};
    }

    QuicPath direct_path(const udp::endpoint& at) {
        return QuicPath{strand_, weak_from_this(), tls_, local_, at, at, {}, max_packet_towards(at), scratch_};
    }

    // Answers every dial waiting for this id. The result is stored before the timer is cancelled,
    // because the woken dial reads it.
    void answer_locate(const std::string& id, std::optional<udp::endpoint> at) {
        auto range = locating_.equal_range(id);
        for (auto it = range.first; it != range.second; ++it) {
            it->second->answered = true;
            it->second->at = at;
            if (auto w = it->second->wake.lock()) w->cancel();
        }
    }

    void send_control(const std::string& text) {
        auto d = relay_datagram(RelayKind::control, text);
        send_datagram(relay_endpoint_, {}, reinterpret_cast<const std::uint8_t*>(d.data()), d.size());
    }

    static asio::awaitable<std::size_t> count_pending(std::shared_ptr<Endpoint> self) {
        co_return self->pending_.count();
    }

    // Sends LISTEN until close(), as both first registration and refresh. `self` keeps the
    // endpoint alive while the loop runs.
    static asio::awaitable<void> register_loop(std::shared_ptr<Endpoint> self) {
        asio::steady_timer timer(self->strand_);
        while (!self->closed_) {
            self->send_control("LISTEN " + endpoint_id_text(self->id_));
            // An OK counts as fresh for 15 s, one refresh period and 5 s of grace. If the last OK
            // came at 0 s and the LISTEN at 10 s goes unanswered, the one at 20 s finds it stale
            // and the loop then asks every second until an OK arrives.
            const bool fresh = std::chrono::steady_clock::now() - self->last_ok_ < kRefreshEvery + 5s;
            timer.expires_after(fresh ? kRefreshEvery : kRetryEvery);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

    static asio::awaitable<void> receive_loop(std::shared_ptr<Endpoint> self) {
        // One buffer serves every datagram, as each is dealt with in full before the next receive.
        std::vector<std::uint8_t> buf(kMaxRelayDatagram);
        udp::endpoint from;
        while (!self->closed_) {
            auto [ec, n] =
                co_await self->socket_.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
            if (ec) {
                // Only a cancelled receive or a closed socket ends the loop; after another error
                // it goes on, so one failed receive does not cut off all connections.
                if (ec == asio::error::operation_aborted || !self->socket_.is_open()) break;
                continue;
            }
            // handle() reads the first byte unconditionally, so an empty datagram must stop here.
            if (n == 0) continue;
            // Relays frame what they send; anyone else speaks plain QUIC on a direct path.
            const auto sender = relay_address_key(from);
            if (sender == relay_address_key(self->relay_endpoint_) || self->relays_.contains(sender))
                self->handle(buf.data(), n);
            else
                self->deliver(buf.data(), n, &from, true);
        }
    }

    // A frame is one kind byte followed by its body. Bodies too short for their kind, and unknown
    // kinds, are dropped silently.
    void handle(const std::uint8_t* data, std::size_t size) {
        const auto kind = static_cast<RelayKind>(data[0]);
        const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
        switch (kind) {
            case RelayKind::control: return handle_control(body);
            case RelayKind::dial:
                // The body is a 32-byte endpoint id and then the packet, which thus starts at byte
                // 33 of the datagram. Without a dialler's address, deliver() can only pass it to a
                // connection that already exists.
                if (body.size() > 32) deliver(data + 33, size - 33, nullptr);
                return;
            case RelayKind::accept:
                // Here the dialler's address comes before the packet; it lets deliver() open a
                // connection and address the replies.
                if (body.size() > kRelayAddressSize) {
                    if (auto from = decode_relay_address(body))
                        deliver(data + 1 + kRelayAddressSize, size - 1 - kRelayAddressSize, &*from);
                }
                return;
            case RelayKind::error:
                // The body is the endpoint id and then the reason as text. Dials still waiting for
                // an address turn to the relay at once, and relayed attempts for that id fail with
                // the reason.
                if (body.size() >= 32) {
                    EndpointId id;
                    std::copy(body.begin(), body.begin() + 32, id.begin());
                    const std::string why(body.substr(32));
                    answer_locate(std::string(body.substr(0, 32)), std::nullopt);
                    auto range = dialling_.equal_range(endpoint_id_text(id));
                    for (auto it = range.first; it != range.second; ++it)
                        if (auto c = it->second.lock()) c->fail(why);
                }
                return;
            case RelayKind::locate:
                // An address that does not decode counts as an answer without one, so the dial
                // goes straight to the relay.
                if (body.size() >= 32 + kRelayAddressSize)
                    answer_locate(std::string(body.substr(0, 32)), decode_relay_address(body.substr(32)));
                return;
            case RelayKind::punch:
                // One byte that no QUIC endpoint takes for a packet.
                if (accept_)
                    if (auto to = decode_relay_address(body)) {
                        // What matters is that something leaves this socket for the dialler: a NAT
                        // or stateful firewall on this side commonly lets packets in from an
                        // address it has just seen traffic go to.
                        const std::uint8_t nothing = 0;
                        send_datagram(*to, {}, &nothing, 1);
                    }
                return;
        }
    }

    // Registration runs LISTEN, CHALLENGE with a nonce, PROOF with the nonce and its signature,
    // then OK or ERR. Signing the relay's nonce shows possession of the key behind the id. Every
    // OK also renews last_ok_, which sets the pace of register_loop().
    void handle_control(std::string_view text) {
        if (text.rfind("CHALLENGE ", 0) == 0) {
            const std::string nonce(text.substr(10));
            send_control("PROOF " + nonce + " " + sign_relay_challenge(key_, nonce));
        } else if (text == "OK") {
            registered_ = true;
            last_ok_ = std::chrono::steady_clock::now();
            registered_wake_.cancel();
        } else if (text.rfind("ERR ", 0) == 0) {
            registration_error_ = std::string(text.substr(4));
            registered_wake_.cancel();
        }
    }

    // A QUIC packet from `dialler` (a listener's packet) or from a dialled endpoint (nullptr);
    // `direct` when it came straight from the other end rather than through the relay.
    void deliver(const std::uint8_t* packet, std::size_t size, const udp::endpoint* dialler, bool direct = false) {
        ngtcp2_version_cid vc{};
        // Short-header packets do not carry the length of their connection id, so it has to be
        // supplied; the ids this side hands out must all be kQuicCidSize long.
        if (ngtcp2_pkt_decode_version_cid(&vc, packet, size, kQuicCidSize) != 0) return;
        const std::string dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
        if (auto it = by_cid_.find(dcid); it != by_cid_.end()) {
            // A copy of the pointer, so the connection outlives receive() even if its id leaves
            // the map meanwhile.
            auto conn = it->second;
            conn->receive(packet, size);
            return;
        }
        if (!dialler || !accept_ || closed_) return;
        ngtcp2_pkt_hd hd{};
        // Only an Initial packet may open a connection; stray packets for connections long gone
        // end here.
        if (ngtcp2_accept(&hd, packet, size) != 0 || hd.type != NGTCP2_PKT_INITIAL) return;
        QuicPath path = direct ? direct_path(*dialler)
                               : QuicPath{strand_,
                                          weak_from_this(),
                                          tls_,
                                          local_,
                                          *dialler,
                                          relay_endpoint_,
                                          relay_datagram(RelayKind::accept, encode_relay_address(*dialler)),
                                          max_packet_,
                                          scratch_};
        // Nothing is kept for an address until it has shown that it receives what is sent there.
        const auto original_dcid = retry_.validate(hd, *dialler);
        if (!original_dcid) {
            // A first Initial without a token gets a Retry, and the dialler comes back with the
            // token, which validate() then turns into the original connection id. An Initial whose
            // token does not validate gets a refusal instead of another Retry.
            const auto reply =
                QuicRetry::has_retry_token(hd) ? QuicRetry::refusal_for(hd) : retry_.retry_for(hd, *dialler);
            if (!reply.empty()) send_datagram(path.send_to, path.header, reply.data(), reply.size());
            return;
        }
        // Room is made before the new handshake is added, so the newcomer is not among those shed.
        for (const auto& shed : pending_.make_room(dialler->address())) shed->fail("too many tunnel handshakes");
        std::shared_ptr<QuicConnection> conn;
        try {
            conn = QuicConnection::accept(std::move(path), hd, *original_dcid);
        } catch (const std::exception&) {
            // A connection that cannot be set up costs only this packet; an exception let through
            // would end the receive loop.
            return;
        }
        pending_.add(dialler->address(), conn);
        conn->receive(packet, size);
        // The channel buffers 64 connections. If it is full, or closed, the new one is closed at
        // once rather than left with no one to take it.
        if (!incoming_.try_send(boost::system::error_code{}, conn)) conn->close_now(0, {});
    }

    asio::any_io_executor strand_;
    TunnelSecretKey key_;
    EndpointId id_;
    RelayAddress relay_;
    bool accept_;
    std::shared_ptr<const QuicTlsIdentity> tls_;
    udp::socket socket_;
    udp::endpoint relay_endpoint_, local_;
    // Replaced in start() by the limit measured towards the endpoint's own relay.
    std::size_t max_packet_ = 1200;
    std::set<std::string> relays_;  // relays dialled through besides this endpoint's own
    asio::steady_timer registered_wake_;
    bool registered_ = false;
    std::chrono::steady_clock::time_point last_ok_{};
    std::string registration_error_;
    IncomingChannel incoming_;
    QuicRetry retry_;
    PendingHandshakes pending_;
    // What every connection writes its packets into: they all run on the strand.
    std::shared_ptr<std::vector<std::uint8_t>> scratch_ = std::make_shared<std::vector<std::uint8_t>>(kLargestPacket);
    // Atomic because close() may set it from another thread while the strand reads it.
    std::atomic<bool> closed_{false};
    // Owns the connections for as long as an id is registered. One connection may stand here under
    // several ids.
    std::unordered_map<std::string, std::shared_ptr<QuicConnection>> by_cid_;
    // Weak, so that an entry does not keep a finished attempt alive; dial() sweeps out expired
    // entries as it leaves.
    std::multimap<std::string, std::weak_ptr<QuicConnection>> dialling_;  // relayed dials by endpoint id text
    std::multimap<std::string, std::shared_ptr<Locate>> locating_;        // by endpoint id bytes
    // The receive and registration loops, ended by close().
    TaskScopeCore tasks_;
};

// Unwraps a plain io_context executor so that the strand is built on the concrete type, sparing a
// layer of type erasure. Any other executor is wrapped as it is.
asio::any_io_executor make_strand_of(asio::any_io_executor ex) {
    if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
    return asio::make_strand(ex);
}

}  // namespace

void TunnelConnection::close(std::string reason) const {
    if (stream) stream->close(0, std::move(reason));
}

asio::awaitable<TunnelConnection> IncomingTunnelConnection::handshake() {
    // The cast is unchecked; it holds because Endpoint::accept() fills this object with a
    // QuicConnection.
    auto conn = std::static_pointer_cast<QuicConnection>(stream_);
    // Waits on the connection's own executor, since its state belongs there. A failure thrown by
    // the wait reaches the caller here.
    co_await asio::co_spawn(conn->executor(), conn->wait_established(), asio::use_awaitable);
    co_return TunnelConnection{conn, conn->alpn(), conn->remote(), conn->direct(), conn->remote_address().address()};
}

void IncomingTunnelConnection::refuse() { stream_->close(0, {}); }

TunnelPeerAddress parse_tunnel_peer_address(std::string_view endpoint_id, std::optional<std::string_view> relay_url) {
    TunnelPeerAddress a;
    a.id = parse_endpoint_id(endpoint_id);
    if (relay_url) {
        // Parsed only as a check, so that an error shows here rather than in a later dial. The
        // text is what is kept, and dial() parses it again.
        parse_relay_url(*relay_url);
        a.relay_url = std::string(*relay_url);
    }
    return a;
}

asio::awaitable<std::shared_ptr<TunnelEndpoint>> TunnelEndpoint::bind(asio::any_io_executor executor,
                                                                      TunnelSecretKey key, std::string relay_url,
                                                                      bool accept) {
    auto relay = parse_relay_url(relay_url);
    auto strand = make_strand_of(executor);
    auto endpoint = std::make_shared<Endpoint>(strand, key, std::move(relay), accept);
    try {
        co_await asio::co_spawn(strand, endpoint->start(), asio::use_awaitable);
    } catch (const std::exception& e) {
        // start() may fail after its loops are running, and each loop holds a reference to the
        // endpoint. Without close() they would keep it and its socket alive.
        endpoint->close();
        throw Error::with_context("binding the QUIC endpoint failed", e);
    }
    co_return endpoint;
}

}  // namespace velk::tunnel
