#pragma once
// Which program a pty session runs, with which arguments. The caller holds the command
// registry's read lock for the duration of the call; nothing here waits or locks.
#include <optional>
#include <string>
#include <vector>

#include "daemon/pty/pty_log.hpp"
#include "daemon/sessions/command_line.hpp"
#include "util/error.hpp"

namespace velk::sessions {

struct ResolvedCommand {
    std::string program;
    std::vector<std::string> args;
};

// Appends each configured default argument that the arguments do not hold yet, when `program`
// is the agent program.
void append_default_agent_args(const std::string& program, std::vector<std::string>& args,
                               const std::string& claude_bin, const std::vector<std::string>& defaults);

// No command text: the agent binary runs. Throws "no default PTY shell or claude binary
// configured" when it gives no words.
ResolvedCommand resolve_agent_binary(const std::string& claude_bin,
                                     const std::optional<std::vector<std::string>>& request_args,
                                     const std::vector<std::string>& defaults);

// A command text that matched no registry entry. Throws "command is empty".
ResolvedCommand parse_command_text(const std::string& command_text,
                                   const std::optional<std::vector<std::string>>& request_args,
                                   const std::string& claude_bin);

std::string join_words_for_log(const std::vector<std::string>& words);

// `command_text`: the request's command, else the node's default PTY shell, else none.
// `Entry` is the configuration's command record (name, program, args, enabled).
template <class Entry>
ResolvedCommand resolve_pty_command(const std::optional<std::string>& command_text,
                                    const std::optional<std::vector<std::string>>& request_args,
                                    const std::vector<Entry>& registry, const std::string& claude_bin,
                                    const std::vector<std::string>& default_agent_args) {
    if (!command_text) return resolve_agent_binary(claude_bin, request_args, default_agent_args);

    if (pty::pty_log::enabled(pty::pty_log::Level::debug)) {
        std::vector<std::string> names;
        for (const auto& e : registry) names.push_back(e.name);
        pty::pty_log::emit(pty::pty_log::Level::debug, "looking up command in registry",
                           {{"cmd_name", *command_text},
                            {"registry_count", std::to_string(registry.size())},
                            {"registry_names", join_words_for_log(names)}});
    }
    ResolvedCommand out;
    bool matched = false;
    for (const auto& e : registry) {
        if (e.enabled && (e.name == *command_text || e.program == *command_text)) {
            pty::pty_log::emit(pty::pty_log::Level::info, "resolved command from registry",
                               {{"name", e.name}, {"program", e.program}, {"args", join_words_for_log(e.args)}});
            out.program = e.program;
            out.args = request_args ? *request_args : e.args;
            matched = true;
            break;
        }
    }
    if (!matched) out = parse_command_text(*command_text, request_args, claude_bin);
    append_default_agent_args(out.program, out.args, claude_bin, default_agent_args);
    return out;
}

}  // namespace velk::sessions
