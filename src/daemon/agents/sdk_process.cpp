/*
 * Runs an agent program on pipes and carries user turns and permission answers to it.
 * SdkProcess::start builds the command line and environment, spawns the program on the blocking
 * pool, then starts two output readers and an exit watcher that share state with the returned
 * object through shared pointers. Turns and answers both go through write_agent_line to one
 * StdinWriter, whose lock keeps lines from mixing. Ending works the other way round: stop only
 * signals, and the exit watcher marks the process as exited.
 */
#include "daemon/agents/sdk_process.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "daemon/agents/agent_json.hpp"
#include "daemon/agents/sdk_streams.hpp"
#include "daemon/core/env_alias.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/sessions/output_stream.hpp"
#include "daemon/sessions/session.hpp"
#include "platform/piped_process.hpp"
#include "platform/runas_helper.hpp"
#include "platform/workload_cgroup.hpp"
#include "wire/json/writer.hpp"

// Read by child_environment when the launch brings no environment of its own.
extern char** environ;

namespace velk::agents {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::string provider_label(wire::AgentProvider p) {
    switch (p) {
        case wire::AgentProvider::Claude: return "claude";
        case wire::AgentProvider::Codex: return "codex";
        case wire::AgentProvider::OpenCode: return "opencode";
        case wire::AgentProvider::OpenRouter: return "openrouter";
    }
    return "claude";
}

std::string spawn_failure_text(wire::AgentProvider p, const std::string& program) {
    switch (p) {
        case wire::AgentProvider::Codex:
            return "failed to spawn codex CLI (" + program +
                   "). Is it installed and in PATH? Install via: npm install -g @openai/codex";
        case wire::AgentProvider::OpenCode:
            return "failed to spawn opencode CLI (" + program +
                   "). Is it installed and in PATH? Install via: npm install -g opencode-ai";
        // OpenRouter would land here too, but start refuses it before anything is spawned.
        default:
            return "failed to spawn claude CLI (" + program +
                   "). Is it installed and in PATH? Install via: npm install -g @anthropic-ai/claude-code";
    }
}

// Returns `dir` if it is an existing directory, otherwise the temp directory. The error_code
// overloads keep filesystem errors from throwing: a failed check counts as missing, and a failed
// temp lookup gives an empty path, which becomes "/tmp".
std::string settle_working_dir(const std::string& dir) {
    std::error_code ec;
    if (!dir.empty() && fs::is_directory(dir, ec)) return dir;
    std::string fallback = fs::temp_directory_path(ec).string();
    if (fallback.empty()) fallback = "/tmp";
    log::warn(log_target::session_sdk_backend, "working_dir does not exist on this host, falling back to temp dir",
              {{"working_dir", dir}, {"fallback", fallback}});
    return fallback;
}

// `base` ("NAME=value" entries; the daemon's environment when absent) without CLAUDECODE,
// overlaid by `overlay` in name order.
std::vector<std::string> child_environment(const std::optional<std::vector<std::string>>& base, const EnvMap& overlay) {
    std::vector<std::string_view> start;
    if (base)
        start.assign(base->begin(), base->end());
    else
        for (char** e = environ; e && *e; ++e) start.emplace_back(*e);
    // Keyed by name, so each variable reaches the child once and a later value replaces an earlier
    // one: PATH=/bin in the base and PATH=/opt in the overlay give the single entry PATH=/opt.
    std::map<std::string, std::string> env;
    for (std::string_view entry : start) {
        // Only the first "=" separates, so "A=b=c" is A with the value "b=c"; entries without one
        // are skipped.
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        std::string name(entry.substr(0, eq));
        if (name == "CLAUDECODE") continue;
        env[name] = std::string(entry.substr(eq + 1));
    }
    // Applied after the filter, so a CLAUDECODE set in the overlay itself does reach the child.
    for (const auto& [k, v] : overlay) env[k] = v;
    std::vector<std::string> out;
    out.reserve(env.size());
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

std::string initialize_request() {
    json::Value request = json::Value::object();
    json_set(request, "subtype", json::Value::string("initialize"));
    json::Value line = json::Value::object();
    json_set(line, "request", std::move(request));
    json_set(line, "request_id", json::Value::string("velk-init-" + Uuid::new_v4().to_string()));
    json_set(line, "type", json::Value::string("control_request"));
    return sorted_compact(line) + "\n";
}

// A pipe may take fewer bytes than offered, so the loop goes on with the rest: of 10 bytes with 4
// accepted, the next write offers 6. An interrupted call is repeated, and other failures throw
// with part of the line possibly already written.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "write");
        // Treated as a closed pipe, since retrying a write that accepts nothing could loop
        // forever.
        if (n == 0) throw std::system_error(EPIPE, std::generic_category(), "write accepted no bytes");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

void ignore_broken_pipes() {
    static std::once_flag once;
    // The signal setting covers the whole process, so once is enough. With SIGPIPE ignored,
    // writing to a closed pipe returns EPIPE, which write_all turns into an exception.
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::vector<std::string> sdk_arguments(wire::AgentProvider provider, const std::optional<std::string>& resume_id,
                                       const std::vector<std::string>& extra) {
    std::vector<std::string> args;
    switch (provider) {
        case wire::AgentProvider::Codex:
            args = {"exec"};
            if (resume_id) args.insert(args.end(), {"resume", *resume_id});
            args.insert(args.end(), {"--json", "--skip-git-repo-check"});
            break;
        case wire::AgentProvider::OpenCode:
            args = {"run"};
            if (resume_id) args.insert(args.end(), {"--session", *resume_id});
            args.insert(args.end(), {"--format", "json", "--thinking"});
            break;
        default:
            args = {"--print",
                    "--verbose",
                    "--input-format",
                    "stream-json",
                    "--output-format",
                    "stream-json",
                    "--include-partial-messages"};
            if (resume_id) args.insert(args.end(), {"--resume", *resume_id});
            break;
    }
    args.insert(args.end(), extra.begin(), extra.end());
    // Has to come after the extra arguments: resuming "abc" with the extra "-v" gives exec resume
    // abc --json --skip-git-repo-check -v -. The dash makes codex read its prompt from standard
    // input.
    if (provider == wire::AgentProvider::Codex) args.push_back("-");
    return args;
}

bool uses_stdio_permission_prompt(const std::vector<std::string>& args) {
    // Written as i + 1 < size so that an empty list does not underflow and a flag in last place
    // has no value to read.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--permission-prompt-tool" && args[i + 1] == "stdio") return true;
    }
    for (const auto& a : args) {
        if (a == "--permission-prompt-tool=stdio") return true;
    }
    return false;
}

std::string new_sdk_workload_id() {
    static std::atomic<std::uint64_t> counter{0};
    // The atomic counter keeps ids distinct between concurrent starts; the first in a daemon with
    // pid 4242 is "sdk-4242-1".
    return "sdk-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

std::string turn_payload(wire::AgentProvider provider, const std::string& text) {
    switch (provider) {
        case wire::AgentProvider::Codex: return text + "\n";
        case wire::AgentProvider::OpenCode: return text;
        default: {
            std::string out = R"({"message":{"content":[{"text":)";
            // Escaping keeps a turn with line breaks on one line, which the newline-delimited
            // input needs. The text hi becomes
            // {"message":{"content":[{"text":"hi","type":"text"}],"role":"user"},"type":"user"}.
            json::write_string(out, text);
            out += R"(,"type":"text"}],"role":"user"},"type":"user"})";
            out += '\n';
            return out;
        }
    }
}

SdkProcess::SdkProcess(wire::AgentProvider provider, std::shared_ptr<StdinWriter> stdin_writer,
                       std::shared_ptr<PendingPermissions> pending, std::shared_ptr<LastErrorSlot> last_error,
                       std::shared_ptr<std::atomic<bool>> exited, std::shared_ptr<std::atomic<bool>> stopped,
                       std::shared_ptr<sessions::SessionOutput> output, platform::ProcessKiller killer,
                       std::uint32_t group)
    : provider_(provider),
      stdin_(std::move(stdin_writer)),
      pending_(std::move(pending)),
      last_error_(std::move(last_error)),
      exited_(std::move(exited)),
      output_(std::move(output)),
      killer_(std::move(killer)),
      group_(group),
      stopped_(std::move(stopped)) {}

SdkProcess::~SdkProcess() { stop(); }

void SdkProcess::stop() {
    // The exchange lets one caller through, so an explicit stop followed by the destructor signals
    // once. The flag is set before the kill because the exit watcher reads it to tell a requested
    // end from an unexpected one.
    if (stopped_->exchange(true)) return;
    if (exited_->load()) return;
    log::info(log_target::session_sdk_backend, "killing SDK process");
    // What the agent started stays in its process group and ends with it; the agent itself is
    // signalled through its pidfd as well, in case it left the group.
    platform::kill_piped_group(group_);
    killer_.kill();
}

asio::awaitable<std::shared_ptr<sessions::AgentBackend>> SdkProcess::start(sessions::BackendLaunch launch) {
    ignore_broken_pipes();
    if (launch.provider == wire::AgentProvider::OpenRouter) throw Error("open_router sessions run no agent program");
    const std::string working_dir = settle_working_dir(launch.working_dir);
    std::vector<std::string> args = sdk_arguments(launch.provider, launch.resume_id, launch.extra_args);
    // The extra arguments are checked because the fixed ones never carry the permission prompt
    // flag.
    const bool init_request =
        launch.provider == wire::AgentProvider::Claude && uses_stdio_permission_prompt(launch.extra_args);
    std::string program = launch.program;
    std::optional<std::vector<std::string>> inherited;
    // The helper command replaces program, arguments and base environment together. Error texts
    // below still use launch.program, so they name the agent and not the helper.
    if (launch.run_as_user) {
        auto wrapped = platform::runas_helper_path(*launch.run_as_user, launch.program, args, working_dir);
        program = std::move(wrapped.program);
        args = std::move(wrapped.args);
        inherited = std::move(wrapped.environment);
    }
    // WORKLOAD_ID is preferred over SESSION_ID; if the result is empty, a generated id is used
    // instead.
    std::string workload =
        lookup_env_alias(launch.env, "WORKLOAD_ID").value_or(lookup_env_alias(launch.env, "SESSION_ID").value_or(""));
    if (workload.empty()) workload = new_sdk_workload_id();
    const EnvMap env = alias_env_map(launch.env);

    log::info(log_target::session_sdk_backend, "spawning SDK process",
              {{"program", program}, {"working_dir", working_dir}, {"run_as_user", launch.run_as_user.value_or("")}});
    platform::PipedCommand command{program, args, working_dir, child_environment(inherited, env)};
    // The job owns the command, so it does not depend on this coroutine's locals while it runs on
    // another thread.
    auto job = [command = std::move(command)] { return platform::spawn_piped(command); };
    platform::PipedChild child;
    try {
        child = co_await run_blocking(std::move(job));
    } catch (const std::exception& e) {
        log::error(log_target::session_sdk_backend, "failed to spawn SDK process",
                   {{"claude_bin", launch.program}, {"working_dir", working_dir}});
        throw Error::with_context(spawn_failure_text(launch.provider, launch.program), e);
    }
    platform::place_in_workload_cgroup(child.process->pid(), workload);

    auto stdin_writer = std::make_shared<StdinWriter>(std::move(child.stdin_fd));
    auto last_error = std::make_shared<LastErrorSlot>();
    // Sent before the readers start and before an SdkProcess exists, so no destructor would end
    // the child if this write fails.
    if (init_request) {
        auto killer = child.process->killer();
        try {
            co_await write_agent_line(stdin_writer, last_error, initialize_request(), false);
        } catch (...) {
            // The program keeps running without its pipes; nothing watches it, so end it.
            killer.kill();
            throw;
        }
    }
    auto pending = std::make_shared<PendingPermissions>();
    auto exited = std::make_shared<std::atomic<bool>>(false);
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    auto executor = co_await asio::this_coro::executor;
    StreamCells cells{launch.provider, pending, launch.resume_cell, launch.usage, launch.output, last_error};
    // Counts two readers, stdout and stderr; the end of the process is reported after both are
    // through.
    auto open = std::make_shared<OpenStreams>(executor, 2);
    auto& tasks = *launch.tasks;
    start_stdout_reader(std::move(child.stdout_fd), cells, open, tasks);
    start_stderr_reader(std::move(child.stderr_fd), cells, open, tasks);
    // Killer and pid are taken first because the next step moves the process object into the exit
    // watcher. The pid doubles as the group number that stop signals.
    auto killer = child.process->killer();
    const std::uint32_t group = child.process->pid();
    start_exit_watcher(std::move(child.process), launch.program, exited, stopped, launch.completion, open, tasks);
    log::info(log_target::session_sdk_backend, "SDK process spawned", {{"provider", provider_label(launch.provider)}});
    co_return std::make_shared<SdkProcess>(launch.provider, stdin_writer, pending, last_error, exited, stopped,
                                           launch.output, killer, group);
}

void StdinWriter::write_line(std::string_view bytes, bool close_after) {
    std::lock_guard lock(mutex_);
    // After a close the descriptor is empty, so a later line fails with EPIPE here instead of
    // reaching write().
    if (!fd_) throw std::system_error(EPIPE, std::generic_category(), "standard input is closed");
    write_all(fd_.get(), bytes);
    if (close_after) fd_.reset();
}

asio::awaitable<void> write_agent_line(std::shared_ptr<StdinWriter> writer, std::shared_ptr<LastErrorSlot> last_error,
                                       std::string bytes, bool close_after) {
    std::string failure;
    // Runs on the blocking pool because a full pipe can stall the write. A failure comes back as
    // text, and an empty string means the line is out.
    auto job = [writer, bytes = std::move(bytes), close_after]() -> std::string {
        try {
            writer->write_line(bytes, close_after);
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    };
    failure = co_await run_blocking(std::move(job));
    if (failure.empty()) co_return;
    // The agent's parting words on standard error may still be unread when the write fails; 200 ms
    // gives that reader a chance to fill `last_error`, so the message can name the cause.
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    co_await pause.async_wait(asio::use_awaitable);
    const auto last = last_error->get();
    if (last) throw Error("agent process exited: " + *last);
    throw Error::with_context("SDK process stdin closed", Error(failure));
}

asio::awaitable<void> SdkProcess::deliver(std::string text) {
    // Codex and OpenCode get one turn per process and see its end by the input closing, so a
    // second deliver to them throws. Claude's input stays open for further turns and permission
    // answers.
    const bool close_after = provider_ == wire::AgentProvider::Codex || provider_ == wire::AgentProvider::OpenCode;
    co_await write_agent_line(stdin_, last_error_, turn_payload(provider_, text), close_after);
}

asio::awaitable<void> answer_permissions(PermissionResponder responder, std::vector<std::string> request_ids,
                                         std::map<std::string, PermissionAnswers> answers) {
    for (const auto& id : request_ids) {
        // Taken out before the write, so a concurrent call cannot answer the same request twice. A
        // repeated id fails as well: for "a", "a" the first is answered and the second throws as
        // not pending.
        auto entry = responder.pending->take(id);
        if (!entry) throw Error("permission request " + id + " is not pending");
        std::optional<PermissionAnswers> given;
        // An id without answers is still allowed; its input then goes back unchanged.
        if (auto a = answers.find(id); a != answers.end()) given = a->second;
        std::string text = sorted_compact(build_control_response(id, *entry, given));
        try {
            co_await write_agent_line(responder.stdin_writer, responder.last_error, text + "\n", false);
        } catch (...) {
            // The agent did not get the whole answer, so the request returns to the table and can
            // be tried again.
            responder.pending->put(id, std::move(*entry));
            throw;
        }
        // Published only once written, so the session's output shows no answer whose write failed.
        // The frame leaves out the newline that only the pipe needs.
        responder.output->publish(std::move(text));
    }
}

}  // namespace velk::agents
