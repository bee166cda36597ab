/*
 * Turns a command text, or its absence, into a program and an argument list. Both resolvers split
 * their text with `split_command_line`, take the first word as the program and put the request's
 * arguments after the text's own. Configured defaults are added last, and only for the agent
 * program.
 */
#include "daemon/sessions/command_resolution.hpp"

#include <algorithm>

namespace velk::sessions {

std::string join_words_for_log(const std::vector<std::string>& words) {
    std::string out = "[";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) out += ", ";
        out += '"' + words[i] + '"';
    }
    return out + "]";
}

void append_default_agent_args(const std::string& program, std::vector<std::string>& args,
                               const std::string& claude_bin, const std::vector<std::string>& defaults) {
    if (!is_claude_program(program, claude_bin)) return;
    for (const auto& d : defaults) {
        // The search covers defaults already appended, so one listed twice is added once.
        if (std::find(args.begin(), args.end(), d) == args.end()) args.push_back(d);
    }
}

ResolvedCommand resolve_agent_binary(const std::string& claude_bin,
                                     const std::optional<std::vector<std::string>>& request_args,
                                     const std::vector<std::string>& defaults) {
    auto words = split_command_line(claude_bin);
    if (words.empty()) throw Error("no default PTY shell or claude binary configured");
    ResolvedCommand out{words.front(), {words.begin() + 1, words.end()}};
    // With the binary "claude --a", request arguments "--b" and defaults "--a", "--c", the result
    // is --a --b --c.
    if (request_args) out.args.insert(out.args.end(), request_args->begin(), request_args->end());
    append_default_agent_args(out.program, out.args, claude_bin, defaults);
    return out;
}

ResolvedCommand parse_command_text(const std::string& command_text,
                                   const std::optional<std::vector<std::string>>& request_args,
                                   const std::string& claude_bin) {
    auto words = split_command_line(command_text);
    if (words.empty()) throw Error("command is empty");
    ResolvedCommand out{words.front(), {words.begin() + 1, words.end()}};
    if (request_args) out.args.insert(out.args.end(), request_args->begin(), request_args->end());
    // "claude --resume" runs the configured agent binary with "--resume".
    if (is_claude_program(out.program, claude_bin) && out.program != claude_bin) {
        // The configured binary may carry arguments of its own, which go ahead of the typed ones:
        // with "/opt/claude --x", the text "claude --resume" runs /opt/claude with --x --resume.
        // If it gives no words, the typed program stays.
        auto bin = split_command_line(claude_bin);
        if (!bin.empty()) {
            std::vector<std::string> args(bin.begin() + 1, bin.end());
            args.insert(args.end(), out.args.begin(), out.args.end());
            out = ResolvedCommand{bin.front(), std::move(args)};
        }
    }
    pty::pty_log::emit(pty::pty_log::Level::info, "command not in registry - parsed as a command line",
                       {{"cmd_name", command_text}, {"program", out.program}, {"args", join_words_for_log(out.args)}});
    // Defaults are not added here; `resolve_pty_command` appends them to whatever this returns.
    return out;
}

}  // namespace velk::sessions
