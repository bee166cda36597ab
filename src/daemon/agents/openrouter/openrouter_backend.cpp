/*
 * Runs a session's single turn inside the daemon, on the blocking pool. A launch becomes a context
 * inside a shared state, which the handle and the pool task both own, so a running turn can
 * outlive its handle. Delivering a text and stopping compete for one flag under a mutex: whichever
 * comes first decides whether a turn runs or the backend ends without one. Running turns are also
 * listed process-wide, so that shutdown can cancel them and wait.
 */
#include "daemon/agents/openrouter/openrouter_backend.hpp"

#include <boost/asio/post.hpp>

#include <condition_variable>
#include <mutex>
#include <set>

#include "daemon/agents/openrouter/openrouter_turn.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/runtime.hpp"
#include "util/error.hpp"

namespace velk::agents::openrouter {

namespace {

constexpr std::string_view kLog = "velk_daemon::agents::openrouter";

bool blank(std::string_view s) { return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

// The second member of the first pair that starts with `flag`.
std::optional<std::string> flag_value(const std::vector<std::string>& args, std::string_view flag) {
    // The bound keeps i + 1 inside the list, so a flag in last place has no value: {"--model"}
    // gives nothing, {"--model", "m"} gives "m".
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == flag) return args[i + 1];
    }
    return std::nullopt;
}

}  // namespace

struct OpenRouterBackend::Shared {
    std::mutex mutex;
    // A turn was handed over, or the backend was stopped first.
    bool taken = false;
    CancelSignal cancel;
    std::atomic<bool> exited{false};
    std::shared_ptr<OpenRouterContext> context;
    std::function<void(std::optional<std::int32_t>)> on_complete;

    void end(std::optional<std::int32_t> code) {
        exited.store(true, std::memory_order_release);
        if (on_complete) on_complete(code);
    }
};

namespace {

// The turns running on the blocking pool. A backend's turn is its only work; at shutdown the
// running turns are cancelled and waited for, so none reports into a daemon that has gone.
class RunningTurns {
public:
    void add(const std::shared_ptr<OpenRouterBackend::Shared>& turn) {
        std::lock_guard lock(mutex_);
        // A raw pointer is enough: the pool task owns the state until after remove() has dropped
        // its entry.
        turns_.insert(turn.get());
    }
    void remove(OpenRouterBackend::Shared* turn) {
        std::lock_guard lock(mutex_);
        turns_.erase(turn);
        if (turns_.empty()) none_.notify_all();
    }
    bool cancel_and_wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        // Firing under the lock keeps each pointer valid, because remove() needs the same mutex;
        // the wait then releases it so that finishing turns can leave.
        for (auto* turn : turns_) turn->cancel.fire();
        return none_.wait_for(lock, limit, [&] { return turns_.empty(); });
    }

private:
    std::mutex mutex_;
    std::condition_variable none_;
    std::set<OpenRouterBackend::Shared*> turns_;
};

RunningTurns& running_turns() {
    static auto* turns = new RunningTurns;  // outlives every pool task
    return *turns;
}

void run_turn(const std::shared_ptr<OpenRouterBackend::Shared>& shared, const std::string& text) {
    std::optional<std::int32_t> code;
    try {
        run_openrouter_turn(*shared->context, text, shared->cancel);
        code = 0;
    } catch (const std::exception& e) {
        log::error(kLog, "native OpenRouter turn failed", {{"error", e.what()}});
        code = 1;
    }
    shared->end(code);
}

}  // namespace

void cancel_running_openrouter_turns(std::chrono::milliseconds limit) {
    if (!running_turns().cancel_and_wait(limit)) log::warn(kLog, "OpenRouter turns still running at shutdown");
}

// Order matters here: the key and the base address are read through iterators into launch.env, so
// the environment is moved out only near the end. on_complete stays in the launch for start() to
// take.
OpenRouterContext openrouter_context(OpenRouterLaunch& launch) {
    auto key = launch.env.find("OPENROUTER_API_KEY");
    if (key == launch.env.end() || blank(key->second)) {
        throw Error(
            "OpenRouter API key is not configured; set OPENROUTER_API_KEY or [openrouter].api_key in config.toml");
    }
    OpenRouterContext context;
    context.api_key = key->second;
    if (auto base = launch.env.find("OPENROUTER_BASE_URL"); base != launch.env.end()) context.base_url = base->second;
    if (auto model = flag_value(launch.extra_args, "--model")) context.model = *model;
    if (auto mode = flag_value(launch.extra_args, "--velk-permission")) {
        context.permission = *mode == "plan"           ? Permission::plan
                             : *mode == "accept_edits" ? Permission::accept_edits
                                                       : Permission::automatic;
    }
    std::error_code ec;
    std::filesystem::path dir = launch.working_dir;
    // The error_code overload reports failure instead of throwing, so a working directory that is
    // unset, missing or not a directory falls back to the temporary directory.
    if (!launch.working_dir.empty() && std::filesystem::is_directory(dir, ec)) {
        context.workspace = std::filesystem::absolute(dir, ec);
    } else {
        context.workspace = std::filesystem::temp_directory_path(ec);
    }
    context.history = history_from_lines(launch.output_lines);
    context.run_as_user = launch.run_as_user;
    context.publish = std::move(launch.publish);
    context.record_usage = std::move(launch.record_usage);
    context.env = std::move(launch.env);
    context.tool_time_limit = launch.tool_time_limit;
    return context;
}

std::shared_ptr<OpenRouterBackend> OpenRouterBackend::start(OpenRouterLaunch launch) {
    auto shared = std::make_shared<Shared>();
    // A missing key throws here, before any backend exists, so the failure reaches the caller of
    // start() and on_complete is not called.
    shared->context = std::make_shared<OpenRouterContext>(openrouter_context(launch));
    // The state owns the context that holds this callback; a strong pointer would form a cycle and
    // neither would be freed.
    shared->context->ending = [weak = std::weak_ptr<Shared>(shared)] {
        if (auto s = weak.lock()) s->exited.store(true, std::memory_order_release);
    };
    shared->on_complete = std::move(launch.on_complete);
    return std::shared_ptr<OpenRouterBackend>(new OpenRouterBackend(std::move(shared)));
}

OpenRouterBackend::~OpenRouterBackend() { stop(); }

bool OpenRouterBackend::deliver(std::string text) {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->taken || shared_->exited.load()) return false;
        shared_->taken = true;
    }
    // The turn blocks on its requests and tools: it runs on the blocking pool, and the backend
    // waits for it with no thread of its own.
    running_turns().add(shared_);
    // The turn is registered before it is posted; otherwise a quick task could remove itself first
    // and leave a stale pointer in the list. Removal follows run_turn, so a turn gone from the
    // list has already reported its completion.
    asio::post(blocking_pool().get_executor(), [shared = shared_, text = std::move(text)] {
        run_turn(shared, text);
        running_turns().remove(shared.get());
    });
    return true;
}

void OpenRouterBackend::stop() {
    bool waiting = false;
    {
        std::lock_guard lock(shared_->mutex);
        waiting = !shared_->taken;
        shared_->taken = true;
    }
    if (waiting) {
        // Called after the mutex is released, so a completion callback that calls stop() or
        // deliver() does not deadlock. A second stop finds taken set and only fires the cancel
        // signal.
        shared_->end(std::nullopt);
        return;
    }
    shared_->cancel.fire();
}

bool OpenRouterBackend::exited() const { return shared_->exited.load(std::memory_order_acquire); }

}  // namespace velk::agents::openrouter
