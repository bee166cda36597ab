/*
 * Starts a daemon, waits for its log to show readiness, then snapshots its configuration text and
 * tokens beside helpers that search text and the log.
 */
#pragma once
// A velkd with generated defaults started for each test, healthy and watching its configuration
// file before the test begins.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "support/daemon_fixture.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"

namespace velk::test {

class RunningDaemon : public DaemonTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start_daemon());
        // An edit made before this log line could go unnoticed by the watcher.
        ASSERT_TRUE(
            wait_until([&] { return daemon->stderr_text().find("config watcher started") != std::string::npos; }));
        original = read_file(daemon->config_path());
        token = config_string(original, "token").value_or("");
        cluster_token = config_string(original, "cluster_token").value_or("");
        // A missing key and an empty value both arrive here as "".
        ASSERT_FALSE(token.empty() || cluster_token.empty()) << original;
    }
    static std::size_t occurrences(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        // Stepping by one counts overlaps: "aa" occurs twice in "aaa".
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    static std::optional<std::string> config_string(const std::string& text, const std::string& key) {
        std::smatch m;
        // The line-start group keeps `token` from matching inside `cluster_token`, and makes the
        // value group 2; `key` is taken as regex text.
        if (!std::regex_search(text, m, std::regex("(^|\\n)" + key + " = \"([^\"]*)\""))) return std::nullopt;
        return m[2].str();
    }
    bool logged_times(const std::string& line, std::size_t times) {
        // Counts from the daemon's start, so `times` includes earlier occurrences.
        return wait_until([&] { return occurrences(daemon->stderr_text(), line) >= times; }, std::chrono::seconds(30));
    }

    std::string original, token, cluster_token;  // the generated file and its secrets
};

}  // namespace velk::test
