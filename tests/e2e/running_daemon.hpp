#pragma once
// A velkd with generated defaults started for each test, healthy and watching its configuration
// file before the test begins; its standard error is printed when the test fails.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "support/test_support.hpp"
#include "support/velkd_process.hpp"

namespace velk::test {

class RunningDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        daemon = std::make_unique<VelkdProcess>(dir.path());
        daemon->start();
        ASSERT_TRUE(daemon->wait_healthy()) << daemon->stderr_text();
        ASSERT_TRUE(wait_until([&] { return daemon->stderr_text().find("config watcher started") != std::string::npos; }));
        original = read_file(daemon->config_path());
        token = config_string(original, "token").value_or("");
        cluster_token = config_string(original, "cluster_token").value_or("");
        ASSERT_FALSE(token.empty() || cluster_token.empty()) << original;
    }
    void TearDown() override {
        if (HasFailure() && daemon) std::cerr << "--- velkd stderr ---\n" << daemon->stderr_text() << "\n";
    }

    static std::size_t occurrences(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    static std::optional<std::string> config_string(const std::string& text, const std::string& key) {
        std::smatch m;
        if (!std::regex_search(text, m, std::regex("(^|\\n)" + key + " = \"([^\"]*)\""))) return std::nullopt;
        return m[2].str();
    }
    bool logged_times(const std::string& line, std::size_t times) {
        return wait_until([&] { return occurrences(daemon->stderr_text(), line) >= times; }, std::chrono::seconds(30));
    }

    TempDir dir;
    std::unique_ptr<VelkdProcess> daemon;
    std::string original, token, cluster_token;  // the generated file and its secrets
};

}  // namespace velk::test
