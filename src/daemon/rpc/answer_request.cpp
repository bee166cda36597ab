#include "daemon/rpc/answer_request.hpp"

#include <algorithm>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/rpc/answer_room.hpp"
#include "daemon/rpc/answer_size.hpp"
#include "daemon/rpc/client_endpoint.hpp"
#include "daemon/rpc/daemon_state.hpp"
#include "daemon/rpc/dispatch.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "daemon/rpc/request_lanes.hpp"
#include "wire/request_rules.hpp"

namespace velk::rpc {

namespace asio = boost::asio;
using K = wire::ClientMessage::Kind;

namespace {

// The least room an answer takes: an error's.
constexpr std::size_t kLeastAnswer = 512;

// Whether asking again changes nothing: its answer, found larger than its room once made, may be
// refused instead of held past the budget. A change's answer tells of the change made, and goes.
bool refusable(K kind) { return wire::client_message_only_reads(kind); }

// Whether it changes what later answers list: a change of the state, not a keystroke, a read,
// or what goes to a file.
bool grows_state(K kind) {
    return !wire::client_message_only_reads(kind) && !wire::client_message_builds_large(kind) &&
           rpc::lane_of(kind) != rpc::Lane::input;
}

// A request whose answer may be large and whose message carries little: a read of a file, a
// history, a listing. One that carries its bytes (an upload) is answered with what was done.
bool large_read(K kind, std::size_t request_bytes) {
    return wire::client_message_builds_large(kind) && request_bytes <= kSmallAnswer;
}

// What the answer to `message` is expected to take before it is made; nothing when no answer of
// its kind was made yet.
std::optional<std::size_t> expected(const AnswerSizes& sizes, const wire::ClientMessage& message,
                                    std::size_t request_bytes) {
    const auto kind = message.kind();
    if (large_read(message.kind(), request_bytes)) return std::max(kAnswerRoom, expected_answer_bytes(message));
    const auto known = sizes.expected(wire::client_message_tag(kind));
    if (!known) return std::nullopt;
    // A change answers with what it made, about as large as what it carried.
    const std::size_t carried = refusable(kind) ? 0 : 2 * request_bytes;
    return std::max({*known, carried, kLeastAnswer});
}

// The room for a large answer, taken with its turns: nothing is held while a turn is waited for
// (room held by requests that wait for turns would stand for answers not made, and keep the
// others' answers out), and the turns are not held while room is waited for.
asio::awaitable<RoomOutcome> take_large(Lasting<AnswerRoom> room, Lasting<AnswerTurns> turns, std::size_t bytes,
                                        std::shared_ptr<AsyncSemaphore> connection,
                                        std::shared_ptr<AsyncSemaphore> daemon, RoomWait wait) {
    const std::size_t base = room->hold.bytes();  // the request's own
    for (;;) {
        auto taking = take_room(room->hold, bytes, wait);
        const auto outcome = co_await std::move(taking);
        if (outcome != RoomOutcome::taken) co_return outcome;
        room->hold.resize(std::min(base, room->hold.bytes()));
        turns->of_connection = connection;
        turns->of_daemon = daemon;
        if (connection) turns->connection = co_await connection->acquire();
        if (daemon) turns->daemon = co_await daemon->acquire();
        if (hold_now(room->hold, base + bytes, room->cut)) co_return RoomOutcome::taken;
        turns->connection.reset();
        turns->daemon.reset();
    }
}

QueuedReplies encoded(const Replies& replies, std::size_t& bytes) {
    QueuedReplies out;
    out.reserve(replies.size());
    bytes = 0;
    for (const auto& reply : replies) {
        try {
            out.push_back(encode_reply(reply));
        } catch (const std::exception& e) {
            out.push_back(encode_reply(error_message(e.what())));
        }
        bytes += out.back().encoded.size();
    }
    return out;
}

QueuedReplies refused(const wire::ClientMessage& message, RoomOutcome why, std::size_t& bytes) {
    const std::string_view text = why == RoomOutcome::too_large ? kAnswerTooLarge : kNoAnswerRoom;
    return encoded({wire::client_message_error(message, std::nullopt, std::string(text))}, bytes);
}

}  // namespace

asio::awaitable<QueuedReplies> answer_request(std::shared_ptr<DaemonState> state, Lasting<ConnectionContext> ctx,
                                              wire::ClientMessage message) {
    std::size_t bytes = 0;
    if (!ctx->memory || !state->memory) {
        auto serving = serve_request(std::move(state), *ctx, std::move(message));
        const auto replies = co_await std::move(serving);
        co_return encoded(replies, bytes);
    }
    const auto kind = message.kind();
    const auto tag = wire::client_message_tag(kind);
    auto& sizes = state->memory->answer_sizes();
    // A change's answer and what it made are held twice as answers list it (records and text).
    if (grows_state(kind)) sizes.grew(2 * ctx->request_bytes);
    // A read none has told the size of yet is made one at a time, until one has.
    AsyncSemaphore::Permit first;
    auto bound = expected(sizes, message, ctx->request_bytes);
    if (!bound && refusable(kind)) {
        first = co_await sizes.first_of(std::string(tag));
        bound = expected(sizes, message, ctx->request_bytes);
    }
    const std::size_t estimate = bound.value_or(kSmallAnswer);

    // Grown from what the request's own message holds: the message is held as it is served.
    AnswerRoom room{ctx->request_hold && *ctx->request_hold ? std::move(*ctx->request_hold)
                                                            : MemoryHold(ctx->memory, 0)};
    const auto& load = ctx->outbound.pending_counter();
    if (load) room.cut = load->cut;
    AnswerTurns turns;
    RoomOutcome outcome = RoomOutcome::taken;
    if (large_read(kind, ctx->request_bytes)) {
        const auto& daemon_turns = client_endpoint(*state).large_builds;
        RoomWait wait;
        wait.cut = room.cut;
        if (load) wait.given_up = [load] { return load->ended.load(); };
        auto taking =
            take_large(room, turns, estimate, ctx->large_builds,
                       daemon_turns ? daemon_turns->of(ctx->session_scope.has_value()) : nullptr, std::move(wait));
        outcome = co_await std::move(taking);
    } else if (!room.hold.try_grow(estimate)) {
        RoomWait wait;
        wait.cut = room.cut;
        if (load) wait.given_up = [load] { return load->ended.load(); };
        auto taking = take_room(room.hold, estimate, std::move(wait));
        outcome = co_await std::move(taking);
    }
    QueuedReplies out;
    if (outcome != RoomOutcome::taken) {
        log::warn(log_target::server, "no room for an answer: refused",
                  {{"request", std::string(message.kind_name())},
                   {"bytes", estimate},
                   {"connection_id", ctx->connection_id}});
        // Too large for any room by the last one's size: the next is made once more, to learn
        // whether it still is.
        if (outcome == RoomOutcome::too_large && !large_read(kind, ctx->request_bytes)) sizes.forget(tag);
        out = refused(message, outcome, bytes);
        room.hold.resize(bytes);
    } else {
        // The room is the request's while it is served; its replies hold it until written.
        struct Clear {
            ConnectionContext& ctx;
            ~Clear() { ctx.answer_room = nullptr; }
        } clear{*ctx};
        ctx->answer_room = &room;
        room.turns = &turns;
        {
            auto serving = serve_request(state, *ctx, message);
            const auto replies = co_await std::move(serving);
            out = encoded(replies, bytes);
        }
        if (!large_read(kind, ctx->request_bytes)) sizes.made(tag, std::max(2 * bytes, room.sent));
        first.reset();
        if (!hold_now(room.hold, bytes, room.cut)) {
            if (refusable(kind)) {
                log::warn(log_target::server, "answer larger than its room: refused",
                          {{"request", std::string(message.kind_name())},
                           {"bytes", bytes},
                           {"connection_id", ctx->connection_id}});
                out = refused(message, RoomOutcome::ran_out, bytes);
            }
            room.hold.resize(bytes);
        }
    }
    for (auto& reply : out) reply.room = room.hold.split(reply.encoded.size());
    co_return out;
}

}  // namespace velk::rpc
