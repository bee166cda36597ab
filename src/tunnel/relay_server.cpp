#include "tunnel/relay_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <deque>
#include <iostream>
#include <map>

#include "tunnel/relay_protocol.hpp"
#include "util/error.hpp"
#include "util/hex.hpp"

namespace velk::tunnel {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kFirstLineTimeout = 10s;
constexpr auto kAcceptTimeout = 10s;

using SocketPtr = std::shared_ptr<tcp::socket>;

// A registered endpoint's control connection; lines to it are written one after another.
struct Listener {
    SocketPtr control;
    std::deque<std::string> out;
    bool writing = false;
};

struct PendingDial {
    SocketPtr dialer;
    SocketPtr answer;  // the endpoint's fresh connection, once it came
    asio::steady_timer wake;
    explicit PendingDial(asio::any_io_executor ex) : wake(ex) {}
};

asio::awaitable<void> copy_one_way(SocketPtr from, SocketPtr to) {
    std::array<char, 64 * 1024> buf;
    for (;;) {
        auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (n > 0) {
            auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
            if (wec) ec = wec;
        }
        if (ec) {
            boost::system::error_code ignored;
            if (ec == asio::error::eof) {
                to->shutdown(tcp::socket::shutdown_send, ignored);
            } else {
                from->close(ignored);
                to->close(ignored);
            }
            co_return;
        }
    }
}

void splice(SocketPtr a, SocketPtr b) {
    auto ex = a->get_executor();
    asio::co_spawn(ex, copy_one_way(a, b), asio::detached);
    asio::co_spawn(ex, copy_one_way(b, a), asio::detached);
}

class Relay final : public RelayServer, public std::enable_shared_from_this<Relay> {
public:
    Relay(asio::any_io_executor ex, const std::string& host, std::uint16_t port) : ex_(ex), acceptor_(ex) {
        tcp::endpoint ep(asio::ip::make_address(host), port);
        acceptor_.open(ep.protocol());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind(ep);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
    }

    void run() { asio::co_spawn(ex_, accept_loop(shared_from_this()), asio::detached); }
    std::uint16_t port() const override { return port_; }
    void stop() override {
        asio::post(ex_, [self = shared_from_this()] {
            boost::system::error_code ignored;
            self->acceptor_.close(ignored);
            for (auto& [id, l] : self->listeners_) l->control->close(ignored);
            self->listeners_.clear();
        });
    }

private:
    static asio::awaitable<void> accept_loop(std::shared_ptr<Relay> self) {
        for (;;) {
            auto [ec, s] = co_await self->acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) {
                if (!self->acceptor_.is_open()) co_return;
                continue;
            }
            s.set_option(tcp::no_delay(true));
            asio::co_spawn(self->ex_, self->serve(std::make_shared<tcp::socket>(std::move(s))), asio::detached);
        }
    }

    asio::awaitable<void> serve(SocketPtr s) {
        auto self = shared_from_this();
        try {
            asio::steady_timer guard(ex_);
            guard.expires_after(kFirstLineTimeout);
            guard.async_wait([s](boost::system::error_code ec) {
                if (!ec) s->close(ec);
            });
            auto line = co_await read_relay_line(*s);
            guard.cancel();
            auto sp = line.find(' ');
            const auto verb = line.substr(0, sp);
            const auto arg = sp == std::string::npos ? std::string() : line.substr(sp + 1);
            if (verb == "LISTEN") co_await serve_listen(s, arg);
            else if (verb == "DIAL") co_await serve_dial(s, arg);
            else if (verb == "ACCEPT") serve_accept(s, arg);
            else co_await write_relay_line(*s, "ERR unknown request");
        } catch (const std::exception&) {
            // One connection's failure is its own.
        }
    }

    asio::awaitable<void> serve_listen(SocketPtr s, const std::string& id_text) {
        const auto id = parse_endpoint_id(id_text);
        const auto nonce = random_hex_secret(32);
        co_await write_relay_line(*s, "CHALLENGE " + nonce);
        auto proof = co_await read_relay_line(*s);
        if (proof.rfind("PROOF ", 0) != 0 || !relay_challenge_signed_by(id, nonce, proof.substr(6))) {
            co_await write_relay_line(*s, "ERR proof refused");
            co_return;
        }
        const auto key = endpoint_id_text(id);
        auto listener = std::make_shared<Listener>();
        listener->control = s;
        if (auto old = listeners_.find(key); old != listeners_.end()) {
            boost::system::error_code ignored;
            old->second->control->close(ignored);
        }
        listeners_[key] = listener;
        send_line(listener, "OK");
        // The endpoint says nothing more; its connection ending ends the registration.
        std::array<char, 256> buf;
        for (;;) {
            auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            if (ec) break;
        }
        if (auto it = listeners_.find(key); it != listeners_.end() && it->second == listener) listeners_.erase(it);
    }

    void send_line(const std::shared_ptr<Listener>& l, std::string line) {
        l->out.push_back(std::move(line));
        if (l->writing) return;
        l->writing = true;
        asio::co_spawn(ex_, [l]() -> asio::awaitable<void> {
            while (!l->out.empty()) {
                auto line = std::move(l->out.front());
                l->out.pop_front();
                try {
                    co_await write_relay_line(*l->control, std::move(line));
                } catch (const std::exception&) {
                    l->out.clear();
                }
            }
            l->writing = false;
        }, asio::detached);
    }

    asio::awaitable<void> serve_dial(SocketPtr s, const std::string& id_text) {
        std::string key;
        try {
            key = endpoint_id_text(parse_endpoint_id(id_text));
        } catch (const std::exception&) {
        }
        if (key.empty()) {
            co_await write_relay_line(*s, "ERR invalid endpoint id");
            co_return;
        }
        auto it = listeners_.find(key);
        if (it == listeners_.end()) {
            co_await write_relay_line(*s, "ERR unknown endpoint");
            co_return;
        }
        const auto token = random_hex_secret(16);
        auto pending = std::make_shared<PendingDial>(ex_);
        pending->dialer = s;
        pending_[token] = pending;
        send_line(it->second, "CONNECT " + token);
        pending->wake.expires_after(kAcceptTimeout);
        co_await pending->wake.async_wait(asio::as_tuple(asio::use_awaitable));
        pending_.erase(token);
        if (!pending->answer) {
            co_await write_relay_line(*s, "ERR endpoint did not answer");
            co_return;
        }
        co_await write_relay_line(*s, "OK");
        splice(s, pending->answer);
    }

    void serve_accept(SocketPtr s, const std::string& token) {
        auto it = pending_.find(token);
        if (it == pending_.end() || it->second->answer) return;  // dropping `s` closes it
        it->second->answer = s;
        it->second->wake.cancel();
    }

    asio::any_io_executor ex_;
    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::map<std::string, std::shared_ptr<Listener>> listeners_;
    std::map<std::string, std::shared_ptr<PendingDial>> pending_;
};

}  // namespace

std::shared_ptr<RelayServer> RelayServer::start(asio::any_io_executor executor, const std::string& host,
                                                std::uint16_t port) {
    auto relay = with_context("cannot listen on " + host + ":" + std::to_string(port),
                              [&] { return std::make_shared<Relay>(executor, host, port); });
    relay->run();
    return relay;
}

}  // namespace velk::tunnel
