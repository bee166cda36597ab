// The attachment and context requests of a chat.
#include "daemon/chats/chat_agent_account.hpp"
#include "daemon/chats/chat_attachments.hpp"
#include "daemon/chats/chat_handlers.hpp"
#include "daemon/chats/chat_journal.hpp"
#include "daemon/chats/chat_needs.hpp"
#include "daemon/chats/chat_session.hpp"
#include "daemon/chats/chat_store.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/cluster_sessions.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/projects/project_registry.hpp"
#include "daemon/projects/project_service.hpp"
#include "daemon/rpc/connection_context.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "platform/account_rights.hpp"
#include "util/error.hpp"
#include "util/path_text.hpp"
#include "wire/client_message.hpp"
#include "wire/server_message.hpp"

namespace velk::chats {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace sm = wire::server_message;

namespace {

// State and chat come by value, so the coroutine frame owns them while the lookup is suspended.
// The `false` sits where attachment_statuses_request passes the client's refresh flag, so an add
// or a remove answers without asking for a refresh.
boost::asio::awaitable<sm::ChatAttachmentStatuses> statuses_reply(ChatNeeds state, wire::ChatInfo chat) {
    sm::ChatAttachmentStatuses reply;
    reply.chat_id = chat.id;
    reply.statuses = co_await get_chat_attachment_statuses(state, chat, false);
    co_return reply;
}

// Stores a changed list, replicates it and restarts the agent when the context server comes or goes.
asio::awaitable<wire::ChatInfo> save_attachments(ChatContext ctx, wire::ChatInfo before,
                                                 std::vector<wire::ChatAttachment> list) {
    auto& state = *ctx.state;
    auto chat = db_save_chat_attachments(*state.database, before.id, list);
    // An empty result means the chat went away; the throw comes before the cluster or a client
    // hears of the list.
    if (!chat) throw Error("chat " + before.id.to_string() + " not found");
    co_await replicate_chat_record(before.id, state);
    // `before` must still hold the old list here. Going from 0 to 2 attachments or from 2 to 0
    // gives true; going from 1 to 3 gives false, and the running agent is left alone.
    const bool switched = before.attachments.empty() != list.empty();
    // The restarted chat replaces the saved one, so the push and the return value below carry what
    // the restart returned. A chat without a session has no agent to restart.
    if (switched && chat->session_id) chat = co_await restart_chat_session(before.id, ctx);
    push_chat_change(state, wire::ServerMessage(sm::ChatUpdated{*chat}));
    co_return *chat;
}

// The account the chat's agent runs as, whose rights its context of this node is read with.
std::optional<platform::UserIdentity> context_reader(const std::shared_ptr<ChatNeeds>& state,
                                                     const std::shared_ptr<ChatRuntime>& rt,
                                                     const wire::ChatInfo& chat) {
    std::optional<std::string> user;
    try {
        // The lookup may throw for an account that chats cannot run as, and that becomes an empty
        // identity. account_to_act_as stays outside the try, so its own errors do reach the
        // requester.
        user = chat_agent_user(chat_context(state, rt, chat.project_id).run_as_user, chat.workspace_dir);
    } catch (const Error&) {
        return std::nullopt;  // root, whose chats never run
    }
    return platform::account_to_act_as(user);
}

// The account the chat's agent runs as on the member `asker`, as this node knows it: the
// project's run-as account for that node, else the default session user it announced. A file
// of this node that member reads for the chat is read with that account's rights here.
std::optional<platform::UserIdentity> peer_context_reader(ChatNeeds& state, const wire::ChatInfo& chat,
                                                          const std::optional<Uuid>& asker) {
    // Without the asking member's id there is no account to pick, so the read is refused instead
    // of falling back to this node's own rights.
    if (!asker) throw Error("a forwarded chat context read must come from a member");
    std::optional<std::string> user;
    // Each step may find nothing: a chat without a project, no project service, or a project
    // unknown here. `user` then stays empty and the member's announced default applies.
    if (chat.project_id)
        if (auto svc = state.project_service->get())
            if (auto project = svc->registry()->find(*chat.project_id))
                user = projects::project_run_as_user(*project, asker->to_string());
    if (!user) user = cluster_sessions(*state.cluster).peer_default_session_user(*asker);
    // No try here, unlike context_reader: an account that is refused ends the request with its
    // error.
    return platform::account_to_act_as(resolve_chat_run_as_user(user));
}

}  // namespace

// Validates the new items against the stored list, saves old and new together, then fetches the
// new ones and answers with the statuses of the whole list.
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::AddChatAttachments>> add_attachments_request(
    std::shared_ptr<ChatNeeds> state, rpc::Request req, std::shared_ptr<ChatRuntime> rt) {
    const auto& msg = req.as<cm::AddChatAttachments>();
    const Uuid chat_id = msg.chat_id;
    const auto items = msg.items;
    if (!state->database) throw Error("chat storage is unavailable");
    // Taken before the chat is loaded and held to the end. The save writes a whole list, so two
    // adds starting from the same old list would otherwise lose one another's items.
    auto permit = co_await rt->lock_chat(chat_id);
    auto chat = require_chat(*state, chat_id);
    auto added = validate_chat_attachments(*state, chat.attachments, items);
    // When nothing is left to add, the store, the cluster and the agent stay untouched, and the
    // requester still gets the current statuses.
    if (!added.empty()) {
        // The list is a copy, because save_attachments compares the chat's old attachments with
        // it. With 2 stored and 1 added, it saves 3 and sees no switch.
        auto list = chat.attachments;
        list.insert(list.end(), added.begin(), added.end());
        auto ctx = chat_context(state, rt, chat.project_id);
        chat = co_await save_attachments(ctx, chat, std::move(list));
        // Once the nodes holding them know of them: they read them for the chat's account.
        co_await fetch_new_attachments(*state, chat_id, added);
    }
    co_return co_await statuses_reply(*state, chat);
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::RemoveChatAttachments>> remove_attachments_request(
    std::shared_ptr<ChatNeeds> state, rpc::Request req, std::shared_ptr<ChatRuntime> rt) {
    const auto& msg = req.as<cm::RemoveChatAttachments>();
    const Uuid chat_id = msg.chat_id;
    const auto ids = msg.attachment_ids;
    if (!state->database) throw Error("chat storage is unavailable");
    auto permit = co_await rt->lock_chat(chat_id);
    auto chat = require_chat(*state, chat_id);
    std::vector<wire::ChatAttachment> kept;
    // Ids the chat does not hold are ignored, and repeated ones do no harm: with a, b, c stored, a
    // request for b, b, x keeps a and c.
    for (const auto& a : chat.attachments)
        if (std::find(ids.begin(), ids.end(), a.id) == ids.end()) kept.push_back(a);
    // Equal sizes mean no id matched, so nothing is saved, replicated or restarted.
    if (kept.size() != chat.attachments.size()) {
        for (const auto& id : ids) remove_attachment_cache(chat_id, id);
        auto ctx = chat_context(state, rt, chat.project_id);
        chat = co_await save_attachments(ctx, chat, std::move(kept));
    }
    co_return co_await statuses_reply(*state, chat);
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::GetChatAttachmentStatuses>> attachment_statuses_request(
    std::shared_ptr<ChatNeeds> state, rpc::Request req, std::shared_ptr<ChatRuntime>) {
    const auto& msg = req.as<cm::GetChatAttachmentStatuses>();
    const Uuid chat_id = msg.chat_id;
    const bool refresh = msg.refresh;
    // No chat lock is taken: the handler reads the stored chat and saves nothing to it.
    // require_chat also covers the missing database.
    auto chat = require_chat(*state, chat_id);
    sm::ChatAttachmentStatuses reply;
    reply.chat_id = chat_id;
    reply.statuses = co_await get_chat_attachment_statuses(*state, chat, refresh);
    co_return reply;
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::ListChatContext>> list_context_request(
    std::shared_ptr<ChatNeeds> state, rpc::Request req, std::shared_ptr<ChatRuntime> rt) {
    const Uuid chat_id = req.as<cm::ListChatContext>().chat_id;
    auto chat = require_chat(*state, chat_id);
    sm::ChatContextListing reply;
    reply.chat_id = chat_id;
    // A request forwarded by a member is answered through list_own_chat_context, with the account
    // the chat has on that member. A client's direct request takes the other path, with the
    // account the agent runs as here.
    if (req.connection->forwarded)
        reply.entries = co_await list_own_chat_context(*state, chat,
                                                       peer_context_reader(*state, chat, req.connection->forwarded_by));
    else
        reply.entries = co_await list_chat_context(*state, chat, context_reader(state, rt, chat));
    co_return reply;
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::ReadChatContextFile>> read_context_file_request(
    std::shared_ptr<ChatNeeds> state, rpc::Request req, std::shared_ptr<ChatRuntime> rt) {
    const auto& msg = req.as<cm::ReadChatContextFile>();
    // Operating system calls end a path at its first NUL, so such a path could name another file
    // than the one checked or shown. It is refused before the chat is loaded.
    require_path_without_nul(msg.path);
    const Uuid chat_id = msg.chat_id;
    const std::string path = msg.path;
    const auto node_id = msg.node_id;
    auto chat = require_chat(*state, chat_id);
    ContextFile file;
    // This branch fills in the content alone; `stale` and `cached_at` keep the values a fresh
    // ContextFile starts with. The direct branch takes over the whole result.
    if (req.connection->forwarded) {
        auto reader = peer_context_reader(*state, chat, req.connection->forwarded_by);
        file.content = co_await read_own_context_file(*state, chat, path, std::move(reader));
    } else {
        file = co_await read_chat_context_file(*state, chat, path, node_id, context_reader(state, rt, chat));
    }
    sm::ChatContextFile reply;
    reply.chat_id = chat_id;
    reply.path = path;
    reply.content = std::move(file.content);
    reply.stale = file.stale;
    reply.cached_at = file.cached_at;
    co_return reply;
}

}  // namespace velk::chats
