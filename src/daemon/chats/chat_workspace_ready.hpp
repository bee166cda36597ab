#pragma once
// Before a chat's agent starts, its workspace is made ready: a notes vault is opened, a dedicated
// or design workspace missing on disk is rebuilt from its stored entries, and one the run-as
// user cannot reach moves into that user's home.

#include <optional>
#include <string>

#include "daemon/chats/chat_needs.hpp"
#include "daemon/chats/chat_runtime.hpp"
#include "util/awaitable.hpp"
#include "wire/chat.hpp"

namespace velk::chats {

// The chat as its agent is to find it (its workspace may have moved).
boost::asio::awaitable<wire::ChatInfo> ready_chat_workspace(wire::ChatInfo chat, std::optional<std::string> run_as,
                                                            ChatNeeds state, Lasting<ChatRuntime> runtime);

}  // namespace velk::chats
