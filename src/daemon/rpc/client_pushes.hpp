#pragma once
// What clients are told without asking: each domain registers, from its module, the broadcast
// channels it publishes and what one event of each becomes for a client, what a connection is
// sent first, and what a connection lets go of. Every connection follows every registered
// channel from its start.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/core/broadcast.hpp"
#include "daemon/core/channel_payloads.hpp"
#include "daemon/rpc/outbound.hpp"
#include "daemon/rpc/replies.hpp"
#include "util/awaitable.hpp"
#include "util/uuid.hpp"
#include "wire/server_message.hpp"

namespace velk::rpc {
struct ConnectionSessionState;
}

namespace velk::rpc {

// `later`: the push has more to send once the client has room for it; it is handed the same
// event again then, as the push left it.
enum class PushOutcome { next, end, later };

// One client connection, as a push sees it.
class PushConnection {
public:
    virtual ~PushConnection() = default;
    virtual rpc::SendStatus send(const wire::ServerMessage& message) = 0;
    // A message built once and shared by every connection that pushes the same event (`key`).
    virtual rpc::SendStatus send_shared(const std::shared_ptr<const void>& key,
                                        const std::function<wire::ServerMessage()>& build) = 0;
    // The same, sent as the answer to the client's own request: never shed (`key` null: built
    // for this connection alone).
    virtual rpc::SendStatus send_shared_answer(const std::shared_ptr<const void>& key,
                                               const std::function<wire::ServerMessage()>& build) = 0;
    virtual const std::string& peer_name() const = 0;
    // The connection's id, as requests it serves name it.
    virtual const std::string& id() const = 0;
    // Whether the client takes more now: a long run of pushes stops where it has no room, rather
    // than hold the connection's loop or be shed by the writer, and goes on once it has.
    virtual bool has_room() const = 0;
    // The connection's session streams.
    virtual rpc::ConnectionSessionState& session_streams() = 0;
};

// One broadcast receiver of a connection: polled without waiting; when empty it arms a wake-up
// of the connection's loop (`wake` runs on `executor`; every arm of a source passes the same).
class EventSource {
public:
    virtual ~EventSource() = default;
    // Takes the next outcome (event, lag or close) when there is one; `room`: whether the client
    // has room for the rest of a push that stopped for it.
    virtual bool poll(bool room) = 0;
    virtual boost::asio::awaitable<PushOutcome> handle(Lasting<PushConnection> conn) = 0;
    virtual void arm(const boost::asio::any_io_executor& executor, const std::function<void()>& wake) = 0;
    virtual void disarm() = 0;
};

// What one event of a channel becomes for a client.
template <typename T>
using Push = std::function<boost::asio::awaitable<PushOutcome>(Lasting<PushConnection>, RecvResult<T>)>;

// A lag is logged (`lag_message`) and nothing is sent for it; a closed channel ends the
// connection; nullopt for a value to push.
template <typename T>
std::optional<PushOutcome> lagged_or_closed(PushConnection& conn, const RecvResult<T>& r, std::string_view lag_message);

// Whether the event answered a request of this very connection, which has it as its reply.
template <typename T>
bool answered_here(const PushConnection& conn, const Announced<T>& event) {
    return !event.answered.empty() && event.answered == conn.id();
}

// Sent; a failed send ends the connection.
inline PushOutcome pushed(const rpc::SendStatus& status) { return status ? PushOutcome::end : PushOutcome::next; }

// A message built by its publisher: Output frames go as they are, any other is encoded once for
// every connection.
rpc::SendStatus send_ready_made(PushConnection& conn, const std::shared_ptr<const wire::ServerMessage>& message);

namespace detail {

void warn_lagged(const std::string& peer, std::string_view lag_message, std::uint64_t skipped);

// The one wake-up channel all sources of a connection arm: a channel costs more than the rest of
// a source, and a connection follows some twenty channels (a hundred clients held 2 MB of them).
class SourceWake {
public:
    SourceWake() = default;
    SourceWake(const SourceWake&) = delete;
    SourceWake& operator=(const SourceWake&) = delete;
    // The channel may still be listed by a broadcast; it must not hold a wait of ours.
    ~SourceWake() { close(); }

    // Counts the wake-ups: a source armed before the last one is polled again.
    std::uint64_t epoch() const { return state_->epoch; }
    // `wake` runs on `executor` once `rx` (or any other receiver armed since the last wake-up)
    // can receive.
    template <typename T>
    void arm(BroadcastReceiver<T>& rx, const boost::asio::any_io_executor& executor,
             const std::function<void()>& wake) {
        if (!channel_) {
            channel_ = std::make_shared<velk::detail::WakeChannel>(executor, 1);
            state_->on_wake = wake;
        }
        rx.notify_when_ready(channel_);
        if (state_->receiving) return;
        state_->receiving = true;
        channel_->async_receive(boost::asio::bind_executor(executor, [state = state_](boost::system::error_code) {
            ++state->epoch;
            state->receiving = false;
            state->on_wake();
        }));
    }
    void close() {
        if (channel_) channel_->close();
    }

private:
    struct State {
        std::uint64_t epoch = 1;
        bool receiving = false;
        std::function<void()> on_wake;  // the first arm's: a connection has one
    };
    std::shared_ptr<velk::detail::WakeChannel> channel_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

template <typename T>
class ChannelSource final : public EventSource {
public:
    ChannelSource(BroadcastReceiver<T> rx, std::shared_ptr<const Push<T>> push, std::shared_ptr<SourceWake> wake)
        : rx_(std::move(rx)), push_(std::move(push)), wake_(std::move(wake)) {}

