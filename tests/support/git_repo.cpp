#include "support/git_repo.hpp"

#include <stdexcept>

#include "daemon/projects/git/git_process.hpp"
#include "support/test_support.hpp"

namespace velk::test {

std::string git_in(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    projects::git::GitCommand command;
    command.args = args;
    command.working_dir = dir.string();
    command.env = {{"LC_ALL", "C"}, {"GIT_TERMINAL_PROMPT", "0"}};
    auto out = projects::git::spawn_git_output(command, std::chrono::minutes(2));
    if (out.exit_code != 0) {
        std::string line = "git";
        for (const auto& a : args) line += " " + a;
        throw std::runtime_error(line + " failed (" + std::to_string(out.exit_code) + "): " + out.stderr_text);
    }
    return out.stdout_bytes;
}

void init_repo(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    git_in(dir, {"init", "-q", "-b", "main"});
    git_in(dir, {"config", "user.name", "Velk Test"});
    git_in(dir, {"config", "user.email", "test@example.invalid"});
    git_in(dir, {"config", "commit.gpgsign", "false"});
}

void commit_file(const std::filesystem::path& repo, const std::string& name, const std::string& content,
                 const std::string& message) {
    write_file(repo / name, content);
    git_in(repo, {"add", "--", name});
    git_in(repo, {"commit", "-q", "-m", message});
}

}  // namespace velk::test
