/*
 * Carries a git request from project id to reply text. git_project_context collects the folder,
 * account and expected owner; hold_project_folder opens that folder and keeps it open; run_git
 * picks the account and runs git there; run_git_action joins the last two and condenses the output
 * to one line. The time limit is the only state shared between runs. Problems travel as optional
 * texts or exceptions, and run_git_action turns both into a GitActionError.
 */
#include "daemon/projects/git/git_runner.hpp"
#include "util/path_text.hpp"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "daemon/agent_docs/scope_paths.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/projects/project_registry.hpp"
#include "platform/beneath_dir.hpp"
#include "platform/runas_helper.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace velk::projects::git {

namespace sm = wire::server_message;

namespace {

// Starts at five minutes, 300000 ms. It is atomic because git runs on other threads may read it
// while it is being set.
std::atomic<std::chrono::milliseconds::rep> g_time_limit_ms{std::chrono::milliseconds(std::chrono::minutes(5)).count()};

std::string_view blank_trimmed(std::string_view s) { return trim_unicode_space(s); }

// The first line of `text` that is not blank, trimmed; nothing when every line is blank.
std::optional<std::string> first_text_line(std::string_view text) {
    // "\r\n  ok\r\n" gives "ok": the first line is blank once its carriage return is gone, the
    // second is trimmed. After a final newline `start` equals the size, which substr accepts, and
    // the empty rest ends the loop.
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto trimmed = blank_trimmed(line);
        if (!trimmed.empty()) return std::string(trimmed);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

// Gives nothing for an unknown project. The node key is set only when this node is clustered and
// knows its own id; project_run_as_user uses it to settle the account, and may name none, which
// leaves the choice to git_account in run_git.
std::optional<GitProjectContext> git_project_context(const ProjectRegistry& registry, const ClusterLink* cluster,
                                                     const ProjectRoots* roots, const Uuid& project_id) {
    auto project = registry.find(project_id);
    if (!project) return std::nullopt;
    std::optional<std::string> node_key;
    if (cluster && cluster->is_clustered())
        if (auto own = cluster->own_node_id()) node_key = own->to_string();
    GitProjectContext context{project->working_dir, project_run_as_user(*project, node_key)};
    if (roots) context.owner = roots->expected(project_id, project->working_dir);
    return context;
}

// Returns the reason for a refusal, or nothing on success. A context that already holds its folder
// is left alone, so calling this twice is harmless. The held fields are set last, so a failure
// leaves them unset.
std::optional<std::string> hold_project_folder(GitProjectContext& context) {
    if (context.held) return std::nullopt;
    try {
        auto folder = open_project_folder(context.working_dir, context.owner);
        std::string path(PATH_MAX, '\0');
        // Asks the open folder for its real path, so that held_path names the folder that was
        // opened. readlink adds no terminating null, so the string is cut to the returned length.
        const auto n = ::readlink(folder.path_of("").c_str(), path.data(), path.size());
        if (n <= 0) throw platform::BeneathError(errno, platform::beneath_error_text(errno));
        path.resize(static_cast<std::size_t>(n));
        context.held = std::make_shared<const platform::BeneathDir>(std::move(folder));
        context.held_path = std::move(path);
        return std::nullopt;
    } catch (const platform::BeneathError& e) {
        // A missing folder gets its own message with the configured path; other failures to open
        // it share a general one.
        if (e.code() == ENOENT) return "working_dir does not exist: " + context.working_dir;
        return "project root unavailable: " + e.message();
    } catch (const std::exception& e) {
        return e.what();
    }
}

std::string project_not_found(const Uuid& project_id) { return "project " + project_id.to_string() + " not found"; }

std::chrono::milliseconds git_time_limit() { return std::chrono::milliseconds(g_time_limit_ms.load()); }
void set_git_time_limit(std::chrono::milliseconds limit) { g_time_limit_ms.store(limit.count()); }

GitCommand build_git_command(const std::string& working_dir, const std::optional<std::string>& run_as_user,
                             std::vector<std::string> args) {
    GitCommand command;
    if (run_as_user) {
        try {
            // The helper receives the folder as an argument, so working_dir stays unset in this
            // branch, and the environment starts from the account's own.
            auto wrapped = platform::runas_helper_path(*run_as_user, "git", args, working_dir);
            command.program = std::move(wrapped.program);
            command.args = std::move(wrapped.args);
            command.base_env = std::move(wrapped.environment);
        } catch (const std::exception& e) {
            throw Error(std::string("failed to wrap git in run-as-user: ") + e.what());
        }
    } else {
        command.args = std::move(args);
        command.working_dir = working_dir;
    }
    // Set for both branches. The C locale keeps git's messages untranslated, and with prompts off
    // git fails when it lacks credentials instead of waiting for an answer nobody can type.
    command.env = {{"LC_ALL", "C"}, {"LANG", "C"}, {"GIT_TERMINAL_PROMPT", "0"}};
    return command;
}

GitOutput run_git(const GitProjectContext& context, std::vector<std::string> args,
                  std::vector<std::pair<std::string, std::string>> extra_env) {
    // The account is judged on the same path git then runs in, so the two cannot refer to
    // different folders. The raw pointer passed on stays valid because the context outlives the
    // call.
    const std::string& dir = context.held ? context.held_path : context.working_dir;
    return run_git_as(dir, git_account(dir, context.run_as_user), std::move(args), extra_env, git_time_limit(),
                      context.held.get());
}

// Picks one source, stdout before stderr before the default, then its first non-blank line. A push
// that prints only to stderr is therefore summed up from stderr. `chosen` may view the local
// `out`, so the result is returned as a string of its own.
std::string git_output_summary(std::string_view stdout_bytes, std::string_view stderr_text,
                               std::string_view default_text) {
    std::string out = utf8_lossy(stdout_bytes);
    std::string_view chosen = default_text;
    if (!blank_trimmed(out).empty())
        chosen = out;
    else if (!blank_trimmed(stderr_text).empty())
        chosen = stderr_text;
    if (auto line = first_text_line(chosen)) return *line;
    return std::string(blank_trimmed(default_text));
}

// Returns the reason for a refusal, or nothing when the path passes. The check is on the text
// alone, part by part: "src/../a" is refused although it would stay inside, while "a..b" passes
// because no part equals "..". An empty path passes too.
std::optional<std::string> ensure_relative_inside_root(std::string_view path) {
    static const std::string kEscapes = "path escapes project root";
    if (has_nul(path)) return std::string(kPathWithNul);
    if (!path.empty() && path.front() == '/') return kEscapes;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        std::string_view part =
            path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part == "..") return kEscapes;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

// Exit code 0 gives a result and anything else an error, both summed up the same way, so a failed
// run also shows stdout first if it has text. The "exited with code" text appears only when git
// printed nothing.
std::variant<wire::server_message::GitActionResult, wire::server_message::GitActionError> run_git_action(
    const Uuid& project_id, const std::optional<GitProjectContext>& context, std::vector<std::string> args,
    std::string_view default_message, wire::GitAction action) {
    auto error = [&](std::string message) { return sm::GitActionError{project_id, action, std::move(message)}; };
    if (!context) return error(project_not_found(project_id));
    // Works on a copy because the caller's context is const; a folder opened here is released when
    // the copy goes away.
    GitProjectContext held = *context;
    if (auto refused = hold_project_folder(held)) return error(std::move(*refused));
    GitOutput output;
    try {
        // Keeps a merge from opening an editor for its message, which nobody could close here.
        output = run_git(held, std::move(args), {{"GIT_MERGE_AUTOEDIT", "no"}});
    } catch (const std::exception& e) {
        return error(e.what());
    }
    if (output.exit_code == 0)
        return sm::GitActionResult{project_id, action,
                                   git_output_summary(output.stdout_bytes, output.stderr_text, default_message)};
    std::string fallback =
        "git " + std::string(wire::variant_name(action)) + " exited with code " + std::to_string(output.exit_code);
    return error(git_output_summary(output.stdout_bytes, output.stderr_text, fallback));
}

}  // namespace velk::projects::git
