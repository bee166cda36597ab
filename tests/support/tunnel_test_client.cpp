#include "support/tunnel_test_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "support/test_support.hpp"
#include "tunnel/tunnel_endpoint.hpp"
#include "tunnel/tunnel_pump.hpp"
#include "util/random.hpp"

namespace velk::test {

namespace asio = boost::asio;
using tunnel::TunnelFrame;
using tunnel::TunnelFrameKind;
using tunnel::TunnelInbound;

struct TunnelTestClient::Impl {
    explicit Impl(TunnelTestClient& owner) : owner(owner) {}

    TunnelTestClient& owner;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
    std::shared_ptr<tunnel::TunnelEndpoint> endpoint;
    std::shared_ptr<tunnel::TunnelMessageStream> stream;
    bool direct = false;

    asio::awaitable<void> read_loop(std::shared_ptr<tunnel::TunnelMessageStream> s) {
        for (;;) {
            auto item = co_await s->receive();
            if (item.kind != TunnelInbound::Kind::frame) break;
            if (item.frame.kind == TunnelFrameKind::close) {
                owner.end({Message::Kind::closed, {}});
                co_return;
            }
            if (item.frame.kind != TunnelFrameKind::text && item.frame.kind != TunnelFrameKind::binary) continue;
            owner.push(WsFrame{item.frame.kind == TunnelFrameKind::binary, std::move(item.frame.payload)});
        }
        owner.end({Message::Kind::error, "the tunnel stream ended"});
    }

    void send(TunnelFrame f) {
        asio::co_spawn(io, stream->send(std::move(f)), asio::use_future).get();
    }
};

TunnelTestClient::TunnelTestClient(const std::string& relay_url, const std::string& endpoint_id, std::string_view alpn,
                                   std::optional<tunnel::TunnelSecretKey> given_key)
    : impl_(std::make_unique<Impl>(*this)) {
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
    auto* impl = impl_.get();
    const std::string want(alpn);
    try {
        asio::co_spawn(impl->io, [impl, relay_url, endpoint_id, want, given_key]() -> asio::awaitable<void> {
            tunnel::TunnelSecretKey key;
            if (given_key) key = *given_key;
            else fill_random(key);
            impl->endpoint = co_await tunnel::TunnelEndpoint::bind(impl->io.get_executor(), key, relay_url, false);
            auto connection = co_await impl->endpoint->connect(tunnel::parse_tunnel_peer_address(endpoint_id, std::nullopt), want);
            impl->direct = connection.direct;
            impl->stream = tunnel::spawn_stream_pumps(std::move(connection));
            asio::co_spawn(impl->io, impl->read_loop(impl->stream), asio::detached);
        }, asio::use_future).get();
    } catch (...) {
        impl_->work.reset();
        impl_->io.stop();
        impl_->thread.join();
        throw;
    }
}

TunnelTestClient::~TunnelTestClient() {
    if (impl_->stream) impl_->stream->abort();
    impl_->work.reset();
    impl_->io.stop();
    impl_->thread.join();
}

std::optional<std::string> TunnelTestClient::authenticate(const std::string& token, const std::string& client_name) {
    send_text(R"({"type":"auth","token":")" + token + R"(","client_name":")" + client_name + R"("})");
    return next_of_type("auth_result");
}

void TunnelTestClient::send_text(const std::string& json) { impl_->send(TunnelFrame{TunnelFrameKind::text, json}); }
void TunnelTestClient::send_binary(const std::string& bytes) { impl_->send(TunnelFrame{TunnelFrameKind::binary, bytes}); }

bool TunnelTestClient::direct() const { return impl_->direct; }

bool shell_echoes_through(TunnelTestClient& client, const std::string& working_dir) {
    client.send_text(R"({"type":"new_session","working_dir":")" + working_dir +
                     R"(","mode":"pty","name":"tunnel-shell","command":"/bin/sh"})");
    auto created = client.created_session("tunnel-shell");
    if (!created) return false;
    const auto session_id = json_field(*created, "id");
    if (!session_id) return false;
    const std::string& id = *session_id;
    client.send_text(R"({"type":"subscribe_output","session_id":")" + id + "\"}");
    if (!client.next_of_type("attached")) return false;
    client.send_text(R"({"type":"claim_session","session_id":")" + id +
                     R"(","client_name":null,"reclaim_connection_ids":[],"force":false})");
    client.send_text(R"({"type":"send_pty_input","session_id":")" + id + R"(","data":"echo tunnel-$((40+2))\n"})");
    std::string seen;
    return wait_until(
        [&] {
            auto f = client.next([](const WsFrame& f) { return f.binary; }, std::chrono::seconds(1));
            if (auto out = f ? parse_output_frame(*f) : std::nullopt; out && out->session_id == id) seen += out->bytes;
            return seen.find("tunnel-42") != std::string::npos;
        },
        std::chrono::seconds(30));
}

}  // namespace velk::test
