#pragma once
// What becomes of a change to a chat once the store holds it: the cluster is sent it and every
// client is pushed it. Capture, session and requests all pass their changes on through here.

#include <optional>
#include <string>
#include <vector>

#include "daemon/chats/chat_needs.hpp"
#include "util/awaitable.hpp"
#include "wire/chat.hpp"
#include "wire/server_message.hpp"

namespace velk::chats {

// The chat, or "chat <id> not found".
wire::ChatInfo require_chat(ChatNeeds& state, const Uuid& chat_id);

// Sends the chat's full record to the cluster; nothing outside a cluster.
boost::asio::awaitable<void> replicate_chat_record(Uuid chat_id, ChatNeeds state);
// Records a transcript line made here on the cluster's reliable path.
boost::asio::awaitable<void> replicate_chat_line(ChatNeeds state, Uuid chat_id, wire::ChatTranscriptEntry entry,
                                                 std::optional<std::string> conversation_id);
// Closes a reply that is still open with a provider-shaped line carrying `notice`.
boost::asio::awaitable<void> append_chat_interruption_notice(Uuid chat_id, wire::AgentProvider provider,
                                                             std::string notice, ChatNeeds state);
// Pushes one message to every client; to all but the connection `answered`, which has it as its
// reply, when one is named.
void push_chat_change(ChatNeeds& state, wire::ServerMessage message, std::string answered = {});
void push_chat_line(ChatNeeds& state, const wire::ChatInfo& chat, std::string line);
// Pushes `lines` with `chat` in as few appends as fit a moderate frame.
void push_chat_lines(ChatNeeds& state, const wire::ChatInfo& chat, std::vector<std::string> lines);

}  // namespace velk::chats
