// A client connection as the registered pushes see it: what they send is a pushed event, which
// the writer may shed for a client far behind before it sheds any reply.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/rpc/connection_internal.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "daemon/rpc/shared_encoding.hpp"

namespace velk::rpc {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

SendStatus ClientConnection::send(const wire::ServerMessage& message) {
    if (message.kind() == wire::ServerMessage::Kind::Output) return send_server_message(outbound, message);
    std::string text;
    try {
        text = encode_server_message(message);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return outbound.push_ws_text(net::WsMessage::text(std::move(text)));
}

SendStatus ClientConnection::send_shared(const std::shared_ptr<const void>& key,
                                         const std::function<wire::ServerMessage()>& build) {
    std::shared_ptr<const std::string> text;
    try {
        text = shared_event_text(key, build);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return outbound.push_ws_text(net::WsMessage::text(std::move(text)));
}

asio::awaitable<void> ClientConnection::make_room(Clock::time_point until) {
    const auto& load = *outbound.pending_counter();
    if (outbound.pending() < kOutboundPauseAt) co_return;
    asio::steady_timer poll(executor);
    auto least = outbound.pending();
    auto moved_at = Clock::now();
    while (outbound.pending() >= kOutboundPauseAt && !load.writer_ended.load() && Clock::now() - moved_at < kPushStall &&
           Clock::now() < until) {
        poll.expires_after(std::chrono::milliseconds(2));
        co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
        if (const auto now = outbound.pending(); now < least) {
            least = now;
            moved_at = Clock::now();
        }
    }
}

}  // namespace velk::rpc
