/*
 * Keeps the running side of chats: a lock, a capture task and a workspace watcher for each chat
 * id, in three maps that each have their own mutex. Tasks come from spawn_chat_task as a handle
 * with a stop function and two flags, and the maps hold those handles. Replacing or removing an
 * entry stops the task behind it. At shutdown abort_all comes first and join_for afterwards waits
 * for what is still ending.
 */
#include "daemon/chats/chat_runtime.hpp"

#include <boost/asio/strand.hpp>

namespace velk::chats {

namespace asio = boost::asio;

asio::awaitable<AsyncSemaphore::Permit> ChatRuntime::lock_chat(Uuid chat_id) {
    std::shared_ptr<AsyncSemaphore> lock;
    {
        // The mutex covers only the map lookup. Waiting for the chat's semaphore happens after it
        // is released, so a busy chat does not hold up requests for other chats.
        std::lock_guard guard(locks_mutex_);
        auto& slot = locks_[chat_id];
        if (!slot) slot = std::make_shared<AsyncSemaphore>(1);
        lock = slot;
    }
    co_return co_await lock->acquire();
}

void ChatRuntime::follow_session(const Uuid& chat_id, const Uuid& session_id, const std::function<ChatTask()>& start) {
    std::lock_guard lock(capture_mutex_);
    auto it = captures_.find(chat_id);
    if (it != captures_.end()) {
        // A finished capture does not count, so the same session gets a new one. For a different
        // session the old capture is stopped even while it runs.
        if (it->second.session_id == session_id && !it->second.task.is_finished()) return;
        if (it->second.task.abort) it->second.task.abort();
        captures_.erase(it);
    }
    // Started under the lock: two requests for one chat never both start one.
    captures_.emplace(chat_id, Capture{session_id, start()});
}

void ChatRuntime::abort_capture(const Uuid& chat_id) {
    std::optional<ChatTask> task;
    {
        std::lock_guard lock(capture_mutex_);
        auto it = captures_.find(chat_id);
        if (it == captures_.end()) return;
        // Moved out so that the stop function runs after the mutex is released.
        task = std::move(it->second.task);
        captures_.erase(it);
    }
    if (task->abort) task->abort();
}

bool ChatRuntime::watcher_running(const Uuid& chat_id) {
    std::lock_guard lock(watcher_mutex_);
    auto it = watchers_.find(chat_id);
    if (it == watchers_.end()) return false;
    if (!it->second.is_finished()) return true;
    // Finished watchers are not cleared when they end but here, when somebody next asks.
    watchers_.erase(it);
    return false;
}

void ChatRuntime::replace_watcher(const Uuid& chat_id, ChatTask task) {
    std::optional<ChatTask> replaced;
    {
        std::lock_guard lock(watcher_mutex_);
        auto it = watchers_.find(chat_id);
        if (it != watchers_.end()) replaced = std::move(it->second);
        watchers_[chat_id] = std::move(task);
    }
    if (replaced && replaced->abort) replaced->abort();
}

void ChatRuntime::abort_watcher(const Uuid& chat_id) {
    std::optional<ChatTask> task;
    {
        std::lock_guard lock(watcher_mutex_);
        auto it = watchers_.find(chat_id);
        if (it == watchers_.end()) return;
        task = std::move(it->second);
        watchers_.erase(it);
    }
    if (task->abort) task->abort();
}

// Empties both maps under their locks, stops the tasks outside them, and closes the common scope
// last.
void ChatRuntime::abort_all() {
    std::map<Uuid, Capture> c;
    std::map<Uuid, ChatTask> w;
    {
        std::lock_guard lock(capture_mutex_);
        c.swap(captures_);
    }
    {
        std::lock_guard lock(watcher_mutex_);
        w.swap(watchers_);
    }
    for (auto& [_, e] : c)
        if (e.task.abort) e.task.abort();
    for (auto& [_, t] : w)
        if (t.abort) t.abort();
    tasks_.close();
}

asio::awaitable<void> ChatRuntime::join_for(std::chrono::steady_clock::duration limit) {
    const bool ended = co_await tasks_.join_for(limit);
    // Tasks that outlast the limit are cancelled instead of being waited for any longer.
    if (!ended) tasks_.cancel();
}

namespace {

asio::awaitable<void> run_chat_task(std::function<asio::awaitable<void>(std::shared_ptr<std::atomic<bool>>)> task,
                                    std::shared_ptr<std::atomic<bool>> aborted,
                                    std::shared_ptr<std::atomic<bool>> finished) {
    try {
        co_await task(aborted);
    } catch (...) {
    }
    // Reached after an exception too, so a task that failed does not look as if it were still
    // running.
    finished->store(true);
}

}  // namespace

ChatTask spawn_chat_task(TaskScope& tasks, asio::any_io_executor executor,
                         std::function<asio::awaitable<void>(std::shared_ptr<std::atomic<bool>>)> task) {
    // A scope for this task alone lets the handle stop it without closing the scope shared with
    // the other tasks.
    auto scope = std::make_shared<TaskScope>(tasks);
    ChatTask handle;
    scope->spawn(asio::make_strand(executor), run_chat_task(std::move(task), handle.aborted, handle.finished));
    handle.abort = [scope, aborted = handle.aborted] {
        aborted->store(true);
        scope->close();
    };
    return handle;
}

}  // namespace velk::chats
