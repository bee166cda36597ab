#include "daemon/agents/openrouter/openrouter_backend.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "daemon/agents/openrouter/openrouter_turn.hpp"
#include "daemon/core/log.hpp"
#include "util/error.hpp"

namespace velk::agents::openrouter {

namespace {

constexpr std::string_view kLog = "velk_daemon::agents::openrouter";

bool blank(std::string_view s) { return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

// The second member of the first pair that starts with `flag`.
std::optional<std::string> flag_value(const std::vector<std::string>& args, std::string_view flag) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == flag) return args[i + 1];
    }
    return std::nullopt;
}

}  // namespace

struct OpenRouterBackend::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::optional<std::string> input;
    bool closed = false;
    CancelSignal cancel;
    std::atomic<bool> exited{false};
};

OpenRouterContext openrouter_context(OpenRouterLaunch& launch) {
    auto key = launch.env.find("OPENROUTER_API_KEY");
    if (key == launch.env.end() || blank(key->second)) {
        throw Error("OpenRouter API key is not configured; set OPENROUTER_API_KEY or [openrouter].api_key in config.toml");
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
    auto context = std::make_shared<OpenRouterContext>(openrouter_context(launch));
    auto shared = std::make_shared<Shared>();
    context->ending = [weak = std::weak_ptr<Shared>(shared)] {
        if (auto s = weak.lock()) s->exited.store(true, std::memory_order_release);
    };
    auto on_complete = std::move(launch.on_complete);
    std::thread([shared, context, on_complete] {
        std::optional<std::string> text;
        {
            std::unique_lock lock(shared->mutex);
            shared->wake.wait(lock, [&] { return shared->input.has_value() || shared->closed; });
            text = std::move(shared->input);
        }
        std::optional<std::int32_t> code;
        if (text) {
            try {
                run_openrouter_turn(*context, *text, shared->cancel);
                code = 0;
            } catch (const std::exception& e) {
                log::error(kLog, "native OpenRouter turn failed", {{"error", e.what()}});
                code = 1;
            }
        }
        shared->exited.store(true, std::memory_order_release);
        if (on_complete) on_complete(code);
    }).detach();
    return std::shared_ptr<OpenRouterBackend>(new OpenRouterBackend(std::move(shared)));
}

OpenRouterBackend::~OpenRouterBackend() { stop(); }

bool OpenRouterBackend::deliver(std::string text) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed || shared_->input || shared_->exited.load()) return false;
    shared_->input = std::move(text);
    shared_->wake.notify_all();
    return true;
}

void OpenRouterBackend::stop() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->closed = true;
        shared_->wake.notify_all();
    }
    shared_->cancel.fire();
}

bool OpenRouterBackend::exited() const { return shared_->exited.load(std::memory_order_acquire); }

}  // namespace velk::agents::openrouter
