/*
 * Builds the environment block of a child and derives a session's identifiers from its variables.
 * The child's block is a merge of two sorted maps: the inherited entries, cached for the daemon's
 * own environment, and over them the aliased session variables with the terminal defaults.
 */
#include "daemon/pty/pty_env.hpp"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>

extern char** environ;

namespace velk::pty {
namespace {

constexpr std::string_view kPelora = "PELORA_";
constexpr std::string_view kVelk = "VELK_";

std::string_view entry_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

// An empty value counts as found: PELORA_X set to nothing hides VELK_X.
std::optional<std::string> session_env_value(const EnvMap& env, std::string_view name) {
    if (auto it = env.find(std::string(kPelora) + std::string(name)); it != env.end()) return it->second;
    if (auto it = env.find(std::string(kVelk) + std::string(name)); it != env.end()) return it->second;
    return std::nullopt;
}

std::string unique_pty_name() {
    static std::atomic<std::uint64_t> counter{0};
    return "pty-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1) + 1);
}

std::string pty_workload_id(const EnvMap& env) {
    // The name decides before the prefix: VELK_WORKLOAD_ID wins over PELORA_SESSION_ID.
    for (std::string_view name : {"WORKLOAD_ID", "SESSION_ID", "REAP_ID"}) {
        if (auto v = session_env_value(env, name)) return *v;
    }
    return unique_pty_name();
}

EnvMap alias_session_env(const EnvMap& env) {
    EnvMap out = env;
    for (const auto& [name, value] : env) {
        std::string_view n = name;
        if (n.starts_with(kPelora)) {
            out[std::string(kVelk) + std::string(n.substr(kPelora.size()))] = value;
        } else if (n.starts_with(kVelk)) {
            std::string other = std::string(kPelora) + std::string(n.substr(kVelk.size()));
            // Asks `env`, not `out`: with PELORA_A=1 and VELK_A=2 both end up as 1, whichever is
            // visited first.
            if (!env.contains(other)) out[other] = value;
        }
    }
    return out;
}

namespace {

// The environment a child starts from, without what no child inherits.
EnvMap inheritable(const std::vector<std::string>& inherited) {
    EnvMap out;
    for (const auto& entry : inherited) {
        auto eq = entry.find('=');
        // Entries without a name or '=' are dropped. The split is at the first '=', so A=b=c gives
        // A the value b=c; when a name comes twice the last entry wins.
        if (eq == std::string::npos || eq == 0) continue;
        out.insert_or_assign(entry.substr(0, eq), entry.substr(eq + 1));
    }
    // Taken out of the inherited part alone; a session that sets one of these itself still passes
    // it on.
    out.erase("CLAUDECODE");
    out.erase(std::string(kLogFilterEnvVar));
    return out;
}

// `base` with the session's variables and the terminal's defaults over it, in name order.
std::vector<std::string> child_environment(const EnvMap& base, const EnvMap& session_env) {
    EnvMap over = alias_session_env(session_env);
    // try_emplace keeps what the session set, but since `over` replaces `base`, an inherited TERM
    // gives way to the default.
    over.try_emplace("TERM", "xterm-256color");
    over.try_emplace("CLAUDE_CODE_FORCE_SYNC_OUTPUT", "1");
    std::vector<std::string> out;
    out.reserve(base.size() + over.size());
    auto add = [&](const std::string& name, const std::string& value) {
        // A name with '=' or NUL cannot be expressed in an environment block.
        if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) return;
        std::string entry;
        entry.reserve(name.size() + 1 + value.size());
        entry.append(name).append(1, '=').append(value);
        out.push_back(std::move(entry));
    };
    // With HOME and TERM in `base` and LANG and TERM in `over`, the result is HOME, LANG, TERM,
    // the last from `over`. On equal names `b` steps past its entry, so a name comes out once.
    auto b = base.begin();
    for (auto o = over.begin(); o != over.end(); ++o) {
        for (; b != base.end() && b->first < o->first; ++b) add(b->first, b->second);
        if (b != base.end() && b->first == o->first) ++b;
        add(o->first, o->second);
    }
    for (; b != base.end(); ++b) add(b->first, b->second);
    return out;
}

// The daemon's own environment as a child inherits it, parsed again only once it has changed
// (setenv puts a new entry in place of the old).
std::shared_ptr<const EnvMap> daemon_inheritable() {
    static std::mutex mutex;
    static std::vector<const char*> seen;
    static std::shared_ptr<const EnvMap> parsed;
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    bool same = parsed != nullptr;
    // Compares pointers, not text, and runs to the end even after a difference because `n` is
    // needed below. The length test catches removals: with three seen and the first two left,
    // `same` stays true but 2 is not 3.
    for (char** e = environ; e && *e; ++e, ++n) same = same && n < seen.size() && seen[n] == *e;
    if (same && n == seen.size()) return parsed;
    seen.assign(environ, environ + n);
    parsed = std::make_shared<const EnvMap>(inheritable(current_environment()));
    return parsed;
}

}  // namespace

std::vector<std::string> build_child_environment(const std::vector<std::string>& inherited, const EnvMap& session_env) {
    return child_environment(inheritable(inherited), session_env);
}

std::vector<std::string> build_child_environment(const EnvMap& session_env) {
    // The temporary shared_ptr keeps the map alive for the whole call, even when another thread
    // replaces `parsed` meanwhile.
    return child_environment(*daemon_inheritable(), session_env);
}

std::vector<std::string> current_environment() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        if (!entry_name(*e).empty()) out.emplace_back(*e);
    }
    return out;
}

// Nothing is quoted: ls with the arguments -l and "a b" reads ls -l a b, so the text does not show
// where an argument ends.
std::string full_command_text(std::string_view program, const std::vector<std::string>& args) {
    std::string out(program);
    for (const auto& a : args) {
        out += ' ';
        out += a;
    }
    return out;
}

}  // namespace velk::pty
