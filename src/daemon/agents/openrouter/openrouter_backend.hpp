#pragma once
// The native OpenRouter backend of a structured session: no agent program, the daemon itself
// holds the conversation. A backend serves one turn and rebuilds the conversation from the lines
// that earlier turns published.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/agents/openrouter/openrouter_context.hpp"

namespace velk::agents::openrouter {

struct OpenRouterLaunch {
    std::string working_dir;
    std::vector<std::string> extra_args;    // "--model" and "--velk-permission" are read
    std::vector<std::string> output_lines;  // the session's earlier output, oldest first
    EnvMap env;                             // OPENROUTER_API_KEY, OPENROUTER_BASE_URL, team ids
    std::optional<std::string> run_as_user;
    LineSink publish;
    std::function<void(const json::Value&)> record_usage;
    // The backend has ended: 0 for a finished or cancelled turn, 1 for a failed one, nothing when
    // it was stopped before any turn. Called on the blocking pool, or by the stop of a backend
    // that had no turn.
    std::function<void(std::optional<std::int32_t>)> on_complete;
    std::chrono::milliseconds tool_time_limit = kDefaultToolTimeLimit;
};

// The settings a launch gives: throws velk::Error with the missing-key message when the key is
// absent or blank. The history and the sinks are taken from the launch as well.
OpenRouterContext openrouter_context(OpenRouterLaunch& launch);

class OpenRouterBackend {
public:
    // A backend waiting for its turn's text: it holds no thread until the turn runs.
    static std::shared_ptr<OpenRouterBackend> start(OpenRouterLaunch launch);
    // Releasing the handle cancels a running turn and ends a waiting backend.
    ~OpenRouterBackend();
    OpenRouterBackend(const OpenRouterBackend&) = delete;
    OpenRouterBackend& operator=(const OpenRouterBackend&) = delete;

    // Hands over the turn's text; only the first text a backend receives is used. False when
    // the backend no longer takes input.
    bool deliver(std::string text);
    // Ends a waiting backend without a turn, cancels a running one.
    void stop();
    // Set once the turn's outcome is known (before its result line), else when the backend
    // ends; always before the completion is reported.
    bool exited() const;

    struct Shared;

private:
    explicit OpenRouterBackend(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

// At shutdown: cancels the turns still running and waits for them, up to `limit`.
void cancel_running_openrouter_turns(std::chrono::milliseconds limit);

}  // namespace velk::agents::openrouter
