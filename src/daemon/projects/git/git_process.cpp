/*
 * Translates a GitCommand into a platform program run, waits for it, and turns a timeout or a
 * failed start into an Error with a readable message. A non-zero exit is not an error here; the
 * caller reads exit_code.
 */
#include "daemon/projects/git/git_process.hpp"

#include <cstdint>
#include <system_error>

#include "daemon/agent_docs/scope_paths.hpp"
#include "platform/program_output.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace velk::projects::git {

GitOutput spawn_git_output(const GitCommand& command, std::chrono::milliseconds limit) {
    platform::ProgramRun run;
    run.program = command.program;
    run.args = command.args;
    run.working_dir = command.working_dir;
    run.env = command.env;
    run.base_env = command.base_env;
    run.new_session = true;
    run.limit = limit;
    // The largest value the field can hold, so a long diff is not held to a smaller size limit.
    run.max_bytes = SIZE_MAX;
    platform::ProgramOutput out;
    try {
        out = platform::run_program(run);
    } catch (const platform::ProgramTimedOut&) {
        // Rounds down to whole seconds: 1500 ms is reported as 1 s.
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
        throw Error("git timed out after " + std::to_string(secs) + " s");
    } catch (const std::system_error& e) {
        throw Error("failed to spawn git: " + agent_docs::os_error_text(e.code().value()));
    }
    GitOutput result;
    result.stdout_bytes = std::move(out.out);
    result.stderr_text = utf8_lossy(out.err);
    result.exit_code = out.exit_code;
    return result;
}

}  // namespace velk::projects::git
