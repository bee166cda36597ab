#include "daemon/chats/chats_module.hpp"

#include "daemon/chats/chat_channels.hpp"
#include "daemon/chats/chat_handlers.hpp"
#include "daemon/chats/chat_journal.hpp"
#include "daemon/chats/chat_lines.hpp"
#include "daemon/chats/chat_needs.hpp"
#include "daemon/chats/chat_replication.hpp"
#include "daemon/chats/chat_runtime.hpp"
#include "daemon/chats/chat_session.hpp"
#include "daemon/chats/chat_store.hpp"
#include "daemon/chats/chat_workspace_sync.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/rpc/client_pushes.hpp"
#include "daemon/rpc/handler_table.hpp"

namespace velk::chats {

namespace {

using K = wire::ClientMessage::Kind;

boost::asio::awaitable<rpc::PushOutcome> push_chat_change(Lasting<rpc::PushConnection> conn,
                                                          RecvResult<Announced<ServerMessagePtr>> r) {
    if (auto o = rpc::lagged_or_closed(*conn, r, "chat change broadcast lagged")) co_return *o;
    if (rpc::answered_here(*conn, *r.value)) co_return rpc::PushOutcome::next;
    co_return rpc::pushed(rpc::send_ready_made(*conn, r.value->value));
}

class ChatsModule final : public DaemonModule {
public:
    explicit ChatsModule(NeedsOf<ChatNeeds> needs) : needs_(needs) {}

    std::string_view name() const override { return "chats"; }

    void register_replication(ReplicatedRecords& records) override { register_chat_replication(records, needs_); }

    void register_domain_pushes(rpc::ClientPushes& pushes) override {
        pushes.add<Announced<ServerMessagePtr>>(needs_().channels->chat_change_tx, push_chat_change);
    }

    void register_handlers(rpc::HandlerTable& table) override {
        add<K::ListChats>(table, list_chats_request);
        add<K::CreateChat>(table, create_chat_request);
        add<K::OpenChat>(table, open_chat_request);
        add<K::RenameChat>(table, rename_chat_request);
        add<K::UpdateChatSettings>(table, update_chat_settings_request);
        add<K::ListMcpServers>(table, list_mcp_servers_request);
        add<K::DeleteChat>(table, delete_chat_request);
        add<K::SendChatMessage>(table, send_chat_message_request);
        add<K::ApproveChatPermissions>(table, approve_chat_permissions_request);
        add<K::StopChat>(table, stop_chat_request);
        add<K::AddChatAttachments>(table, add_attachments_request);
        add<K::RemoveChatAttachments>(table, remove_attachments_request);
        add<K::GetChatAttachmentStatuses>(table, attachment_statuses_request);
        add<K::GetChatDesignScreens>(table, design_screens_request);
        add<K::ReadChatContextFile>(table, read_context_file_request);
        add<K::ListChatContext>(table, list_context_request);
    }

    // The handler of kind K, given what the chats reach of the daemon and the chat runtime.
    template <K Kind>
    void add(rpc::HandlerTable& table, ChatHandler<Kind> handler) {
        table.of(needs_).add<Kind>([rt = runtime_, handler](ChatNeeds given, rpc::Request req) {
            auto state = std::make_shared<ChatNeeds>(std::move(given));
            return handler(std::move(state), std::move(req), rt);
        });
    }

    boost::asio::awaitable<void> start() override {
        auto state = std::make_shared<ChatNeeds>(needs_());
        if (!state->database) co_return;
        // Read before the links go: a chat linked to an agent of this node had one when the
        // daemon stopped, and a reply it was giving then has no agent to end it any more.
        std::optional<std::vector<wire::ChatInfo>> chats;
        try {
            chats = db_list_chats(*state->database);
        } catch (const std::exception& e) {
            log::warn(log_target::chats, "failed to list chat workspaces for startup sync", {{"error", e.what()}});
        }
        // No agent survives a restart: every chat starts again without one.
        try {
            db_clear_stale_chat_sessions(*state->database);
        } catch (const std::exception& e) {
            log::warn(log_target::daemon, "failed to clear stale chat session ids on startup", {{"error", e.what()}});
        }
        if (!chats) co_return;
        for (auto& chat : *chats) {
            if (!chat.session_id) continue;
            chat.session_id.reset();
            try {
                co_await append_chat_interruption_notice(chat.id, chat.provider, std::string(kAgentStoppedNotice),
                                                         *state);
            } catch (const std::exception& e) {
                log::warn(log_target::chats, "failed to close the open turn of a dead chat session",
                          {{"chat_id", chat.id.to_string()}, {"error", e.what()}});
            }
        }
        for (auto& chat : *chats) co_await watch_chat_workspace(state, runtime_, std::move(chat));
    }

    void stop() override { runtime_->abort_all(); }

    boost::asio::awaitable<void> wait_stopped() override { co_await runtime_->join_for(std::chrono::seconds(5)); }

private:
    NeedsOf<ChatNeeds> needs_;
    std::shared_ptr<ChatRuntime> runtime_ = std::make_shared<ChatRuntime>();
};

}  // namespace

std::unique_ptr<DaemonModule> make_chats_module(NeedsOf<ChatNeeds> needs) {
    return std::make_unique<ChatsModule>(needs);
}

}  // namespace velk::chats
