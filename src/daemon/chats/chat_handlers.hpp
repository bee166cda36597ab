#pragma once
// The chat requests: one coroutine per ClientMessage kind, given what the chats reach of the
// daemon and the chat runtime.
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "daemon/chats/chat_needs.hpp"
#include "daemon/chats/chat_runtime.hpp"
#include "daemon/rpc/replies.hpp"

namespace velk::rpc {
struct Request;
}

namespace velk::chats {

using ChatHandler = boost::asio::awaitable<rpc::Replies> (*)(std::shared_ptr<ChatNeeds>, rpc::Request,
                                                             std::shared_ptr<ChatRuntime>);

boost::asio::awaitable<rpc::Replies> list_chats_request(std::shared_ptr<ChatNeeds> state, rpc::Request req,
                                                        std::shared_ptr<ChatRuntime> rt);
boost::asio::awaitable<rpc::Replies> create_chat_request(std::shared_ptr<ChatNeeds> state, rpc::Request req,
                                                         std::shared_ptr<ChatRuntime> rt);
boost::asio::awaitable<rpc::Replies> open_chat_request(std::shared_ptr<ChatNeeds> state, rpc::Request req,
                                                       std::shared_ptr<ChatRuntime> rt);
boost::asio::awaitable<rpc::Replies> rename_chat_request(std::shared_ptr<ChatNeeds> state, rpc::Request req,
                                                         std::shared_ptr<ChatRuntime> rt);
boost::asio::awaitable<rpc::Replies> update_chat_settings_request(std::shared_ptr<ChatNeeds> state, rpc::Request req,
                                                                  std::shared_ptr<ChatRuntime> rt);
boost::asio::awaitable<rpc::Replies> delete_chat_request(std::shared_ptr<ChatNeeds> state, rpc::Request req,
                                                         std::shared_ptr<ChatRuntime> rt);
boost::asio::awaitable<rpc::Replies> stop_chat_request(std::shared_ptr<ChatNeeds> state, rpc::Request req,
                                                       std::shared_ptr<ChatRuntime> rt);
boost::asio::awaitable<rpc::Replies> approve_chat_permissions_request(std::shared_ptr<ChatNeeds> state,
                                                                      rpc::Request req,
                                                                      std::shared_ptr<ChatRuntime> rt);
boost::asio::awaitable<rpc::Replies> list_mcp_servers_request(std::shared_ptr<ChatNeeds> state, rpc::Request req,
                                                              std::shared_ptr<ChatRuntime> rt);
boost::asio::awaitable<rpc::Replies> design_screens_request(std::shared_ptr<ChatNeeds> state, rpc::Request req,
                                                            std::shared_ptr<ChatRuntime> rt);
boost::asio::awaitable<rpc::Replies> send_chat_message_request(std::shared_ptr<ChatNeeds> state, rpc::Request req,
                                                               std::shared_ptr<ChatRuntime> rt);
boost::asio::awaitable<rpc::Replies> add_attachments_request(std::shared_ptr<ChatNeeds> state, rpc::Request req,
                                                             std::shared_ptr<ChatRuntime> rt);
boost::asio::awaitable<rpc::Replies> remove_attachments_request(std::shared_ptr<ChatNeeds> state, rpc::Request req,
                                                                std::shared_ptr<ChatRuntime> rt);
boost::asio::awaitable<rpc::Replies> attachment_statuses_request(std::shared_ptr<ChatNeeds> state, rpc::Request req,
                                                                 std::shared_ptr<ChatRuntime> rt);
boost::asio::awaitable<rpc::Replies> list_context_request(std::shared_ptr<ChatNeeds> state, rpc::Request req,
                                                          std::shared_ptr<ChatRuntime> rt);
boost::asio::awaitable<rpc::Replies> read_context_file_request(std::shared_ptr<ChatNeeds> state, rpc::Request req,
                                                               std::shared_ptr<ChatRuntime> rt);

}  // namespace velk::chats
