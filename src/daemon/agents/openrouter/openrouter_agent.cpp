/*
 * Connects the OpenRouter backend to the daemon's session interfaces. Starting a session
 * translates the launch data into the backend's own form and supplies three callbacks, through
 * which output lines, token usage and completion flow back to the session. Messages go the other
 * way through a thin adapter that turns a refused delivery into an exception. The module registers
 * the settings handlers and cancels running turns when the daemon stops.
 */
#include "daemon/agents/openrouter/openrouter_agent.hpp"

#include <cstdlib>

#include "daemon/agents/openrouter/openrouter_backend.hpp"
#include "daemon/agents/openrouter/openrouter_settings.hpp"
#include "daemon/sessions/agent_backend.hpp"
#include "daemon/sessions/agent_usage.hpp"
#include "daemon/sessions/output_stream.hpp"
#include "util/error.hpp"

namespace velk::agents::openrouter {

namespace {

namespace asio = boost::asio;

// Anything but an unsigned integer, including a missing key or a `tokens` that is not an object,
// counts as 0, so incomplete usage data never fails a turn.
std::uint64_t count_at(const json::Value& tokens, std::string_view key) {
    const json::Value* v = tokens.kind() == json::Kind::Object ? tokens.find(key) : nullptr;
    return v && v->kind() == json::Kind::U64 ? v->as_u64() : 0;
}

// One finished request of the turn: its tokens are in play now and add to the totals.
void record_step_finish(sessions::AgentUsageCell& usage, const json::Value& line) {
    const json::Value* part = line.find("part");
    const json::Value* tokens = part ? part->find("tokens") : nullptr;
    if (!tokens) return;
    std::uint64_t input = count_at(*tokens, "input");
    // Reasoning counts as output, and cache reads and writes count as input. With input 100, cache
    // read 900 and write 50, output 40 and reasoning 10, the step has 1050 in and 50 out: the
    // context becomes 1100, replacing the old value, while the totals grow by 1050 and 50.
    std::uint64_t output = count_at(*tokens, "output") + count_at(*tokens, "reasoning");
    if (const json::Value* cache = tokens->find("cache")) input += count_at(*cache, "read") + count_at(*cache, "write");
    usage.change([&](sessions::AgentUsage& value) {
        value.context_tokens = input + output;
        value.total_input_tokens += input;
        value.total_output_tokens += output;
        value.turns += 1;
    });
}

class OpenRouterAgentBackend final : public sessions::AgentBackend {
public:
    explicit OpenRouterAgentBackend(std::shared_ptr<OpenRouterBackend> inner) : inner_(std::move(inner)) {}

    // The inner backend only says that it refused the text. Asking exited() afterwards separates a
    // backend that has ended from one busy with a turn, which the caller sees as TurnBusy.
    asio::awaitable<void> deliver(std::string text) override {
        if (inner_->deliver(std::move(text))) co_return;
        if (inner_->exited()) throw Error("the OpenRouter backend has ended");
        throw sessions::TurnBusy("a turn is already running");
    }
    void stop() override { inner_->stop(); }
    bool exited() const override { return inner_->exited(); }

private:
    std::shared_ptr<OpenRouterBackend> inner_;
};

class OpenRouterModule final : public DaemonModule {
public:
    explicit OpenRouterModule(NeedsOf<OpenRouterNeeds> needs) : needs_(needs) {}

    std::string_view name() const override { return "openrouter"; }
    void register_handlers(rpc::HandlerTable& table) override { register_openrouter_settings(table, needs_); }
    void stop() override { cancel_running_openrouter_turns(std::chrono::seconds(10)); }

private:
    NeedsOf<OpenRouterNeeds> needs_;
};

}  // namespace

asio::awaitable<std::shared_ptr<sessions::AgentBackend>> start_openrouter_backend(sessions::BackendLaunch launch) {
    OpenRouterLaunch l;
    l.working_dir = launch.working_dir;
    l.extra_args = std::move(launch.extra_args);
    l.output_lines = std::move(launch.history);
    l.env = EnvMap(launch.env.begin(), launch.env.end());
    // The API's address may also come from the daemon's own environment, like its key.
    if (!l.env.contains("OPENROUTER_BASE_URL")) {
        // Only fills a gap: a value in the session's own environment takes precedence.
        if (const char* base = std::getenv("OPENROUTER_BASE_URL")) l.env["OPENROUTER_BASE_URL"] = base;
    }
    l.run_as_user = launch.run_as_user;
    // This and the next two callbacks hold their own copies of the handles instead of referring to
    // `launch`, which is gone once this coroutine ends while the backend goes on calling them.
    // Each handle may be empty, and then the event is dropped.
    l.publish = [output = launch.output](std::string line) {
        if (output) output->publish(std::move(line));
    };
    l.record_usage = [usage = launch.usage](const json::Value& step_finish) {
        if (usage) record_step_finish(*usage, step_finish);
    };
    l.on_complete = [completion = launch.completion](std::optional<std::int32_t> code) {
        if (completion) completion->complete(code);
    };
    co_return std::make_shared<OpenRouterAgentBackend>(OpenRouterBackend::start(std::move(l)));
}

std::unique_ptr<DaemonModule> make_openrouter_module(NeedsOf<OpenRouterNeeds> needs) {
    return std::make_unique<OpenRouterModule>(needs);
}

}  // namespace velk::agents::openrouter
