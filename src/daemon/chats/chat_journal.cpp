/*
 * Passes stored chat changes on, to the cluster as state mutations and to clients through the chat
 * broadcast channel. The store is written first, and the replicate and push functions then work
 * from what it holds or returned. Replication does nothing on a node that keeps no replicated
 * state, while pushes go out either way. Closing an interrupted reply joins both paths: one stored
 * line is replicated, then pushed.
 */
#include "daemon/chats/chat_journal.hpp"

#include "daemon/chats/chat_channels.hpp"
#include "daemon/chats/chat_needs.hpp"
#include "daemon/chats/chat_store.hpp"
#include "daemon/core/cluster_link.hpp"
#include "util/error.hpp"
#include "wire/json_text.hpp"
#include "wire/state_mutation.hpp"

namespace velk::chats {

namespace asio = boost::asio;
namespace sm = wire::server_message;

wire::ChatInfo require_chat(ChatNeeds& state, const Uuid& chat_id) {
    if (!state.database) throw Error("chat storage is unavailable");
    auto chat = db_load_chat(*state.database, chat_id);
    if (!chat) throw Error("chat " + chat_id.to_string() + " not found");
    return *chat;
}

void push_chat_change(ChatNeeds& state, wire::ServerMessage message, std::string answered) {
    // The message is shared as one immutable object, so receivers need no copy of their own.
    state.channels->chat_change_tx.send(
        {std::make_shared<const wire::ServerMessage>(std::move(message)), std::move(answered)});
}

void push_chat_line(ChatNeeds& state, const wire::ChatInfo& chat, std::string line) {
    sm::ChatHistory h;
    h.chat = chat;
    h.lines.push_back(std::move(line));
    h.append = true;
    push_chat_change(state, wire::ServerMessage(std::move(h)));
}

void push_chat_lines(ChatNeeds& state, const wire::ChatInfo& chat, std::vector<std::string> lines) {
    constexpr std::size_t kPushBytes = 1024 * 1024;
    sm::ChatHistory h;
    std::size_t bytes = 0;
    // Sends what has gathered; an empty batch sends nothing, so the last call is harmless for
    // empty input. `h` is moved from by the push and must be made anew before the next line.
    auto flush = [&] {
        if (h.lines.empty()) return;
        h.chat = chat;
        h.append = true;
        push_chat_change(state, wire::ServerMessage(std::move(h)));
        h = sm::ChatHistory{};
        bytes = 0;
    };
    for (auto& f : lines) {
        // With lines of 600 KiB, 500 KiB and 2 MiB, the second would exceed 1024 KiB, so the first
        // goes out alone, and so does the second. The `bytes > 0` test lets the 2 MiB line travel
        // whole in its own push.
        if (bytes > 0 && bytes + f.size() > kPushBytes) flush();
        bytes += f.size();
        h.lines.push_back(std::move(f));
    }
    flush();
}

asio::awaitable<void> replicate_chat_record(Uuid chat_id, ChatNeeds state) {
    if (!state.cluster->keeps_replicated_state()) co_return;
    auto record = db_load_chat_record(*state.database, chat_id);
    if (!record) throw Error("chat " + chat_id.to_string() + " not found");
    // One frame over the peer link carries the whole record: one that cannot fit is refused
    // here, never sent as a frame that would break the link.
    const auto size = wire::to_json_text(*record).size();
    // The 4096 bytes are added to the record's own JSON size: a sum equal to the limit passes, one
    // byte more throws.
    if (size + 4096 > kPeerMessageLimit)
        throw Error("chat " + chat_id.to_string() + " is too large to replicate (" + std::to_string(size) +
                    " bytes; a peer message carries at most " + std::to_string(kPeerMessageLimit) + ")");
    wire::StateMutation change(wire::state_mutation::ChatUpserted{std::move(*record)});
    co_await state.cluster->apply_and_gossip_mutation(std::move(change));
}

asio::awaitable<void> replicate_chat_line(ChatNeeds state, Uuid chat_id, wire::ChatTranscriptEntry entry,
                                          std::optional<std::string> conversation_id) {
    if (!state.cluster->keeps_replicated_state()) co_return;
    wire::state_mutation::ChatLineAppended m;
    m.chat_id = chat_id;
    m.entry = std::move(entry);
    m.conversation_id = std::move(conversation_id);
    wire::StateMutation change(std::move(m));
    co_await state.cluster->apply_and_gossip_mutation(std::move(change));
}

asio::awaitable<void> append_chat_interruption_notice(Uuid chat_id, wire::AgentProvider provider, std::string notice,
                                                      ChatNeeds state) {
    auto closed = db_close_open_reply(*state.database, chat_id, provider, notice);
    // No reply was open, so there is no line to send, and calling this for an idle chat changes
    // nothing.
    if (!closed) co_return;
    co_await replicate_chat_line(state, chat_id, closed->entry, std::nullopt);
    if (closed->chat) push_chat_line(state, *closed->chat, closed->entry.line);
}

}  // namespace velk::chats
