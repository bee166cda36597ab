#include "tunnel/relay_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <map>
#include <vector>

#include "tunnel/relay_protocol.hpp"
#include "util/error.hpp"
#include "util/hex.hpp"
#include "util/task_scope_core.hpp"

namespace velk::tunnel {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kRegistrationLife = 30s;  // listeners refresh every 10 s
constexpr auto kFlowLife = 60s;          // QUIC keep-alives come every 10 s
constexpr auto kChallengeLife = 10s;
// Challenges one address may have pending for ids other than the one registered from it: a
// LISTEN anyone may forge with that address as its source takes no other id's place.
constexpr std::size_t kChallengesPerSource = 8;
// A challenge's nonce: 240 bits, so that "CHALLENGE <nonce>" is no longer than the
// "LISTEN <endpoint id>" it answers.
constexpr std::size_t kNonceBytes = 30;
constexpr auto kSweepEvery = 5s;
constexpr int kRelaySocketBuffer = 8 * 1024 * 1024;

struct Registration {
    udp::endpoint address;
    Clock::time_point seen;
};

struct Challenge {
    std::string id;  // 32 bytes
    std::string nonce;
    Clock::time_point made;
};
// The challenges pending at one address, oldest first, one for each id.
using Challenges = std::vector<Challenge>;

void expire(Challenges& pending, Clock::time_point now) {
    std::erase_if(pending, [&](const Challenge& c) { return now - c.made >= kChallengeLife; });
}

class Relay final : public RelayServer, public std::enable_shared_from_this<Relay> {
public:
    Relay(asio::any_io_executor ex, const std::string& host, std::uint16_t port, Log log)
        : ex_(ex), socket_(ex), sweep_(ex), log_(std::move(log)) {
        udp::endpoint ep(asio::ip::make_address(host), port);
        socket_.open(ep.protocol());
        boost::system::error_code ignored;
        socket_.set_option(asio::socket_base::receive_buffer_size(kRelaySocketBuffer), ignored);
        socket_.set_option(asio::socket_base::send_buffer_size(kRelaySocketBuffer), ignored);
        socket_.bind(ep);
        socket_.non_blocking(true);
        port_ = socket_.local_endpoint().port();
    }

    void run() {
        tasks_.spawn(ex_, receive_loop(shared_from_this()));
        tasks_.spawn(ex_, sweep_loop(shared_from_this()));
    }
    std::uint16_t port() const override { return port_; }
    void stop() override {
        asio::post(ex_, [self = shared_from_this()] {
            boost::system::error_code ignored;
            self->socket_.close(ignored);
            self->sweep_.cancel();
        });
        tasks_.cancel();
    }

private:
    static asio::awaitable<void> receive_loop(std::shared_ptr<Relay> self) {
        std::vector<char> buf(kMaxRelayDatagram);
        udp::endpoint from;
        for (;;) {
            auto [ec, n] =
                co_await self->socket_.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
            if (ec) {
                if (!self->socket_.is_open()) co_return;
                continue;
            }
            if (n == 0) continue;
            self->handle(static_cast<RelayKind>(buf[0]), std::string_view(buf.data() + 1, n - 1), from);
        }
    }

    static asio::awaitable<void> sweep_loop(std::shared_ptr<Relay> self) {
        for (;;) {
            self->sweep_.expires_after(kSweepEvery);
            auto [ec] = co_await self->sweep_.async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec || !self->socket_.is_open()) co_return;
            const auto now = Clock::now();
            std::erase_if(self->listeners_, [&](const auto& e) { return now - e.second.seen >= kRegistrationLife; });
            std::erase_if(self->by_address_, [&](const auto& e) { return !self->listeners_.contains(e.second); });
            std::erase_if(self->flows_, [&](const auto& e) { return now - e.second >= kFlowLife; });
            for (auto it = self->challenges_.begin(); it != self->challenges_.end();) {
                expire(it->second, now);
                it = it->second.empty() ? self->challenges_.erase(it) : std::next(it);
            }
        }
    }

