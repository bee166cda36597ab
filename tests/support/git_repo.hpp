#pragma once
// Real git repositories for tests: run git in a directory and fail loudly when it fails.
#include <filesystem>
#include <string>
#include <vector>

namespace velk::test {

// Runs `git <args>` in `dir` and returns its standard output; throws with git's standard error
// when it exits with another code than 0.
std::string git_in(const std::filesystem::path& dir, const std::vector<std::string>& args);

// `git init -b main` with a local identity, so commits work whatever the machine's config.
void init_repo(const std::filesystem::path& dir);

// Writes the file, stages it and commits with `message`.
void commit_file(const std::filesystem::path& repo, const std::string& name, const std::string& content,
                 const std::string& message);

}  // namespace velk::test
