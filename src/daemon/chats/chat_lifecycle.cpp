// Listing, creating, opening, renaming, reconfiguring and deleting chats; stopping a reply and
// answering the agent's permission requests.
#include <filesystem>

#include "daemon/agents/permission_answers.hpp"
#include "daemon/chats/chat_agent_args.hpp"
#include "daemon/chats/chat_attachments.hpp"
#include "daemon/chats/chat_handlers.hpp"
#include "daemon/chats/chat_journal.hpp"
#include "daemon/chats/chat_lines.hpp"
#include "daemon/chats/chat_needs.hpp"
#include "daemon/chats/chat_session.hpp"
#include "daemon/chats/chat_store.hpp"
#include "daemon/chats/chat_workspace.hpp"
#include "daemon/chats/chat_workspace_sync.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/core/test_hold.hpp"
#include "daemon/notes/notes_vault.hpp"
#include "daemon/rpc/connection_context.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/sessions/session_control.hpp"
#include "daemon/sessions/session_lookups.hpp"
#include "util/error.hpp"
#include "util/path_text.hpp"
#include "util/test_hooks.hpp"
#include "util/utf8.hpp"
#include "wire/client_message.hpp"
#include "wire/server_message.hpp"
#include "wire/state_mutation.hpp"

namespace velk::chats {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
namespace fs = std::filesystem;

namespace {

// Handlers call this before they dereference the database pointer, which may be null.
void need_storage(const ChatNeeds& state) {
    if (!state.database) throw Error("chat storage is unavailable");
}

std::string trimmed(const std::string& s) { return std::string(trim_unicode_space(s)); }

// A change the request made reaches its requester as the reply, which is never shed, and every
// other client as the event.
template <typename P>
P answer_chat_change(ChatNeeds& state, const rpc::Request& req, P message) {
    // The push gets a copy, so the same message can still be returned as the answer. The
    // connection id keeps the requester from receiving the change twice.
    push_chat_change(state, wire::ServerMessage(message), req.connection->connection_id);
    return message;
}

// The workspace a new chat is prepared in, as the request names it.
std::string requested_workspace(const ChatNeeds& state, const cm::CreateChat& msg) {
    // A notes chat works in the configured vault; a folder named in the request is ignored for
    // this kind.
    if (msg.workspace_kind == wire::ChatWorkspaceKind::Notes) {
        auto config = state.config->get();
        if (!config->notes)
            throw Error("notes vault is not configured on this node (add a [notes] section to config.toml)");
        return notes::notes_vault_dir(*config->notes).string();
    }
    // Trimming serves the emptiness test alone: a folder of blanks is refused, but an accepted
    // path is returned exactly as sent.
    if (!msg.workspace_dir || trimmed(*msg.workspace_dir).empty()) throw Error("chat workspace folder is required");
    require_path_without_nul(*msg.workspace_dir);
    return *msg.workspace_dir;
}

// Returns the folder as the preparation reports it, which is what the chat stores, not the path
// the request named. It works on the disk, so its caller runs it through run_blocking.
std::string prepare_workspace(wire::ChatWorkspaceKind kind, const std::string& dir) {
    switch (kind) {
        case wire::ChatWorkspaceKind::Design: return scaffold_design_chat_workspace(dir);
        case wire::ChatWorkspaceKind::Notes: {
            auto vault = notes::open_notes_vault(dir);
            // The vault result holds either an error or a path; throwing on the error is what lets
            // std::get read the path below.
            if (const auto* err = notes::error_of(vault)) throw Error(*err);
            return std::get<fs::path>(vault).string();
        }
        default: return scaffold_dedicated_chat_workspace(dir);
    }
}

// Ends a session as far as possible: without an id or a session control it does nothing, and a
// failed kill is swallowed. Stop, delete and a settings change can therefore still finish when the
// agent is already gone.
asio::awaitable<void> kill_quietly(ChatNeeds state, std::optional<Uuid> session_id) {
    if (!session_id || !state.session_control) co_return;
    try {
        co_await state.session_control->kill(*session_id);
    } catch (const std::exception&) {
    }
}

}  // namespace

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::ListChats>> list_chats_request(
    std::shared_ptr<ChatNeeds> state, rpc::Request req, std::shared_ptr<ChatRuntime>) {
    need_storage(*state);
    co_return sm::ChatList{db_list_chats(*state->database)};
}

// Prepares the folder first, then stores the chat, links its attachments and starts the agent. The
// cluster and the other clients hear of the chat after all of that has succeeded.
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::CreateChat>> create_chat_request(
    std::shared_ptr<ChatNeeds> state, rpc::Request req, std::shared_ptr<ChatRuntime> rt) {
    const auto msg = req.as<cm::CreateChat>();
    need_storage(*state);
    const auto dir = requested_workspace(*state, msg);
    auto ctx = chat_context(state, rt, msg.project_id);
    // The result is dropped: the call is here so that an error about the account ends the request
    // before a folder is prepared or a chat is stored.
    resolve_chat_run_as_user(ctx.run_as_user);
    const auto kind = msg.workspace_kind;
    // The captures are copies, so the work handed to run_blocking does not refer to this frame.
    auto prepare = [kind, dir] { return prepare_workspace(kind, dir); };
    const std::string root = co_await run_blocking(std::move(prepare));
    std::vector<wire::ChatWorkspaceEntry> entries;
    // The files of a notes vault are not collected as workspace entries; the same test further
    // down skips storing them.
    if (kind != wire::ChatWorkspaceKind::Notes) {
        auto collect = [root] { return collect_chat_workspace_entries(root); };
        entries = co_await run_blocking(std::move(collect));
    }
    NewChat n;
    n.title = trimmed(msg.title);
    n.project_id = msg.project_id;
    n.provider = msg.provider;
    n.settings.model = msg.model;
    n.settings.permission_mode = msg.permission_mode;
    n.settings.mcp_servers = msg.mcp_servers;
    n.workspace_kind = kind;
    n.workspace_dir = root;
    // The row must exist before the steps below, since both the attachments and the lock go by its
    // id.
    auto chat = db_create_chat(*state->database, n);
    std::vector<wire::ChatAttachment> accepted;
    // A chat that cannot get its context or its agent is not kept half made.
    try {
        if (!msg.attachments.empty()) {
            // The empty list stands for the attachments already present, of which a new chat has
            // none.
            accepted = validate_chat_attachments(*state, {}, msg.attachments);
            if (!db_save_chat_attachments(*state->database, chat.id, accepted))
                throw Error("chat " + chat.id.to_string() + " disappeared while linking context");
            // Loaded again so that ensure_session is given the chat with its attachments, not the
            // copy made before they were saved.
            chat = require_chat(*state, chat.id);
        }
        // The permit belongs to the try block, so the lock is released before the replication and
        // the fetch below.
        auto permit = co_await rt->lock_chat(chat.id);
        chat = co_await ensure_session(chat, ctx);
    } catch (const std::exception&) {
        // A failing delete must not hide why the creation failed: its exception is swallowed here,
        // and the `throw` below passes on the first one.
        try {
            db_delete_chat(*state->database, chat.id);
        } catch (const std::exception&) {
        }
        throw;
    }
    // Stored before the replication, because the chat record carries the workspace entries and is
    // loaded from the store there.
    if (kind != wire::ChatWorkspaceKind::Notes)
        db_replace_chat_workspace_entries(*state->database, chat.id, entries, now_utc());
    co_await replicate_chat_record(chat.id, *state);
    // Once the nodes holding its folders know the chat: they read them for its account.
    co_await fetch_new_attachments(*state, chat.id, accepted);
    co_await watch_chat_workspace(state, rt, chat);
    // The steps above may have changed the stored chat, so the answer uses a fresh copy; if it can
    // no longer be loaded, the one in hand is sent.
    if (auto fresh = db_load_chat(*state->database, chat.id)) chat = *fresh;
    co_return answer_chat_change(*state, req, sm::ChatCreated{chat});
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::OpenChat>> open_chat_request(
    std::shared_ptr<ChatNeeds> state, rpc::Request req, std::shared_ptr<ChatRuntime> rt) {
    const Uuid chat_id = req.as<cm::OpenChat>().chat_id;
    need_storage(*state);
    // Held while the session is ensured, so two clients opening the same chat take turns, and the
    // second sees the session the first one stored.
    auto permit = co_await rt->lock_chat(chat_id);
    auto chat = require_chat(*state, chat_id);
    auto ctx = chat_context(state, rt, chat.project_id);
    chat = co_await ensure_session(chat, ctx);
    co_await watch_chat_workspace(state, rt, chat);
    // Read after the session is ensured, so lines stored meanwhile are part of the reply.
    auto lines = trim_transcript_for_reload(db_load_chat_transcript(*state->database, chat_id));
    sm::ChatHistory h;
    h.chat = std::move(chat);
    h.lines = std::move(lines);
    // Marks the lines as the transcript to show, unlike the pushes of single lines, which set this
    // to true to add to it.
    h.append = false;
    co_return h;
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::RenameChat>> rename_chat_request(
    std::shared_ptr<ChatNeeds> state, rpc::Request req, std::shared_ptr<ChatRuntime> rt) {
    const auto& msg = req.as<cm::RenameChat>();
    const Uuid chat_id = msg.chat_id;
    const std::string title = trimmed(msg.title);
    need_storage(*state);
    // Tested after trimming, so a title of blanks is refused too, while "  Plan  " is stored as
    // "Plan".
    if (title.empty()) throw Error("chat title cannot be empty");
    auto permit = co_await rt->lock_chat(chat_id);
    auto chat = db_rename_chat(*state->database, chat_id, title);
    // The rename itself reports a missing chat, so no separate load is needed before it.
    if (!chat) throw Error("chat " + chat_id.to_string() + " not found");
    co_await replicate_chat_record(chat_id, *state);
    co_return answer_chat_change(*state, req, sm::ChatUpdated{std::move(*chat)});
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::UpdateChatSettings>> update_chat_settings_request(
    std::shared_ptr<ChatNeeds> state, rpc::Request req, std::shared_ptr<ChatRuntime> rt) {
    const auto& msg = req.as<cm::UpdateChatSettings>();
    const Uuid chat_id = msg.chat_id;
    const wire::ChatSettings settings = msg.settings;
    need_storage(*state);
    auto permit = co_await rt->lock_chat(chat_id);
    // Loaded under the lock and before the update; afterwards the store could no longer tell which
    // settings changed.
    auto old = require_chat(*state, chat_id);
    auto chat = db_update_chat_settings(*state->database, chat_id, settings);
    if (!chat) throw Error("chat " + chat_id.to_string() + " not found");
    co_await replicate_chat_record(chat_id, *state);
    // These three settings decide whether the agent is restarted. If all are equal, the change is
    // already stored and replicated, and a running reply goes on undisturbed.
    if (old.model == settings.model && old.permission_mode == settings.permission_mode &&
        old.mcp_servers == settings.mcp_servers) {
        co_return answer_chat_change(*state, req, sm::ChatUpdated{std::move(*chat)});
    }
    // The capture stops before the kill, so the end of the old process is not recorded as an
    // ordinary stop; the notice below closes an open reply instead.
    rt->abort_capture(chat_id);
    if (chat->session_id) {
        co_await kill_quietly(*state, chat->session_id);
        std::string notice(kSettingsChangedNotice);
        co_await append_chat_interruption_notice(chat_id, chat->provider, std::move(notice), *state);
    }
    // The stored id still names the killed session. It is cleared first, so that ensure_session
    // gets a chat without one.
    auto cleared = db_set_chat_session(*state->database, chat_id, std::nullopt);
    if (!cleared) throw Error("chat " + chat_id.to_string() + " disappeared while applying settings");
    auto ctx = chat_context(state, rt, cleared->project_id);
    auto started = co_await ensure_session(*cleared, ctx);
    co_await watch_chat_workspace(state, rt, started);
    co_return answer_chat_change(*state, req, sm::ChatUpdated{std::move(started)});
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::DeleteChat>> delete_chat_request(
    std::shared_ptr<ChatNeeds> state, rpc::Request req, std::shared_ptr<ChatRuntime> rt) {
    const Uuid chat_id = req.as<cm::DeleteChat>().chat_id;
    need_storage(*state);
    auto permit = co_await rt->lock_chat(chat_id);
    auto chat = require_chat(*state, chat_id);
    // Capture and watcher are told to stop before the row is removed, so that they do not go on
    // working for a deleted chat.
    rt->abort_capture(chat_id);
    rt->abort_watcher(chat_id);
    co_await kill_quietly(*state, chat.session_id);
    // Taken once, so the local removal and the one sent to the cluster carry the same time.
    const auto removed_at = now_utc();
    if (!db_remove_chat(*state->database, chat_id, removed_at))
        throw Error("chat " + chat_id.to_string() + " not found");
    co_await hold_for_test(test_hooks::chat_delete_waits_for_file());
    // The cached context goes after the row: if the removal throws, the chat that remains still
    // has its cache.
    remove_chat_context_cache(*state, chat_id);
    if (state->cluster->keeps_replicated_state()) {
        wire::StateMutation removal(wire::state_mutation::ChatRemoved{chat_id, removed_at});
        co_await state->cluster->apply_and_gossip_mutation(std::move(removal));
    }
    // Clients are told last, when the store and the cluster have both taken the removal.
    co_return answer_chat_change(*state, req, sm::ChatDeleted{chat_id});
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::StopChat>> stop_chat_request(
    std::shared_ptr<ChatNeeds> state, rpc::Request req, std::shared_ptr<ChatRuntime> rt) {
    const Uuid chat_id = req.as<cm::StopChat>().chat_id;
    need_storage(*state);
    auto permit = co_await rt->lock_chat(chat_id);
    auto chat = require_chat(*state, chat_id);
    // The capture goes first, so the killed agent's end adds no closing line of its own.
    rt->abort_capture(chat_id);
    co_await kill_quietly(*state, chat.session_id);
    std::string notice(kStoppedNotice);
    // Runs after the kill, and adds no line when the agent had no reply open.
    co_await append_chat_interruption_notice(chat_id, chat.provider, std::move(notice), *state);
    // The chat itself stays; without a session id, the next open hands ensure_session a chat that
    // has no agent.
    auto cleared = db_set_chat_session(*state->database, chat_id, std::nullopt);
    if (!cleared) throw Error("chat " + chat_id.to_string() + " not found");
    co_return answer_chat_change(*state, req, sm::ChatUpdated{std::move(*cleared)});
}

// Passes the client's answers to the agent's waiting permission requests. No chat lock is taken,
// so an approval does not wait for another request that holds it.
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::ApproveChatPermissions>> approve_chat_permissions_request(
    std::shared_ptr<ChatNeeds> state, rpc::Request req, std::shared_ptr<ChatRuntime>) {
    const auto& msg = req.as<cm::ApproveChatPermissions>();
    const Uuid chat_id = msg.chat_id;
    std::vector<std::string> ids = msg.request_ids;
    std::map<std::string, agents::PermissionAnswers> answers;
    // Rebuilds the wire answers in the agents' own type: the outer key is the request id, the
    // inner one the question.
    for (const auto& [id, per_question] : msg.answers) {
        agents::PermissionAnswers a;
        for (const auto& [q, text] : per_question) a[q] = text;
        answers[id] = std::move(a);
    }
    need_storage(*state);
    auto chat = require_chat(*state, chat_id);
    // Checked before the session, so a chat of another provider gets this error even when no agent
    // is running.
    if (chat.provider != wire::AgentProvider::Claude)
        throw Error("chat " + chat_id.to_string() + " does not use Claude permissions");
    if (!chat.session_id) throw Error("chat " + chat_id.to_string() + " has no running agent");
    co_await agents::approve_session_permissions(*state->session_lookups, *chat.session_id, std::move(ids),
                                                 std::move(answers));
    co_return wire::no_reply;
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::ListMcpServers>> list_mcp_servers_request(
    std::shared_ptr<ChatNeeds> state, rpc::Request req, std::shared_ptr<ChatRuntime> rt) {
    std::optional<std::string> working_dir = req.as<cm::ListMcpServers>().working_dir;
    // A blank folder counts as none given, so the list is made without a project folder instead of
    // failing.
    if (working_dir && trimmed(*working_dir).empty()) working_dir.reset();
    if (working_dir) require_path_without_nul(*working_dir);
    // The request names no chat, so the context is built without a project.
    auto ctx = chat_context(state, rt, std::nullopt);
    sm::McpServerList reply;
    // Without a known agent home the reply is an empty list, not an error.
    if (ctx.agent_home) reply.servers = list_mcp_servers(*ctx.agent_home, working_dir);
    co_return reply;
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::GetChatDesignScreens>> design_screens_request(
    std::shared_ptr<ChatNeeds> state, rpc::Request req, std::shared_ptr<ChatRuntime>) {
    const Uuid chat_id = req.as<cm::GetChatDesignScreens>().chat_id;
    need_storage(*state);
    // The screens come from the entries in the stored record, not from the folder on disk, so they
    // are as recent as the last time those entries were stored.
    auto record = db_load_chat_record(*state->database, chat_id);
    if (!record) throw Error("chat " + chat_id.to_string() + " not found");
    sm::ChatDesignScreens reply;
    reply.chat_id = chat_id;
    for (const auto& e : record->workspace_entries) {
        // Keeps HTML files directly under design/. The 7 below is the length of that prefix:
        // "design/home.html" becomes "home.html", while "design/old/home.html" leaves
        // "old/home.html" and is skipped for its slash.
        if (e.is_dir || !e.path.starts_with("design/") || !e.path.ends_with(".html")) continue;
        auto name = e.path.substr(7);
        if (name.find('/') != std::string::npos) continue;
        wire::ChatDesignScreen screen;
        screen.name = name;
        // File content is raw bytes and may not be valid UTF-8, which the reply's text has to be;
        // invalid parts are replaced instead of failing the whole request.
        screen.html = utf8_lossy(std::string_view(reinterpret_cast<const char*>(e.content.data()), e.content.size()));
        reply.screens.push_back(std::move(screen));
    }
    // Gives a stable order whatever the record's own order. The comparison goes by bytes, so
    // "Zoom.html" comes before "about.html".
    std::sort(reply.screens.begin(), reply.screens.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    co_return reply;
}

}  // namespace velk::chats