    bool poll(bool room) override {
        if (resume_) return room;
        // Armed and not woken since: nothing is there, and the channel's lock is shared by every client.
        if (armed_ == wake_->epoch()) return false;
        pending_ = rx_.try_recv();
        return pending_.status != RecvStatus::empty;
    }
    boost::asio::awaitable<PushOutcome> handle(Lasting<PushConnection> conn) override {
        const PushOutcome outcome = co_await (*push_)(conn, pending_);
        resume_ = outcome == PushOutcome::later;
        co_return resume_ ? PushOutcome::next : outcome;
    }
    // A push waiting for room is woken by the writer draining, not by the channel.
    void arm(const boost::asio::any_io_executor& executor, const std::function<void()>& wake) override {
        if (resume_ || armed_ == wake_->epoch()) return;
        armed_ = wake_->epoch();
        wake_->arm(rx_, executor, wake);
    }
    void disarm() override { wake_->close(); }

private:
    bool resume_ = false;
    BroadcastReceiver<T> rx_;
    std::shared_ptr<const Push<T>> push_;
    RecvResult<T> pending_;
    std::shared_ptr<SourceWake> wake_;
    std::uint64_t armed_ = 0;  // the wake-up epoch this source was armed in; 0: not armed
};

}  // namespace detail

class ClientPushes {
public:
    // Every connection follows `channel` (which outlives the connections) from its start; each
    // event goes through `push`.
    template <typename T>
    void add(const BroadcastSender<T>& channel, Push<T> push) {
        auto shared = std::make_shared<const Push<T>>(std::move(push));
        sources_.push_back(
            [&channel, shared](std::shared_ptr<detail::SourceWake> wake) -> std::unique_ptr<EventSource> {
                return std::make_unique<detail::ChannelSource<T>>(channel.subscribe(), shared, std::move(wake));
            });
    }
    // The receivers of one new connection, in registration order.
    std::vector<std::unique_ptr<EventSource>> subscribe() const;

    // What a connection is sent first, after its AuthResult, in registration order.
    using First = std::function<boost::asio::awaitable<Replies>()>;
    // The same message's text for a connection that may see all of it, written straight from the
    // records into room for `size` bytes, so that none of them is copied first; nothing where
    // `First` must make it.
    using FirstText = std::function<std::optional<std::string>(std::size_t size)>;
    void on_connect(First first, FirstText text = nullptr) {
        first_.push_back(std::move(first));
        first_texts_.push_back(std::move(text));
        first_sizes_.emplace_back(0);
    }
    const std::vector<First>& first_messages() const { return first_; }
    const FirstText& first_text(std::size_t i) const { return first_texts_[i]; }
    // The bytes the last connection was sent of first message `i`: the room the next one takes
    // before its own is made.
    std::size_t first_size(std::size_t i) const { return first_sizes_[i].load(std::memory_order_relaxed); }
    void made_first(std::size_t i, std::size_t bytes) const { first_sizes_[i].store(bytes, std::memory_order_relaxed); }

    // Lets go of what a connection claimed, when it ends or its owner falls silent; how many.
    using ReleaseClaims = std::function<boost::asio::awaitable<std::size_t>(std::string connection_id)>;
    void on_release_claims(ReleaseClaims release) { release_claims_.push_back(std::move(release)); }
    const std::vector<ReleaseClaims>& claim_releases() const { return release_claims_; }

    // A session the connection still had attached when it ended.
    using Detach = std::function<void(const Uuid& session_id)>;
    void on_detach(Detach detach) { detach_.push_back(std::move(detach)); }
    const std::vector<Detach>& detaches() const { return detach_; }

    // Whether a session's end that its output stream carries (`text`, the status line's message)
    // is news for `connection`: the answer to the connection's own request, served by another
    // node, may have told it already.
    using EndNews = std::function<bool(const std::string& connection, std::string_view text)>;
    void on_stream_end(EndNews news) { end_news_ = std::move(news); }
    bool stream_end_is_news(const std::string& connection, std::string_view text) const {
        return !end_news_ || end_news_(connection, text);
    }

private:
    std::vector<std::function<std::unique_ptr<EventSource>(std::shared_ptr<detail::SourceWake>)>> sources_;
    std::vector<First> first_;
    std::vector<FirstText> first_texts_;
    // A deque: its elements stay where they are as more are added.
    mutable std::deque<std::atomic<std::size_t>> first_sizes_;
    std::vector<ReleaseClaims> release_claims_;
    std::vector<Detach> detach_;
    EndNews end_news_;
};

template <typename T>
std::optional<PushOutcome> lagged_or_closed(PushConnection& conn, const RecvResult<T>& r,
                                            std::string_view lag_message) {
    if (r.status == RecvStatus::closed) return PushOutcome::end;
    if (r.status == RecvStatus::lagged) {
        detail::warn_lagged(conn.peer_name(), lag_message, r.skipped);
        return PushOutcome::next;
    }
    return std::nullopt;
}

}  // namespace velk::rpc
