#pragma once
// A chat's agent: a hidden structured session in the chat's workspace, started on demand, with
// one capture task per chat following its output; and the steps several chat requests share.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "daemon/chats/chat_runtime.hpp"
#include "wire/chat.hpp"
#include "wire/server_message.hpp"

namespace velk {
struct DaemonContext;
}

namespace velk::chats {

// Everything a chat request that may start the agent needs.
struct ChatContext {
    std::shared_ptr<DaemonContext> state;
    std::shared_ptr<ChatRuntime> runtime;
    std::optional<std::string> agent_home;
    std::optional<std::string> run_as_user;
};

// The prepared context of a request: agent home and run-as user of the chat's project.
ChatContext chat_context(std::shared_ptr<DaemonContext> state, std::shared_ptr<ChatRuntime> runtime,
                         const std::optional<Uuid>& project_id);

std::optional<std::string> resolve_chat_run_as_user(const std::optional<std::string>& user);
bool conversation_was_rejected(const std::vector<std::string>& lines);

// Gives the chat a live agent session (reusing its stored one) and a running capture; returns
// the chat with its session id.
boost::asio::awaitable<wire::ChatInfo> ensure_session(wire::ChatInfo chat, const ChatContext& ctx);
void start_chat_capture(const wire::ChatInfo& chat, const ChatContext& ctx);
boost::asio::awaitable<wire::ChatInfo> restart_chat_session(const Uuid& chat_id, const ChatContext& ctx);

// Sends the chat's full record to the cluster; nothing outside a cluster.
boost::asio::awaitable<void> replicate_chat_record(const Uuid& chat_id, DaemonContext& state);
// Records a transcript line made here on the cluster's reliable path.
boost::asio::awaitable<void> replicate_chat_line(DaemonContext& state, const Uuid& chat_id, wire::ChatTranscriptEntry entry,
                                                 std::optional<std::string> conversation_id);
// Closes a reply that is still open with a provider-shaped line carrying `notice`.
boost::asio::awaitable<void> append_chat_interruption_notice(const Uuid& chat_id, wire::AgentProvider provider,
                                                             std::string notice, DaemonContext& state);
// Pushes one message to every client; to all but the connection `answered`, which has it as its
// reply, when one is named.
void push_chat_change(DaemonContext& state, wire::ServerMessage message, std::string answered = {});
void push_chat_line(DaemonContext& state, const wire::ChatInfo& chat, std::string line);

// The chat, or "chat <id> not found".
wire::ChatInfo require_chat(DaemonContext& state, const Uuid& chat_id);

}  // namespace velk::chats
