// The README's quick start builds what it runs: the daemon and its tools, not the tests and
// benchmarks of the same tree.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <sstream>

#include "support/test_support.hpp"

namespace velk::test {
namespace {

// Takes the first line of the README's quick start, collects the targets it names and has ninja
// list the commands they need, without running them. That list must link the three programs and
// touch neither tests nor benchmarks. This helper fetches the list: it merges a shell command's
// errors into its output and leaves status untouched when popen fails, so the caller starts it at
// -1.
std::string output_of(const std::string& command, int& status) {
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int raw = ::pclose(p);
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

TEST(QuickStart, BuildsTheProgramsAndNoTest) {
    const std::string readme = read_file(std::string(VELK_SOURCE_DIR) + "/README.md");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(readme, m, std::regex("## Quick start[^`]*```sh\n([^\n]*)\n")));
    const std::string first = m[1].str();
    std::smatch build;
    // The group may match nothing: a plain "cmake --build build" passes here and is caught below,
    // where the targets must not be empty.
    ASSERT_TRUE(std::regex_search(first, build, std::regex("cmake --build build((?: --target [^ &]+)*)"))) << first;
    std::vector<std::string> targets;
    std::istringstream args(build[1].str());
    for (std::string word; args >> word;)
        if (word != "--target") targets.push_back(word);
    ASSERT_FALSE(targets.empty()) << "the quick start builds every target: " << first;

    // Every step the targets need, built or not.
    std::string command = std::string("ninja -C '") + VELK_BUILD_DIR + "' -t commands";
    for (const auto& t : targets) command += " '" + t + "'";
    int status = -1;
    const std::string steps = output_of(command, status);
    ASSERT_EQ(status, 0) << steps;
    // The trailing space ends the name, so "-o velkd " cannot stand in for "-o velk ".
    for (const char* program : {"-o velkd ", "-o velk ", "-o velk-runas "})
        EXPECT_NE(steps.find(program), std::string::npos) << program << " is not built";
    std::istringstream lines(steps);
    for (std::string line; std::getline(lines, line);) {
        const bool of_tests = line.find("/tests/") != std::string::npos || line.find("/bench/") != std::string::npos ||
                              line.find("gtest") != std::string::npos;
        EXPECT_FALSE(of_tests) << line.substr(0, 300);
        if (of_tests) break;
    }
}

}  // namespace
}  // namespace velk::test
