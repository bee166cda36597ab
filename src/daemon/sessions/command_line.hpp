#pragma once
// Turning a typed command line into a program and its arguments, and recognising agent programs.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/session.hpp"

namespace velk::sessions {

// Shell-like word splitting: blanks (Unicode White_Space) separate words; '…' is literal; in
// "…" a backslash escapes only " and \; outside quotes a backslash makes the next character
// literal; an unterminated quote runs to the end; "" makes an empty word.
std::vector<std::string> split_shell_words(std::string_view text);

// Trims the text; a text that names an existing regular file is one word (a program path with
// blanks stays whole); anything else goes through split_shell_words.
std::vector<std::string> split_command_line(std::string_view text);

// The last path component without its last extension; the whole text when there is none.
std::string program_stem(std::string_view program);

// The program equals the configured agent binary, or its stem is "claude" in any ASCII case.
bool is_claude_program(std::string_view program, std::string_view claude_bin);

// An agent's own program: the agent binary as is_claude_program tells it, a program whose stem
// is "codex" or "opencode" (as their login commands are told apart), or one of `agent_bins` (the
// programs configured for the agents).
bool is_agent_program(std::string_view program, std::string_view claude_bin,
                      const std::vector<std::string>& agent_bins);

enum class LoginProvider { claude, codex, open_code };

// "claude auth login", "codex login", "opencode auth login" (stems compared exactly).
std::optional<LoginProvider> detect_agent_login_command(std::string_view program, const std::vector<std::string>& args);
// The agent that command signs in to, as the session's provider.
std::optional<wire::AgentProvider> login_command_provider(std::string_view program,
                                                          const std::vector<std::string>& args);

}  // namespace velk::sessions
