#include "support/tunnel_test_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <thread>

#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "tunnel/tunnel_endpoint.hpp"
#include "tunnel/tunnel_pump.hpp"
#include "util/random.hpp"
#include "util/uuid.hpp"
#include "wire/messages.hpp"

namespace velk::test {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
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

    void send(TunnelFrame f) { asio::co_spawn(io, stream->send(std::move(f)), asio::use_future).get(); }
};

TunnelTestClient::TunnelTestClient(const std::string& relay_url, const std::string& endpoint_id, std::string_view alpn,
                                   std::optional<tunnel::TunnelSecretKey> given_key)
    : impl_(std::make_unique<Impl>(*this)) {
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
    auto* impl = impl_.get();
    const std::string want(alpn);
    try {
        asio::co_spawn(
            impl->io,
            [impl, relay_url, endpoint_id, want, given_key]() -> asio::awaitable<void> {
                tunnel::TunnelSecretKey key;
                if (given_key)
                    key = *given_key;
                else
                    fill_random(key);
                impl->endpoint = co_await tunnel::TunnelEndpoint::bind(impl->io.get_executor(), key, relay_url, false);
                auto connection = co_await impl->endpoint->connect(
                    tunnel::parse_tunnel_peer_address(endpoint_id, std::nullopt), want);
                impl->direct = connection.direct;
                impl->stream = tunnel::spawn_stream_pumps(std::move(connection));
                asio::co_spawn(impl->io, impl->read_loop(impl->stream), asio::detached);
            },
            asio::use_future)
            .get();
    } catch (...) {
        impl_->work.reset();
        impl_->io.stop();
        impl_->thread.join();
        throw;
    }
}

TunnelTestClient::~TunnelTestClient() {
    if (impl_->stream) {
        const auto strand = impl_->stream->executor();
        impl_->stream->abort();
        // The close is sent on the connection's strand: the daemon hears of it rather than
        // holding the connection until it times out.
        asio::post(strand, asio::use_future).get();
    }
    impl_->work.reset();
    impl_->io.stop();
    impl_->thread.join();
}

std::optional<sm::AuthResult> TunnelTestClient::auth(const std::string& token, const std::string& client_name) {
    cm::Auth request;
    request.token = token;
    request.client_name = client_name;
    send(request);
    return next<sm::AuthResult>();
}

void TunnelTestClient::send(const wire::ClientMessage& message) { send_text(wire::serialize_client_message(message)); }

std::optional<wire::ServerMessage> TunnelTestClient::next_of_kind(wire::ServerMessage::Kind kind,
                                                                  std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        auto frame = next([](const WsFrame& f) { return !f.binary; }, std::max(left, std::chrono::milliseconds(0)));
        if (!frame) return std::nullopt;
        if (auto m = decode_strictly(frame->data); m && m->kind() == kind) return m;
    }
}

void TunnelTestClient::send_text(const std::string& json) { impl_->send(TunnelFrame{TunnelFrameKind::text, json}); }
void TunnelTestClient::send_binary(const std::string& bytes) {
    impl_->send(TunnelFrame{TunnelFrameKind::binary, bytes});
}

bool TunnelTestClient::direct() const { return impl_->direct; }

bool shell_echoes_through(TunnelTestClient& client, const std::string& working_dir) {
    cm::NewSession shell;
    shell.working_dir = working_dir;
    shell.mode = wire::SessionMode::Pty;
    const std::string name = "tunnel-shell";
    shell.name = name;
    shell.command = "/bin/sh";
    client.send(shell);
    // A session that changes elsewhere is pushed as session_created too: the answer names it.
    std::optional<sm::SessionCreated> created;
    do created = client.next<sm::SessionCreated>(std::chrono::seconds(60));
    while (created && created->session.name != name);
    if (!created) return false;
    const Uuid session = created->session.id;
    const std::string id = session.to_string();
    client.send(cm::SubscribeOutput{session, std::nullopt});
    if (!client.next<sm::Attached>()) return false;
    cm::ClaimSession claim;
    claim.session_id = session;
    client.send(claim);
    cm::SendPtyInput input;
    input.session_id = session;
    input.data = "echo tunnel-$((40+2))\n";
    client.send(input);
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
