#pragma once
// The velkd an end-to-end test talks to: started in the test's temporary installation, healthy
// before the test goes on, and its standard error shown when the test failed.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>

#include "support/test_support.hpp"
#include "support/velkd_process.hpp"

namespace velk::test {

// How much of a daemon's standard error a failed test shows (VelkdProcess::print_stderr_tail).
inline constexpr std::size_t kFailureStderrTail = 20000;

class DaemonTest : public ::testing::Test {
protected:
    // Starts a daemon in `dir` with `options` (its config.toml written anew), or another process
    // on the installation of the one that ran (the same configuration and port). Each fails the
    // test unless the daemon answers /health.
    void start_daemon(VelkdProcess::Options options = {});
    void restart_daemon();
    void TearDown() override;

    TempDir dir;
    std::unique_ptr<VelkdProcess> daemon;
};

}  // namespace velk::test
