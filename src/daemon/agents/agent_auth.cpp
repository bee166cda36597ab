/*
 * Recognizes credential failures in an agent's JSON output lines and raises AgentAuthRequired for
 * the session. A spawned coroutine reads output chunks, passes each through
 * provider_error_message, and after a hit stays quiet until is_successful_result sees a good
 * result. That open or closed episode is the only state carried between chunks. The watcher holds
 * the session lookups weakly and ends when the output closes or the lookups are gone.
 */
#include "daemon/agents/agent_auth.hpp"

#include "daemon/agents/agent_json.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/sessions/session_lookups.hpp"
#include "daemon/sessions/status_line.hpp"
#include "util/utf8.hpp"
#include "wire/messages.hpp"

namespace velk::agents {

namespace asio = boost::asio;

namespace {

// Matched as case-sensitive substrings, which is why some phrases appear in two spellings.
constexpr std::string_view kPhrases[] = {
    "Invalid API key",       "invalid api key",     "OAuth token has expired",
    "authentication_failed", "Please run /login",   "claude auth login",
    "Unauthorized",          "unauthorized",        "No API key found",
    "OPENROUTER_API_KEY",    "OpenRouter HTTP 401", "opencode auth login",
};

bool has_visible_text(const std::string& s) { return !trim_unicode_space(s).empty(); }

// Arguments are taken by value because the coroutine frame must own them across suspensions; a
// reference could dangle once the spawning call has returned.
asio::awaitable<void> raise_agent_auth_required(std::weak_ptr<const sessions::SessionLookups> weak, Uuid session_id,
                                                std::string working_dir, wire::AgentProvider provider,
                                                std::optional<std::string> run_as_user,
                                                BroadcastReceiver<sessions::OutputChunk> rx) {
    // True from a reported failure until the next successful result. Failure, failure, success,
    // failure therefore raises two messages, for the first and the last failure.
    bool open = false;
    for (;;) {
        auto r = co_await rx.recv();
        if (r.status == RecvStatus::closed) co_return;
        // A receive that is neither closed nor ok delivers no chunk to inspect, so the watcher
        // simply waits for the next one.
        if (r.status != RecvStatus::ok) continue;
        const std::string& frame = r.value->data();
        // Control chunks and status lines are not the agent's own output. Skipping them also keeps
        // published status frames from being scanned as agent errors.
        if (r.value->control || frame.starts_with(sessions::kStatusPrefix)) continue;
        if (open) {
            if (is_successful_result(frame)) open = false;
            continue;
        }
        auto detail = provider_error_message(frame);
        if (!detail) continue;
        // Set before publishing, so an attempt that throws still counts as this episode's report
        // and is not repeated for each further error line.
        open = true;
        log::warn(
            log_target::session_agent_auth, "agent authentication failed; raising AgentAuthRequired",
            {{"session_id", session_id.to_string()}, {"run_as_user", run_as_user.value_or("")}, {"detail", *detail}});
        wire::server_message::AgentAuthRequired msg;
        msg.session_id = session_id;
        msg.run_as_user = run_as_user;
        msg.working_dir = working_dir;
        msg.provider = provider;
        msg.detail = *detail;
        // Locked for this one publish and released at the end of the iteration, so the watcher
        // does not keep the lookups alive while it waits for output.
        auto lookups = weak.lock();
        if (!lookups) co_return;
        // An exception from the lookup or the publish is dropped, and the watch carries on with
        // later output.
        try {
            lookups->get_session(session_id)->publish_status(wire::ServerMessage(std::move(msg)));
        } catch (const std::exception&) {
        }
    }
}

}  // namespace

std::optional<std::string> looks_like_auth_failure(std::string_view text) {
    for (auto phrase : kPhrases) {
        // The answer is the whole trimmed text, not the matched phrase, so clients see the agent's
        // full message.
        if (text.find(phrase) != std::string_view::npos) return std::string(trim_unicode_space(text));
    }
    return std::nullopt;
}

std::optional<std::string> provider_error_message(std::string_view line) {
    auto v = parse_json_line(line);
    if (!v || v->kind() != json::Kind::Object) return std::nullopt;
    const auto* type = json_text(v->find("type"));
    if (type && *type == "stderr") {
        // Stderr text needs a known phrase to count; ordinary diagnostics yield nothing.
        if (const auto* data = json_text(v->find("data"))) return looks_like_auth_failure(*data);
        return std::nullopt;
    }
    if (type && *type == "error") {
        // The most deeply nested message is preferred. The first candidate present decides, even
        // if it is not a string, in which case the line yields nothing.
        const json::Value* candidate = json_at(*v, {"error", "data", "message"});
        if (!candidate) candidate = json_at(*v, {"error", "message"});
        if (!candidate) candidate = v->find("message");
        if (const auto* text = json_text(candidate)) return looks_like_auth_failure(*text);
        return std::nullopt;
    }
    std::optional<std::uint64_t> status;
    // Presence of the key selects the field: when "api_error_status" exists, "error_status" is not
    // consulted, whatever the first one holds.
    if (const auto* api = v->find("api_error_status")) {
        status = json_count(api);
    } else {
        status = json_count(v->find("error_status"));
    }
    const auto* error = json_text(v->find("error"));
    const bool failed = (status && *status == 401) || (error && *error == "authentication_failed");
    if (!failed) return std::nullopt;
    // The provider's own words are returned if they show any visible text. Otherwise the status is
    // named, so a 401 with a blank result reads "provider rejected the request (HTTP 401)";
    // without a status the generic sentence is used.
    if (const auto* result = json_text(v->find("result")); result && has_visible_text(*result)) return *result;
    if (status) return "provider rejected the request (HTTP " + std::to_string(*status) + ")";
    return std::string("provider rejected the credentials");
}

bool is_successful_result(std::string_view line) {
    auto v = parse_json_line(line);
    if (!v || v->kind() != json::Kind::Object) return false;
    const auto* type = json_text(v->find("type"));
    if (!type) return false;
    if (*type == "result") {
        const auto* is_error = v->find("is_error");
        // A "result" line succeeds unless it says `is_error: true`, so a missing flag counts as
        // success. For "velk_result" below the default is reversed: `success` must be present and
        // true.
        return !(is_error && is_error->kind() == json::Kind::Bool && is_error->as_bool());
    }
    if (*type == "velk_result") {
        const auto* success = v->find("success");
        return success && success->kind() == json::Kind::Bool && success->as_bool();
    }
    return false;
}

void spawn_agent_auth_watch(TaskScope& tasks, asio::any_io_executor executor,
                            std::weak_ptr<const sessions::SessionLookups> lookups, Uuid session_id,
                            std::string working_dir, wire::AgentProvider provider,
                            std::optional<std::string> run_as_user, BroadcastReceiver<sessions::OutputChunk> output) {
    // With the lookups already gone nothing could be published, so no task is started.
    if (lookups.expired()) return;
    auto watch = raise_agent_auth_required(std::move(lookups), session_id, std::move(working_dir), provider,
                                           std::move(run_as_user), std::move(output));
    tasks.spawn(std::move(executor), std::move(watch));
}

}  // namespace velk::agents
