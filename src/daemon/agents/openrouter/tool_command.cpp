#include "daemon/agents/openrouter/tool_command.hpp"

#include <system_error>

#include "daemon/agent_docs/scope_paths.hpp"
#include "daemon/agents/openrouter/openrouter_context.hpp"
#include "platform/program_output.hpp"
#include "platform/runas_helper.hpp"
#include "util/utf8.hpp"

namespace velk::agents::openrouter {

namespace {

constexpr std::size_t kMaxChars = 65536;
// Far more than is ever shown (the text is cut at kMaxChars characters), so the cut stays the same.
constexpr std::size_t kMaxBytesPerStream = 16u << 20;

// The session's (aliased) variables over the environment the command starts from; the
// OpenRouter credentials stay with the daemon.
std::vector<std::pair<std::string, std::string>> child_environment(const EnvMap& session_env) {
    EnvMap overlay = alias_env_map(session_env);
    overlay.erase("OPENROUTER_API_KEY");
    overlay.erase("OPENROUTER_BASE_URL");
    return {overlay.begin(), overlay.end()};
}

}  // namespace

std::string truncate_tool_output(std::string text) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars == kMaxChars) {
            text.resize(i);
            text += "\n[...truncated]";
            return text;
        }
        ++chars;
    }
    return text;
}

ToolResult run_tool_command(const ToolCommand& command, const CancelSignal* cancel) {
    platform::ProgramRun run;
    run.program = command.program;
    run.args = command.args;
    run.working_dir = command.workspace.string();
    if (command.run_as_user) {
        try {
            auto wrapped = platform::runas_helper_path(*command.run_as_user, run.program, run.args, *run.working_dir);
            run.program = std::move(wrapped.program);
            run.args = std::move(wrapped.args);
            run.base_env = std::move(wrapped.environment);
            run.working_dir.reset();  // the helper changes directory as the user
        } catch (const std::exception& e) {
            return {false, e.what()};
        }
    }
    run.env = child_environment(command.env);
    // Its own session, hence its own process group: the whole group goes on a time-out or cancel,
    // and whatever the program left running goes with it when it ends.
    run.new_session = true;
    run.end_group_at_exit = true;
    run.limit = command.time_limit;
    run.max_bytes = kMaxBytesPerStream;
    if (cancel) run.cancel_fd = cancel->fd();

    platform::ProgramOutput out;
    try {
        out = platform::run_program(run);
    } catch (const platform::ProgramTimedOut&) {
        return {false,
                "command timed out after " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(command.time_limit).count()) +
                    " s"};
    } catch (const platform::ProgramCancelled&) {
        return {false, "command cancelled"};
    } catch (const std::system_error& e) {
        return {false, agent_docs::os_error_text(e.code().value())};
    }
    std::string text = utf8_lossy(out.out);
    if (!out.err.empty()) text += "\n[stderr]\n" + utf8_lossy(out.err);
    return {out.exit_code == 0, truncate_tool_output(std::move(text))};
}

}  // namespace velk::agents::openrouter
