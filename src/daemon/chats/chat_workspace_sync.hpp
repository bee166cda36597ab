#pragma once
// The publishing side of a shared chat workspace: a snapshot stored and replicated whenever it
// differs from the chat's list, once when watching starts and after every burst of changes.

#include <memory>

#include "daemon/chats/chat_needs.hpp"
#include "daemon/chats/chat_runtime.hpp"
#include "util/awaitable.hpp"
#include "wire/chat.hpp"

namespace velk::chats {

// Snapshots the workspace; stores, replicates and announces it when it changed. True when published.
boost::asio::awaitable<bool> publish_chat_workspace(ChatNeeds state, Uuid chat_id, std::string workspace_dir);
// Reconciles the chat's workspace and keeps a watcher on it (nothing for notes chats).
boost::asio::awaitable<void> watch_chat_workspace(std::shared_ptr<ChatNeeds> state,
                                                  std::shared_ptr<ChatRuntime> runtime, wire::ChatInfo chat);

}  // namespace velk::chats
