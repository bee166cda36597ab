#include "daemon/chats/chat_session.hpp"

#include <filesystem>

#include "daemon/agent_docs/scope_root.hpp"
#include "daemon/chats/chat_agent_args.hpp"
#include "daemon/chats/chat_capture.hpp"
#include "daemon/chats/chat_journal.hpp"
#include "daemon/chats/chat_lines.hpp"
#include "daemon/chats/chat_relocation.hpp"
#include "daemon/chats/chat_store.hpp"
#include "daemon/chats/chat_workspace.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/config/config_paths.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/daemon_context.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/notes/notes_vault.hpp"
#include "daemon/projects/project_registry.hpp"
#include "daemon/projects/project_service.hpp"
#include "util/utf8.hpp"
#include "daemon/sessions/session_manager.hpp"
#include "util/error.hpp"
#include "wire/server_message.hpp"
#include "daemon/config/effective_settings.hpp"

namespace velk::chats {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace sm = wire::server_message;

namespace {

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::vector<std::string> chat_tags(const wire::ChatInfo& chat) {
    std::vector<std::string> tags{"chat:" + chat.id.to_string()};
    if (chat.workspace_kind == wire::ChatWorkspaceKind::Notes) tags.push_back("notes-chat");
    if (chat.workspace_kind == wire::ChatWorkspaceKind::Design) tags.push_back("design-chat");
    return tags;
}

std::string agent_bin(const AgentsSection& agents, wire::AgentProvider provider) {
    switch (provider) {
        case wire::AgentProvider::Claude: return agents.claude.bin;
        case wire::AgentProvider::Codex: return agents.codex.bin;
        case wire::AgentProvider::OpenCode: return agents.opencode.bin;
        default: return {};
    }
}

// Rebuilds a dedicated or design workspace that is missing on disk from its stored entries.
asio::awaitable<void> ensure_workspace_dir(const wire::ChatInfo& chat, DaemonContext& state) {
    if (chat.workspace_kind == wire::ChatWorkspaceKind::Notes) {
        auto dir = chat.workspace_dir;
        auto job = [dir] {
            auto vault = notes::open_notes_vault(dir);
            if (const auto* err = notes::error_of(vault)) throw Error(*err);
        };
        co_await run_blocking(std::move(job));
        co_return;
    }
    std::error_code ec;
    if (fs::exists(chat.workspace_dir, ec)) co_return;
    auto record = db_load_chat_record(*state.database, chat.id);
    std::vector<wire::ChatWorkspaceEntry> entries;
    if (record) entries = std::move(record->workspace_entries);
    auto root = chat.workspace_dir;
    auto job = [root, entries = std::move(entries)] { materialize_workspace_entries(root, entries, {}); };
    co_await run_blocking(std::move(job));
}

// A workspace in the data directory is out of the run-as user's reach: it moves into the user's
// home first (rebuilt there when it was missing, as the rebuild above runs first).
asio::awaitable<wire::ChatInfo> relocate_for_run_as_user(wire::ChatInfo chat, std::string user, const ChatContext& ctx) {
    auto& state = *ctx.state;
    auto from = chat.workspace_dir;
    auto data_dir = ensure_data_dir();
    auto job = [from, data_dir, user] { return move_workspace_into_user_home(from, data_dir, user); };
    auto moved = co_await run_blocking(std::move(job));
    if (!moved) co_return chat;
    // The old watcher followed the old place; the caller's watch starts again at the new one.
    ctx.runtime->abort_watcher(chat.id);
    if (auto updated = db_set_chat_workspace_dir(*state.database, chat.id, *moved)) {
        chat = *updated;
        push_chat_change(state, wire::ServerMessage(sm::ChatUpdated{chat}));
    } else {
        chat.workspace_dir = *moved;
    }
    log::info(log_target::chats, "moved a chat workspace out of the daemon's data dir into the run-as user's home",
              {{"chat_id", chat.id.to_string()}, {"workspace", *moved}, {"user", user}});
    auto dir = *moved;
    auto check = [user, dir] { require_user_can_reach(user, dir); };
    co_await run_blocking(std::move(check));
    co_return chat;
}

// What the capture says back: the chat's agent process ended, or its output did. A reply left
// open is closed, unless (after a process's end) a newer process has taken over since: a message
// being sent holds the chat's lock until its process runs, so the check waits for it.
asio::awaitable<void> close_left_reply(std::shared_ptr<DaemonContext> state, std::weak_ptr<ChatRuntime> runtime,
                                       Uuid chat_id, wire::AgentProvider provider, CaptureEnd end,
                                       std::shared_ptr<std::atomic<bool>> aborted) {
    std::optional<AsyncSemaphore::Permit> permit;
    if (end.session_id) {
        auto held = runtime.lock();
        if (!held) co_return;
        permit = co_await held->lock_chat(chat_id);
        if (aborted->load()) co_return;
        if (state->session_manager && state->session_manager->agent_started_after(*end.session_id, end.seq)) co_return;
    }
    try {
        std::string notice(kAgentStoppedNotice);
        co_await append_chat_interruption_notice(chat_id, provider, std::move(notice), *state);
    } catch (const std::exception& e) {
        log::warn(log_target::chats, "failed to close the open turn of a dead chat session",
                  {{"chat_id", chat_id.to_string()}, {"error", e.what()}});
    }
}

// The chat's capture follows `session`, the chat's agent session.
void follow_chat_session(const wire::ChatInfo& chat, const sessions::Session& session, const ChatContext& ctx) {
    ctx.runtime->follow_session(chat.id, *chat.session_id, [&] {
        // Lossless: the transcript must hold every line; the agent's reader waits for the capture.
        auto rx = session.output()->subscribe_lossless();
        CaptureEnded on_end = [state = ctx.state, runtime = std::weak_ptr<ChatRuntime>(ctx.runtime), chat_id = chat.id,
                               provider = chat.provider](CaptureEnd end, std::shared_ptr<std::atomic<bool>> aborted) {
            return close_left_reply(state, runtime, chat_id, provider, end, std::move(aborted));
        };
        return spawn_capture_task(ctx.state, chat.id, chat.provider, std::move(rx), std::move(on_end));
    });
}

}  // namespace

ChatContext chat_context(std::shared_ptr<DaemonContext> state, std::shared_ptr<ChatRuntime> runtime,
                         const std::optional<Uuid>& project_id) {
    ChatContext ctx;
    auto config = state->config->get();
    std::error_code ec;
    auto home = agent_docs::user_home_dir(*config);
    if (!home.empty() && fs::is_directory(home, ec)) ctx.agent_home = home;
    auto project_svc = project_id ? projects::project_service(*state) : nullptr;
    if (project_svc) {
        if (auto project = project_svc->registry()->find(*project_id)) {
            std::optional<std::string> node_key;
            if (auto own = state->cluster->own_node_id()) node_key = own->to_string();
            ctx.run_as_user = projects::project_run_as_user(*project, node_key);
        }
    }
    if (!ctx.run_as_user) ctx.run_as_user = effective_session_user(*config);
    ctx.state = std::move(state);
    ctx.runtime = std::move(runtime);
    return ctx;
}

std::optional<std::string> resolve_chat_run_as_user(const std::optional<std::string>& user) {
    if (!user) return std::nullopt;
    auto trimmed = trim_unicode_space(*user);
    if (trimmed.empty()) return std::nullopt;
    if (lower_ascii(trimmed) == "root")
        throw Error("chats cannot run as root. Set a non-root Default Session User in Node Settings, then try again");
    return std::string(trimmed);
}

bool conversation_was_rejected(const std::vector<std::string>& lines) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (is_velk_user_line(*it)) continue;
        return it->find("No conversation found with session ID:") != std::string::npos;
    }
    return false;
}

