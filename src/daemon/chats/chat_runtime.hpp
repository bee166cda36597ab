#pragma once
// What the chat handlers share while the daemon runs: one lock per chat, the capture task of
// each chat's agent session and the watcher of each chat's workspace, each kept by its one rule.
#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/core/async_semaphore.hpp"
#include "daemon/core/task_scope.hpp"
#include "util/awaitable.hpp"
#include "util/uuid.hpp"

namespace velk::chats {

// A task that can be stopped from outside; `finished` is set by the task when it ends, `aborted`
// as soon as it is told to stop (before the stop reaches it).
struct ChatTask {
    std::function<void()> abort;
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> aborted = std::make_shared<std::atomic<bool>>(false);
    bool is_finished() const { return finished->load(); }
};

class ChatRuntime {
public:
    // Held from reading a chat to saving it, so two requests never interleave on one chat.
    boost::asio::awaitable<AsyncSemaphore::Permit> lock_chat(Uuid chat_id);

    // One capture per chat, following one session: a running capture of `session_id` stays;
    // otherwise the chat's capture is stopped and `start` gives the new one.
    void follow_session(const Uuid& chat_id, const Uuid& session_id, const std::function<ChatTask()>& start);
    // Removes and stops the chat's capture task, if any.
    void abort_capture(const Uuid& chat_id);

    // One watcher per chat: true while the chat's watcher runs; one that has finished is let go.
    bool watcher_running(const Uuid& chat_id);
    // `task` becomes the chat's watcher; one put there meanwhile is stopped.
    void replace_watcher(const Uuid& chat_id, ChatTask task);
    void abort_watcher(const Uuid& chat_id);

    // Stops every task and watcher; what they left running is then joined.
    void abort_all();
    boost::asio::awaitable<void> join_for(std::chrono::steady_clock::duration limit);
    // Where the chats' tasks (captures, workspace passes) run, ended by abort_all.
    TaskScope& tasks() { return tasks_; }

private:
    struct Capture {
        Uuid session_id;
        ChatTask task;
    };

    std::mutex locks_mutex_;
    std::map<Uuid, std::shared_ptr<AsyncSemaphore>> locks_;
    std::mutex capture_mutex_;
    std::map<Uuid, Capture> captures_;
    std::mutex watcher_mutex_;
    std::map<Uuid, ChatTask> watchers_;
    TaskScope tasks_;
};

// Starts `task` (given the handle's `aborted` flag) on a strand of `executor`, in a scope of its
// own below `tasks`; the handle stops it.
ChatTask spawn_chat_task(TaskScope& tasks, boost::asio::any_io_executor executor,
                         std::function<boost::asio::awaitable<void>(std::shared_ptr<std::atomic<bool>>)> task);

}  // namespace velk::chats