    void send(const udp::endpoint& to, const std::string& datagram) {
        boost::system::error_code ignored;
        socket_.send_to(asio::buffer(datagram), to, 0, ignored);
    }
    // The answer to a datagram of `asked` bytes from a source that has proven nothing yet: never
    // larger than what it sent, so that a forged source gains nothing by the relay's answer.
    void answer(const udp::endpoint& to, const std::string& datagram, std::size_t asked) {
        if (datagram.size() <= asked) send(to, datagram);
    }

    void handle(RelayKind kind, std::string_view body, const udp::endpoint& from) {
        // Kind and body: what the source sent.
        asked_ = body.size() + 1;
        switch (kind) {
            case RelayKind::control: return handle_control(body, from);
            case RelayKind::dial: return handle_dial(body, from);
            case RelayKind::accept: return handle_accept(body, from);
            case RelayKind::locate: return handle_locate(body, from);
            default: return;
        }
    }

    void handle_control(std::string_view text, const udp::endpoint& from) {
        const auto key = relay_address_key(from);
        if (text.rfind("LISTEN ", 0) == 0) {
            EndpointId id;
            try {
                id = parse_endpoint_id(text.substr(7));
            } catch (const std::exception&) {
                answer(from, relay_datagram(RelayKind::control, "ERR invalid endpoint id"), asked_);
                return;
            }
            challenge(key, std::string(reinterpret_cast<const char*>(id.data()), id.size()), from);
        } else if (text.rfind("PROOF ", 0) == 0) {
            auto it = challenges_.find(key);
            if (it == challenges_.end()) return;  // a late answer to a challenge that has gone
            const auto rest = text.substr(6);
            const auto sp = rest.find(' ');
            if (sp == std::string_view::npos) return;
            auto& pending = it->second;
            const auto nonce = rest.substr(0, sp);
            const auto c =
                std::find_if(pending.begin(), pending.end(), [&](const Challenge& p) { return p.nonce == nonce; });
            if (c == pending.end()) return;
            EndpointId id;
            std::copy(c->id.begin(), c->id.end(), id.begin());
            if (!relay_challenge_signed_by(id, c->nonce, rest.substr(sp + 1))) {
                answer(from, relay_datagram(RelayKind::control, "ERR proof refused"), asked_);
                return;
            }
            const auto id_bytes = c->id;
            pending.erase(c);
            if (pending.empty()) challenges_.erase(it);
            // A listener that moved (a restarted daemon) takes its id along.
            if (auto old = listeners_.find(id_bytes); old != listeners_.end() && old->second.address != from)
                by_address_.erase(relay_address_key(old->second.address));
            listeners_[id_bytes] = Registration{from, Clock::now()};
            by_address_[key] = id_bytes;
            send(from, relay_datagram(RelayKind::control, "OK"));
        }
    }

    // The challenge for `id` at `from`: the one pending, when a LISTEN for it came already, so a
    // LISTEN sent again (or forged) leaves a proof under way good. The oldest challenge of
    // another id makes room past the bound, never the one of the id registered from there.
    void challenge(const std::string& key, std::string id, const udp::endpoint& from) {
        auto& pending = challenges_[key];
        const auto now = Clock::now();
        expire(pending, now);
        auto same = std::find_if(pending.begin(), pending.end(), [&](const Challenge& c) { return c.id == id; });
        if (same == pending.end()) {
            const auto registered = by_address_.find(key);
            const auto other = [&](const Challenge& c) {
                return registered == by_address_.end() || c.id != registered->second;
            };
            const auto others = static_cast<std::size_t>(std::count_if(pending.begin(), pending.end(), other));
            if (others >= kChallengesPerSource && other(Challenge{id, {}, now}))
                pending.erase(std::find_if(pending.begin(), pending.end(), other));
            pending.push_back(Challenge{std::move(id), random_hex_secret(kNonceBytes), now});
            same = std::prev(pending.end());
        }
        answer(from, relay_datagram(RelayKind::control, "CHALLENGE " + same->nonce), asked_);
    }

