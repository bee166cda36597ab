/*
 * Declares the entry points through which a client's chat requests reach the chats domain. They
 * share one shape, so a table can hold them as plain function pointers, and the message kind in
 * the return type ties each one to its answer. The shared pointers and the request are passed by
 * value, so the coroutine frame keeps them alive across every suspension. Handlers that change an
 * existing chat take its lock from the runtime first, then store, replicate and push the change.
 * Failures leave as exceptions, not as special answers.
 */
#pragma once
// The chat requests: one coroutine per ClientMessage kind, given what the chats reach of the
// daemon and the chat runtime.

#include <memory>

#include "daemon/chats/chat_needs.hpp"
#include "daemon/chats/chat_runtime.hpp"
#include "daemon/rpc/replies.hpp"
#include "util/awaitable.hpp"
#include "wire/answer.hpp"

namespace velk::rpc {
// A forward declaration is enough to declare by-value parameters; a file that defines or calls a
// handler needs the full type.
struct Request;
}

namespace velk::chats {

// K appears in the return type alone, so a function whose answer type differs from Answer<K> does
// not convert to this pointer, and a wrong pairing fails to compile.
template <wire::ClientMessageKind K>
using ChatHandler = boost::asio::awaitable<wire::Answer<K>> (*)(std::shared_ptr<ChatNeeds>, rpc::Request,
                                                                std::shared_ptr<ChatRuntime>);

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::ListChats>> list_chats_request(
    std::shared_ptr<ChatNeeds> state, rpc::Request req, std::shared_ptr<ChatRuntime> rt);
// Answers after the agent session is started; if that fails, the stored chat is deleted again and
// the error is passed on.
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::CreateChat>> create_chat_request(
    std::shared_ptr<ChatNeeds> state, rpc::Request req, std::shared_ptr<ChatRuntime> rt);
// More than a read: it makes sure the chat has a session and a workspace watcher before it returns
// the transcript.
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::OpenChat>> open_chat_request(
    std::shared_ptr<ChatNeeds> state, rpc::Request req, std::shared_ptr<ChatRuntime> rt);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::RenameChat>> rename_chat_request(
    std::shared_ptr<ChatNeeds> state, rpc::Request req, std::shared_ptr<ChatRuntime> rt);
// Restarts the agent when the model, the permission mode or the MCP servers differ from the stored
// ones.
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::UpdateChatSettings>> update_chat_settings_request(
    std::shared_ptr<ChatNeeds> state, rpc::Request req, std::shared_ptr<ChatRuntime> rt);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::DeleteChat>> delete_chat_request(
    std::shared_ptr<ChatNeeds> state, rpc::Request req, std::shared_ptr<ChatRuntime> rt);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::StopChat>> stop_chat_request(
    std::shared_ptr<ChatNeeds> state, rpc::Request req, std::shared_ptr<ChatRuntime> rt);
// Success carries no reply message.
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::ApproveChatPermissions>> approve_chat_permissions_request(
    std::shared_ptr<ChatNeeds> state, rpc::Request req, std::shared_ptr<ChatRuntime> rt);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::ListMcpServers>> list_mcp_servers_request(
    std::shared_ptr<ChatNeeds> state, rpc::Request req, std::shared_ptr<ChatRuntime> rt);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::GetChatDesignScreens>> design_screens_request(
    std::shared_ptr<ChatNeeds> state, rpc::Request req, std::shared_ptr<ChatRuntime> rt);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::SendChatMessage>> send_chat_message_request(
    std::shared_ptr<ChatNeeds> state, rpc::Request req, std::shared_ptr<ChatRuntime> rt);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::AddChatAttachments>> add_attachments_request(
    std::shared_ptr<ChatNeeds> state, rpc::Request req, std::shared_ptr<ChatRuntime> rt);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::RemoveChatAttachments>> remove_attachments_request(
    std::shared_ptr<ChatNeeds> state, rpc::Request req, std::shared_ptr<ChatRuntime> rt);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::GetChatAttachmentStatuses>> attachment_statuses_request(
    std::shared_ptr<ChatNeeds> state, rpc::Request req, std::shared_ptr<ChatRuntime> rt);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::ListChatContext>> list_context_request(
    std::shared_ptr<ChatNeeds> state, rpc::Request req, std::shared_ptr<ChatRuntime> rt);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::ReadChatContextFile>> read_context_file_request(
    std::shared_ptr<ChatNeeds> state, rpc::Request req, std::shared_ptr<ChatRuntime> rt);

}  // namespace velk::chats
