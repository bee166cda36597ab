#pragma once
// The chat requests: one coroutine per ClientMessage kind, given the chat runtime.
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "daemon/chats/chat_runtime.hpp"
#include "daemon/rpc/replies.hpp"

namespace velk::rpc {
struct Request;
}

namespace velk::chats {

using ChatHandler = boost::asio::awaitable<Replies> (*)(rpc::Request, std::shared_ptr<ChatRuntime>);

boost::asio::awaitable<Replies> list_chats_request(rpc::Request req, std::shared_ptr<ChatRuntime> rt);
boost::asio::awaitable<Replies> create_chat_request(rpc::Request req, std::shared_ptr<ChatRuntime> rt);
boost::asio::awaitable<Replies> open_chat_request(rpc::Request req, std::shared_ptr<ChatRuntime> rt);
boost::asio::awaitable<Replies> rename_chat_request(rpc::Request req, std::shared_ptr<ChatRuntime> rt);
boost::asio::awaitable<Replies> update_chat_settings_request(rpc::Request req, std::shared_ptr<ChatRuntime> rt);
boost::asio::awaitable<Replies> delete_chat_request(rpc::Request req, std::shared_ptr<ChatRuntime> rt);
boost::asio::awaitable<Replies> stop_chat_request(rpc::Request req, std::shared_ptr<ChatRuntime> rt);
boost::asio::awaitable<Replies> approve_chat_permissions_request(rpc::Request req, std::shared_ptr<ChatRuntime> rt);
boost::asio::awaitable<Replies> list_mcp_servers_request(rpc::Request req, std::shared_ptr<ChatRuntime> rt);
boost::asio::awaitable<Replies> design_screens_request(rpc::Request req, std::shared_ptr<ChatRuntime> rt);
boost::asio::awaitable<Replies> send_chat_message_request(rpc::Request req, std::shared_ptr<ChatRuntime> rt);
boost::asio::awaitable<Replies> add_attachments_request(rpc::Request req, std::shared_ptr<ChatRuntime> rt);
boost::asio::awaitable<Replies> remove_attachments_request(rpc::Request req, std::shared_ptr<ChatRuntime> rt);
boost::asio::awaitable<Replies> attachment_statuses_request(rpc::Request req, std::shared_ptr<ChatRuntime> rt);
boost::asio::awaitable<Replies> list_context_request(rpc::Request req, std::shared_ptr<ChatRuntime> rt);
boost::asio::awaitable<Replies> read_context_file_request(rpc::Request req, std::shared_ptr<ChatRuntime> rt);

}  // namespace velk::chats
