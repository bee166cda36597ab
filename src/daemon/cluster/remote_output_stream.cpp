#include "daemon/cluster/remote_output_stream.hpp"

#include "daemon/cluster/parts/stream_stop.hpp"

#include "daemon/core/awaitable_operators.hpp"
#include "daemon/sessions/output_stream.hpp"
#include "daemon/sessions/session_attachments.hpp"
#include "daemon/sessions/session_lookups.hpp"
#include "daemon/sessions/status_line.hpp"
#include "util/error.hpp"

namespace velk::cluster {

namespace asio = boost::asio;
using namespace velk::awaitable_operators;

namespace {

// Chunks taken from the session's broadcast at a time.
constexpr std::size_t kBatch = 64;

class RelayStream {
public:
    RelayStream(Uuid session_id, const std::shared_ptr<sessions::SessionOutput>& output,
                BroadcastReceiver<sessions::OutputChunk> rx, OutputRelay relay)
        : session_id_(session_id), output_(output), relay_(std::move(relay)), rx_(std::move(rx)) {}

    asio::awaitable<void> run(std::optional<std::uint64_t> from_seq) {
        if (from_seq) {
            last_ = *from_seq;
            if (!co_await catch_up()) co_return;
            if (!co_await flush()) co_return;
        }
        for (;;) {
            chunks_.clear();
            auto received = co_await next();
            if (!received) co_return;
            auto status = received->status;
            // Chunks already waiting join the open frame without a wait for new ones.
            for (;;) {
                if (status == RecvStatus::closed) {
                    co_await end();
                    co_return;
                }
                if (status == RecvStatus::lagged) {
                    if (!co_await flush()) co_return;
                    if (!co_await catch_up()) co_return;
                    break;
                }
                if (status == RecvStatus::ok)
                    for (const auto& chunk : chunks_)
                        if (!co_await add(chunk)) co_return;
                chunks_.clear();
                if (status == RecvStatus::empty || !open_ || frame_.size() >= kRelayFrameLimit) break;
                status = rx_.try_recv_some(chunks_, kBatch).status;
            }
            if (!co_await flush()) co_return;
        }
    }

private:
    // The next chunks, or nothing once the subscriber is gone.
    asio::awaitable<std::optional<RecvResult<sessions::OutputChunk>>> next() {
        if (!relay_.stop) {
            auto batch = co_await rx_.recv_some(std::move(chunks_), kBatch);
            chunks_ = std::move(batch.values);
            co_return std::move(batch.result);
        }
        if (relay_.stop->fired()) co_return std::nullopt;
        auto receiving = rx_.recv_some(std::move(chunks_), kBatch);
        auto stopping = relay_.stop->wait();
        auto first = co_await (std::move(receiving) || std::move(stopping));
        if (first.index() == 1) co_return std::nullopt;
        auto batch = std::get<0>(std::move(first));
        chunks_ = std::move(batch.values);
        co_return std::move(batch.result);
    }

    // What the ring holds after the last chunk sent; a hole it cannot fill is told, not skipped.
    asio::awaitable<bool> catch_up() {
        auto output = output_.lock();
        if (!output) co_return true;  // the session is gone: the live loop sees its end
        sessions::RingReplay replay = output->since(last_);
        output.reset();
        if (replay.gap) {
            last_ = replay.last_seq;
            const bool told = co_await relay_.resync(last_);
            co_return told;
        }
        for (const auto& chunk : replay.chunks)
            if (!co_await add(chunk)) co_return false;
        co_return true;
    }

    // The session's output has ended here: the subscriber hears it last, in the stream, so that
    // its followers get all that came before (the cluster's word of the end may come first). A
    // session that ended by itself said so in its output already.
    asio::awaitable<void> end() {
        const bool flushed = co_await flush();
        if (!flushed || end_sent_) co_return;
        auto sending = send(last_ + 1, sessions::session_end_line(session_id_));
        co_await std::move(sending);
    }

    // Output joins the open frame while it holds less than the limit; a control line goes alone.
    asio::awaitable<bool> add(sessions::OutputChunk chunk) {
        if (chunk.seq != 0 && chunk.seq <= last_) co_return true;
        last_ = chunk.seq;
        if (chunk.control) {
            end_sent_ = end_sent_ || sessions::is_session_end_line(chunk.data(), session_id_);
            if (!co_await flush()) co_return false;
            auto sending = send(chunk.seq, chunk.data());
            const bool sent = co_await std::move(sending);
            co_return sent;
        }
        if (open_ && frame_.size() >= kRelayFrameLimit) {
            if (!co_await flush()) co_return false;
        }
        frame_ += chunk.data();
        frame_seq_ = chunk.seq;
        open_ = true;
        co_return true;
    }

    asio::awaitable<bool> flush() {
        if (!open_) co_return true;
        open_ = false;
        auto sending = send(frame_seq_, std::exchange(frame_, {}));
        const bool sent = co_await std::move(sending);
        co_return sent;
    }

    asio::awaitable<bool> send(std::uint64_t seq, std::string data) {
        auto relaying = relay_.chunk(seq, std::move(data));
        const bool sent = co_await std::move(relaying);
        co_return sent;
    }

    const Uuid session_id_;
    // Not held: the stream ends with the session, whose output then closes its broadcast.
    std::weak_ptr<sessions::SessionOutput> output_;
    OutputRelay relay_;
    BroadcastReceiver<sessions::OutputChunk> rx_;
    std::vector<sessions::OutputChunk> chunks_;
    std::uint64_t last_ = 0;
    std::string frame_;
    std::uint64_t frame_seq_ = 0;
    bool open_ = false;
    bool end_sent_ = false;
};

}  // namespace

asio::awaitable<void> relay_output(Uuid session_id, std::shared_ptr<sessions::SessionOutput> output,
                                   BroadcastReceiver<sessions::OutputChunk> rx, std::optional<std::uint64_t> from_seq,
                                   OutputRelay relay) {
    RelayStream stream(session_id, output, std::move(rx), std::move(relay));
    output.reset();
    co_await stream.run(from_seq);
}

asio::awaitable<void> relay_session_output(std::shared_ptr<const sessions::SessionLookups> lookups,
                                           std::shared_ptr<sessions::SessionAttachments> attachments, Uuid session_id,
                                           std::optional<std::uint64_t> from_seq, OutputRelay relay) {
    auto output = lookups->get_session(session_id)->output();
    if (!output) throw Error("session " + session_id.to_string() + " has no output");
    // The peer's followers count as one attachment for as long as this node streams to them.
    auto attached = sessions::hold_attachment(attachments, session_id);
    // Subscribed before the ring is read, so nothing published in between is lost.
    auto rx = output->subscribe();
    // Everything printed from here on reaches the stream: a live-only follower's client is
    // answered only now, so output printed in between is not lost.
    if (relay.begun) relay.begun();
    co_await relay_output(session_id, std::move(output), std::move(rx), from_seq, std::move(relay));
}

}  // namespace velk::cluster
