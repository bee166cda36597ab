#include "daemon/pty/pty_env.hpp"

#include <unistd.h>

#include <atomic>

extern char** environ;

namespace velk::pty {
namespace {

constexpr std::string_view kPelora = "PELORA_";
constexpr std::string_view kVelk = "VELK_";

std::string_view entry_name(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

}  // namespace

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
            if (!env.contains(other)) out[other] = value;
        }
    }
    return out;
}

std::vector<std::string> build_child_environment(const std::vector<std::string>& inherited,
                                                 const EnvMap& session_env) {
    EnvMap merged;
    for (const auto& entry : inherited) {
        auto eq = entry.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        merged.insert_or_assign(entry.substr(0, eq), entry.substr(eq + 1));
    }
    merged.erase("CLAUDECODE");
    merged.erase(std::string(kLogFilterEnvVar));
    EnvMap aliased = alias_session_env(session_env);
    for (const auto& [name, value] : aliased) merged.insert_or_assign(name, value);
    if (!aliased.contains("TERM")) merged.insert_or_assign("TERM", "xterm-256color");
    if (!aliased.contains("CLAUDE_CODE_FORCE_SYNC_OUTPUT")) {
        merged.insert_or_assign("CLAUDE_CODE_FORCE_SYNC_OUTPUT", "1");
    }
    std::vector<std::string> out;
    out.reserve(merged.size());
    for (const auto& [name, value] : merged) {
        // A name with '=' or NUL cannot be expressed in an environment block.
        if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) continue;
        out.push_back(name + "=" + value);
    }
    return out;
}

std::vector<std::string> current_environment() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        if (!entry_name(*e).empty()) out.emplace_back(*e);
    }
    return out;
}

std::string full_command_text(std::string_view program, const std::vector<std::string>& args) {
    std::string out(program);
    for (const auto& a : args) {
        out += ' ';
        out += a;
    }
    return out;
}

}  // namespace velk::pty
