#pragma once
// Where git working in a folder takes its configuration, hooks, attributes and the commands it
// runs from: the folders it looks for `.git` in, the `.git` it finds there (a folder, or a file
// naming the repository elsewhere), the repository's folder with its configuration, hooks and
// info/, the common folder a linked worktree's repository names, and the files its configuration
// reads or names (included files, core.hooksPath, core.attributesFile).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::projects::git {

// The first line of a small regular file (a `.git` file, a `commondir`); nothing for anything else.
std::optional<std::string> first_line_of(const std::filesystem::path& path);
// Where the repository of a `.git` file (a worktree's, a submodule's) lies; nothing for a folder.
std::optional<std::filesystem::path> gitfile_target(const std::filesystem::path& dot_git);

struct FoundRepository {
    std::filesystem::path top;  // the folder `.git` was found in; a bare repository itself
    std::filesystem::path git_dir;
    std::vector<std::filesystem::path> entries;  // every file and folder above, those of hooks/ and info/ too
};

// The repository git finds from `dir` (absolute, lexically normal) as git looks for one: a `.git`
// in it or the nearest folder above, else a folder that is a bare repository; nothing outside
// every repository.
std::optional<FoundRepository> find_repository(const std::filesystem::path& dir);

// The files and folders a listing of git's configuration shows read or named: its output of
// `config --list --show-origin --includes -z` run in `top`, where `home` is the home `~/` names.
// Included files count whether or not their condition holds, the folders of hooks with what
// they hold.
std::vector<std::filesystem::path> configured_files(std::string_view listing, const std::filesystem::path& top,
                                                    const std::optional<std::filesystem::path>& home);

}  // namespace velk::projects::git
