#include "daemon/chats/chat_runtime.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace velk::chats {

namespace asio = boost::asio;

asio::awaitable<AsyncSemaphore::Permit> ChatRuntime::lock_chat(const Uuid& chat_id) {
    std::shared_ptr<AsyncSemaphore> lock;
    {
        std::lock_guard guard(locks_mutex_);
        auto& slot = locks_[chat_id];
        if (!slot) slot = std::make_shared<AsyncSemaphore>(1);
        lock = slot;
    }
    co_return co_await lock->acquire();
}

void ChatRuntime::abort_capture(const Uuid& chat_id) {
    std::optional<ChatTask> task;
    {
        std::lock_guard lock(capture_mutex);
        auto it = captures.find(chat_id);
        if (it == captures.end()) return;
        task = std::move(it->second.task);
        captures.erase(it);
    }
    if (task->abort) task->abort();
}

void ChatRuntime::abort_watcher(const Uuid& chat_id) {
    std::optional<ChatTask> task;
    {
        std::lock_guard lock(watcher_mutex);
        auto it = watchers.find(chat_id);
        if (it == watchers.end()) return;
        task = std::move(it->second);
        watchers.erase(it);
    }
    if (task->abort) task->abort();
}

void ChatRuntime::abort_all() {
    std::map<Uuid, Capture> c;
    std::map<Uuid, ChatTask> w;
    {
        std::lock_guard lock(capture_mutex);
        c.swap(captures);
    }
    {
        std::lock_guard lock(watcher_mutex);
        w.swap(watchers);
    }
    for (auto& [_, e] : c)
        if (e.task.abort) e.task.abort();
    for (auto& [_, t] : w)
        if (t.abort) t.abort();
}

namespace {

asio::awaitable<void> run_chat_task(std::function<asio::awaitable<void>(std::shared_ptr<std::atomic<bool>>)> task,
                                    std::shared_ptr<std::atomic<bool>> aborted, std::shared_ptr<std::atomic<bool>> finished) {
    try {
        co_await task(aborted);
    } catch (...) {
    }
    finished->store(true);
}

}  // namespace

ChatTask spawn_chat_task(asio::any_io_executor executor,
                         std::function<asio::awaitable<void>(std::shared_ptr<std::atomic<bool>>)> task) {
    auto strand = asio::make_strand(executor);
    auto signal = std::make_shared<asio::cancellation_signal>();
    ChatTask handle;
    asio::co_spawn(strand, run_chat_task(std::move(task), handle.aborted, handle.finished),
                   asio::bind_cancellation_slot(signal->slot(), [signal](const std::exception_ptr&) {}));
    handle.abort = [strand, signal, aborted = handle.aborted] {
        aborted->store(true);
        asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
    };
    return handle;
}

}  // namespace velk::chats
