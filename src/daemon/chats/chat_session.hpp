#pragma once
// A chat's agent: a hidden structured session in the chat's workspace, started on demand, with
// one capture task per chat following its output; and the steps several chat requests share.

#include <memory>
#include <optional>
#include <string>

#include "daemon/chats/chat_needs.hpp"
#include "daemon/chats/chat_runtime.hpp"
#include "util/awaitable.hpp"
#include "wire/chat.hpp"

namespace velk::chats {

// Everything a chat request that may start the agent needs.
struct ChatContext {
    std::shared_ptr<ChatNeeds> state;
    std::shared_ptr<ChatRuntime> runtime;
    std::optional<std::string> agent_home;
    std::optional<std::string> run_as_user;
};

// The prepared context of a request: agent home and run-as user of the chat's project.
ChatContext chat_context(std::shared_ptr<ChatNeeds> state, std::shared_ptr<ChatRuntime> runtime,
                         const std::optional<Uuid>& project_id);

std::optional<std::string> resolve_chat_run_as_user(const std::optional<std::string>& user);

// Gives the chat a live agent session (reusing its stored one) and a running capture; returns
// the chat with its session id.
boost::asio::awaitable<wire::ChatInfo> ensure_session(wire::ChatInfo chat, ChatContext ctx);
boost::asio::awaitable<wire::ChatInfo> restart_chat_session(Uuid chat_id, ChatContext ctx);

}  // namespace velk::chats
