#include "daemon/chats/chat_workspace_ready.hpp"

#include <filesystem>

#include "daemon/chats/chat_journal.hpp"
#include "daemon/chats/chat_needs.hpp"
#include "daemon/chats/chat_relocation.hpp"
#include "daemon/chats/chat_store.hpp"
#include "daemon/chats/chat_workspace.hpp"
#include "daemon/config/config_paths.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/notes/notes_vault.hpp"
#include "util/error.hpp"
#include "wire/server_message.hpp"

namespace velk::chats {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace sm = wire::server_message;

asio::awaitable<wire::ChatInfo> ready_chat_workspace(wire::ChatInfo chat, std::optional<std::string> run_as,
                                                     ChatNeeds state, Lasting<ChatRuntime> runtime) {
    if (chat.workspace_kind == wire::ChatWorkspaceKind::Notes) {
        auto dir = chat.workspace_dir;
        auto job = [dir] {
            auto vault = notes::open_notes_vault(dir);
            if (const auto* err = notes::error_of(vault)) throw Error(*err);
        };
        co_await run_blocking(std::move(job));
        co_return chat;
    }
    // A dedicated or design workspace missing on disk is rebuilt from its stored entries.
    std::error_code ec;
    if (!fs::exists(chat.workspace_dir, ec)) {
        auto record = db_load_chat_record(*state.database, chat.id);
        std::vector<wire::ChatWorkspaceEntry> entries;
        if (record) entries = std::move(record->workspace_entries);
        auto root = chat.workspace_dir;
        auto job = [root, entries = std::move(entries)] { materialize_workspace_entries(root, entries, {}); };
        co_await run_blocking(std::move(job));
    }
    if (!run_as) co_return chat;

    // A workspace in the data directory is out of the run-as user's reach: it moves into the
    // user's home (rebuilt there when it was missing, as the rebuild above runs first).
    auto user = *run_as;
    auto from = chat.workspace_dir;
    auto data_dir = ensure_data_dir();
    auto relocate = [from, data_dir, user] { return move_workspace_into_user_home(from, data_dir, user); };
    auto moved = co_await run_blocking(std::move(relocate));
    if (!moved) co_return chat;
    // The old watcher followed the old place; the caller's watch starts again at the new one.
    runtime->abort_watcher(chat.id);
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

}  // namespace velk::chats
