#include "daemon/chats/chat_workspace_sync.hpp"

#include "daemon/chats/chat_journal.hpp"
#include "daemon/chats/chat_needs.hpp"
#include "daemon/chats/chat_store.hpp"
#include "daemon/chats/chat_workspace.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/debounce.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/sessions/session_control.hpp"
#include "platform/file_watcher.hpp"
#include "wire/json_text.hpp"
#include "wire/server_message.hpp"
#include "wire/state_mutation.hpp"

namespace velk::chats {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kWorkspaceChangeDebounce{300};

bool same_entries(const std::vector<wire::ChatWorkspaceEntry>& a, const std::vector<wire::ChatWorkspaceEntry>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].path != b[i].path || a[i].is_dir != b[i].is_dir || a[i].content != b[i].content ||
            a[i].executable != b[i].executable)
            return false;
    return true;
}

// A change worth a pass: some path of it lies outside ignored folders and is no "tmp" file.
bool relevant(const platform::FileEvent& event) {
    if (event.kind == platform::FileEventKind::access) return false;
    for (const auto& p : event.paths) {
        bool ignored = p.extension() == ".tmp";
        for (const auto& part : p)
            if (is_ignored_workspace_dir(part.string())) ignored = true;
        if (!ignored) return true;
    }
    return false;
}

// The watcher and its quiet window, kept alive by the registry entry's abort closure.
struct WorkspaceWatch {
    std::unique_ptr<Debounce> debounce;
    std::unique_ptr<platform::FileWatcher> watcher;
    ~WorkspaceWatch() {
        watcher.reset();
        if (debounce) debounce->stop();
    }
};

asio::awaitable<void> workspace_pass(std::weak_ptr<ChatNeeds> weak, Uuid id, std::string dir);

}  // namespace

asio::awaitable<bool> publish_chat_workspace(ChatNeeds state, Uuid chat_id, std::string workspace_dir) {
    auto job = [workspace_dir] { return collect_chat_workspace_entries(workspace_dir); };
    auto snapshot = co_await run_blocking(std::move(job));
    auto record = db_load_chat_record(*state.database, chat_id);
    if (record && same_entries(record->workspace_entries, snapshot)) co_return false;
    if (state.cluster->keeps_replicated_state()) {
        // The list travels as one peer frame: refuse one that cannot fit before storing it.
        const auto size = wire::to_json_text(snapshot).size();
        if (size + 4096 > kPeerMessageLimit)
            throw Error("chat workspace is too large to replicate (" + std::to_string(size) +
                        " bytes; a peer message carries at most " + std::to_string(kPeerMessageLimit) + ")");
    }
    const auto now = now_utc();
    db_replace_chat_workspace_entries(*state.database, chat_id, snapshot, now);
    if (state.cluster->keeps_replicated_state()) {
        wire::state_mutation::ChatWorkspaceUpdated m;
        m.chat_id = chat_id;
        m.updated_at = now;
        m.entries = std::move(snapshot);
        wire::StateMutation change(std::move(m));
        co_await state.cluster->apply_and_gossip_mutation(std::move(change));
    }
    if (auto chat = db_load_chat(*state.database, chat_id))
        push_chat_change(state, wire::ServerMessage(wire::server_message::ChatUpdated{std::move(*chat)}));
    co_return true;
}

namespace {

asio::awaitable<void> workspace_pass(std::weak_ptr<ChatNeeds> weak, Uuid id, std::string dir) {
    auto s = weak.lock();
    if (!s) co_return;
    try {
        co_await publish_chat_workspace(*s, id, dir);
    } catch (const std::exception& e) {
        log::warn(log_target::chats, "failed to replicate chat workspace change",
                  {{"chat_id", id.to_string()}, {"error", e.what()}});
    }
}

}  // namespace

asio::awaitable<void> watch_chat_workspace(std::shared_ptr<ChatNeeds> state, std::shared_ptr<ChatRuntime> runtime,
                                           wire::ChatInfo chat) {
    if (chat.workspace_kind == wire::ChatWorkspaceKind::Notes) co_return;
    if (runtime->watcher_running(chat.id)) co_return;
    const auto id = chat.id;
    const auto dir = chat.workspace_dir;
    try {
        co_await publish_chat_workspace(*state, id, dir);
    } catch (const std::exception& e) {
        log::warn(log_target::chats, "failed to reconcile shared chat workspace before watching",
                  {{"chat_id", id.to_string()}, {"error", e.what()}});
    }
    auto watch = std::make_shared<WorkspaceWatch>();
    auto executor = state->session_control->executor();
    std::weak_ptr<ChatNeeds> weak = state;
    std::weak_ptr<ChatRuntime> owner = runtime;
    watch->debounce = std::make_unique<Debounce>(executor, kWorkspaceChangeDebounce, [weak, owner, id, dir, executor] {
        if (auto rt = owner.lock())
            rt->tasks().spawn(executor, workspace_pass(weak, id, dir), TaskScope::Work::request);
    });
    ChatTask task;
    try {
        auto* debounce = watch->debounce.get();
        watch->watcher = platform::make_file_watcher(
            [debounce](const platform::FileEvent& e) {
                if (relevant(e)) debounce->notify();
            },
            [](const std::string&) {},
            [](const fs::path& d) { return is_ignored_workspace_dir(d.filename().string()); });
        watch->watcher->watch(dir, true);
    } catch (const std::exception& e) {
        log::warn(log_target::chats, "failed to watch shared chat workspace",
                  {{"chat_id", id.to_string()}, {"error", e.what()}});
        task.finished->store(true);
        co_return;
    }
    auto finished = task.finished;
    task.abort = [watch, finished]() mutable {
        finished->store(true);
        watch.reset();
    };
    runtime->replace_watcher(id, std::move(task));
}

}  // namespace velk::chats
