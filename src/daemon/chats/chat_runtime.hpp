#pragma once
// What the chat handlers share while the daemon runs: one lock per chat, the capture task of
// each chat's agent session and the watcher of each chat's workspace.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/core/async_semaphore.hpp"
#include "util/uuid.hpp"

namespace velk {
struct DaemonContext;
}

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
    boost::asio::awaitable<AsyncSemaphore::Permit> lock_chat(const Uuid& chat_id);

    struct Capture {
        Uuid session_id;
        ChatTask task;
    };
    // The registry of capture tasks; one entry per chat.
    std::mutex capture_mutex;
    std::map<Uuid, Capture> captures;
    // Removes and stops the chat's capture task, if any.
    void abort_capture(const Uuid& chat_id);

    std::mutex watcher_mutex;
    std::map<Uuid, ChatTask> watchers;
    void abort_watcher(const Uuid& chat_id);

    void abort_all();

private:
    std::mutex locks_mutex_;
    std::map<Uuid, std::shared_ptr<AsyncSemaphore>> locks_;
};

// Starts `task` (given the handle's `aborted` flag) on a strand of `executor`; the handle stops it.
ChatTask spawn_chat_task(boost::asio::any_io_executor executor,
                         std::function<boost::asio::awaitable<void>(std::shared_ptr<std::atomic<bool>>)> task);

}  // namespace velk::chats