asio::awaitable<wire::ChatInfo> ensure_session(wire::ChatInfo chat, const ChatContext& ctx) {
    auto& state = *ctx.state;
    auto& manager = *state.session_manager;
    if (chat.session_id) {
        std::shared_ptr<sessions::Session> live;
        try {
            live = manager.get_session(*chat.session_id);
        } catch (const std::exception&) {
        }
        if (live) {
            follow_chat_session(chat, *live, ctx);
            co_return chat;
        }
        std::string notice(kAgentStoppedNotice);
        co_await append_chat_interruption_notice(chat.id, chat.provider, std::move(notice), state);
    }
    auto run_as = resolve_chat_run_as_user(ctx.run_as_user);
    co_await ensure_workspace_dir(chat, state);
    if (run_as && chat.workspace_kind != wire::ChatWorkspaceKind::Notes) {
        std::string user = *run_as;
        chat = co_await relocate_for_run_as_user(chat, std::move(user), ctx);
    }

    std::optional<std::string> resume;
    if (chat.provider != wire::AgentProvider::OpenRouter) {
        if (auto stored = db_load_chat_conversation_id(*state.database, chat.id)) {
            if (conversation_was_rejected(db_load_chat_transcript(*state.database, chat.id))) {
                db_clear_chat_conversation_id(*state.database, chat.id, now_utc());
                co_await replicate_chat_record(chat.id, state);
            } else {
                resume = stored;
            }
        }
    }
    auto args = chat_agent_args(chat, ctx.agent_home, state.agent_reach.tls_enabled);

    sessions::SpawnRequest req;
    decltype(req.extra_env)::value_type env;
    env["VELK_CHAT_ID"] = chat.id.to_string();
    env["VELK_DAEMON_SOCKET"] = state.agent_reach.daemon_endpoint;
    if (state.agent_reach.tls_enabled) env["VELK_TLS"] = "1";
    if (chat.provider == wire::AgentProvider::OpenCode && needs_chat_context_server(chat))
        env["OPENCODE_CONFIG_CONTENT"] = opencode_config_content(kChatContextServer, chat_context_server_command(state.agent_reach.tls_enabled));

    req.mode = wire::SessionMode::Sdk;
    req.provider = chat.provider;
    auto bin = agent_bin(manager.agents(), chat.provider);
    if (!bin.empty()) req.command = bin;
    if (!args.empty()) req.arguments = args;
    req.working_dir = chat.workspace_dir;
    if (!trim_unicode_space(chat.title).empty()) req.name = chat.title;
    req.run_as_user = run_as;
    req.resume_id = resume;
    req.extra_env = std::move(env);
    req.chat_id = chat.id;
    req.hidden = true;
    auto info = co_await manager.spawn_session(std::move(req));

    // From here on a failure must not leave the new agent running hidden.
    std::string failure;
    try {
        co_await manager.set_tags(info.id, chat_tags(chat));
        auto updated = db_set_chat_session(*state.database, chat.id, info.id);
        if (!updated) throw Error("chat disappeared while creating its session");
        follow_chat_session(*updated, *manager.get_session(info.id), ctx);
        co_return *updated;
    } catch (const std::exception& e) {
        log::warn(log_target::chats, "stopping a chat agent whose launch failed",
                  {{"chat_id", chat.id.to_string()}, {"session_id", info.id.to_string()}, {"error", e.what()}});
        failure = e.what();
    }
    try {
        co_await manager.kill(info.id);
    } catch (const std::exception&) {
    }
    throw Error(failure);
}

asio::awaitable<wire::ChatInfo> restart_chat_session(const Uuid& chat_id, const ChatContext& ctx) {
    ctx.runtime->abort_capture(chat_id);
    auto chat = require_chat(*ctx.state, chat_id);
    if (chat.session_id) {
        try {
            co_await ctx.state->session_manager->kill(*chat.session_id);
        } catch (const std::exception&) {
        }
    }
    auto cleared = db_set_chat_session(*ctx.state->database, chat_id, std::nullopt);
    if (!cleared) throw Error("chat " + chat_id.to_string() + " disappeared while relinking context");
    co_return co_await ensure_session(*cleared, ctx);
}

}  // namespace velk::chats
