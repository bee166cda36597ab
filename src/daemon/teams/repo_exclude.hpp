#pragma once
// Keeps the files a team writes into its members' checkouts (their snapshot, skills and agent
// settings, the workers' worktrees) out of the repository's history: their paths are named in
// the repository's own .git/info/exclude, once, after the user's lines, never in a tracked
// .gitignore. Blocks (git runs as `user`); a failure is logged and creates the team all the same.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velk::teams {

inline constexpr std::array<std::string_view, 6> kTeamFilePatterns{".velk/",
                                                                   ".claude/skills/velk-team/",
                                                                   ".claude/settings.json",
                                                                   ".claude/settings.local.json",
                                                                   ".codex/skills/velk-team/",
                                                                   ".opencode/skills/velk-team/"};

// For the repository `dir` lies in (nothing when it is none).
void exclude_team_files(const std::string& dir, const std::optional<std::string>& user);

// `exclude` (the file's text, or nothing) with the patterns it lacks added; nothing when it has them all.
std::optional<std::string> with_team_patterns(const std::optional<std::string>& exclude);

}  // namespace velk::teams