    // dialler → listener: the id dialled, then the packet.
    void handle_dial(std::string_view body, const udp::endpoint& from) {
        if (body.size() <= 32) return;
        const std::string id(body.substr(0, 32));
        auto it = listeners_.find(id);
        if (it == listeners_.end()) {
            answer(from, relay_datagram(RelayKind::error, id, "unknown endpoint"), asked_);
            return;
        }
        const auto dialler = encode_relay_address(from);
        if (flows_.insert_or_assign(dialler + id, Clock::now()).second)
            say("relaying " + address_text(from) + " to " + id_text(id));
        send(it->second.address, relay_datagram(RelayKind::accept, dialler, body.substr(32)));
    }

    // Where a listener is, as this relay sees it: a dialler that can reach it there needs no
    // relay. The listener hears of the dialler too, so a NAT in front of it lets the dialler in.
    // A locate comes padded to its answer's size (kLocateRequestSize): one shorter is answered
    // with nothing.
    void handle_locate(std::string_view body, const udp::endpoint& from) {
        if (body.size() < 32) return;
        const std::string id(body.substr(0, 32));
        auto it = listeners_.find(id);
        if (it == listeners_.end()) {
            answer(from, relay_datagram(RelayKind::error, id, "unknown endpoint"), asked_);
            return;
        }
        const auto located = relay_datagram(RelayKind::locate, id, encode_relay_address(it->second.address));
        if (located.size() > asked_) return;
        // Said before the answer goes out: whatever the answer leads to comes after the line.
        say("located " + id_text(id) + " for " + address_text(from));
        send(from, located);
        send(it->second.address, relay_datagram(RelayKind::punch, encode_relay_address(from)));
    }

    // listener → dialler: only to diallers that reached this listener lately, so nobody turns
    // the relay against third parties.
    void handle_accept(std::string_view body, const udp::endpoint& from) {
        if (body.size() <= kRelayAddressSize) return;
        auto reg = by_address_.find(relay_address_key(from));
        if (reg == by_address_.end()) return;
        const std::string dialler(body.substr(0, kRelayAddressSize));
        auto flow = flows_.find(dialler + reg->second);
        if (flow == flows_.end()) return;
        auto to = decode_relay_address(dialler);
        if (!to) return;
        flow->second = Clock::now();
        send(*to, relay_datagram(RelayKind::dial, reg->second, body.substr(kRelayAddressSize)));
    }

    void say(const std::string& line) const {
        if (log_) log_(line);
    }
    static std::string id_text(const std::string& id_bytes) {
        EndpointId id;
        std::copy(id_bytes.begin(), id_bytes.end(), id.begin());
        return endpoint_id_text(id);
    }
    static std::string address_text(const udp::endpoint& a) {
        return RelayAddress{a.address().to_string(), a.port()}.text();
    }

    asio::any_io_executor ex_;
    udp::socket socket_;
    asio::steady_timer sweep_;
    Log log_;
    std::uint16_t port_ = 0;
    std::map<std::string, Registration> listeners_;   // by endpoint id bytes
    std::map<std::string, std::string> by_address_;   // listener address → endpoint id bytes
    std::map<std::string, Challenges> challenges_;    // by the registering address
    std::map<std::string, Clock::time_point> flows_;  // dialler address + endpoint id
    std::size_t asked_ = 0;                           // the size of the datagram being answered
    // The receive and sweep loops, ended by stop().
    TaskScopeCore tasks_;
};

}  // namespace

std::shared_ptr<RelayServer> RelayServer::start(asio::any_io_executor executor, const std::string& host,
                                                std::uint16_t port, Log log) {
    auto relay = with_context("cannot listen on " + host + ":" + std::to_string(port),
                              [&] { return std::make_shared<Relay>(executor, host, port, std::move(log)); });
    relay->run();
    return relay;
}

}  // namespace velk::tunnel
