#pragma once
// The velkd an end-to-end test talks to: started in the test's temporary installation (or one
// for a whole suite), healthy before the test goes on, and its standard error shown when the
// test failed.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "support/test_support.hpp"
#include "support/velkd_process.hpp"

namespace velk::test {

// How much of a daemon's standard error a failed test shows (VelkdProcess::print_stderr_tail).
inline constexpr std::size_t kFailureStderrTail = 20000;

// A daemon started in `where` (made when missing) that answers /health; otherwise the test ends
// there (an exception it does not catch) with the end of the daemon's standard error. For tests
// with more than one daemon, or none for the whole test.
std::unique_ptr<VelkdProcess> start_healthy(const std::filesystem::path& where, VelkdProcess::Options options = {});
// The same for a daemon made but not started yet (its installation prepared first, say).
void start_healthy(VelkdProcess& daemon);
// Another process on `before`'s installation (the same configuration and port), answering /health;
// `change` changes its options first (say, the certificate it serves since config.toml names one).
std::unique_ptr<VelkdProcess> restart_healthy(const VelkdProcess& before,
                                              const std::function<void(VelkdProcess::Options&)>& change = {});

// How a start that had to fail ended.
struct RefusedStart {
    std::optional<int> status;  // the exit status; nothing when it neither served nor ended
    std::string err, out;       // its standard error and output
};
// Starts `daemon`, which must not come up: a test failure when it answers /health or runs on
// past the deadline (it is stopped then); otherwise how it ended.
RefusedStart start_refused(VelkdProcess& daemon);
RefusedStart start_refused(const std::filesystem::path& where, VelkdProcess::Options options = {});

// Lets every account make entries in the installation `dir` (for a test whose sessions run as
// other accounts) as /tmp does: sticky, with its data directory made first and root's alone, so
// that what root keeps there stays root's and a root daemon still takes it for its own.
void open_installation_as_tmp(const std::filesystem::path& dir);

class DaemonTest : public ::testing::Test {
protected:
    // Starts a daemon in `dir` (or in a second installation, the folder `installation` below it)
    // with `options` (its config.toml written anew), or another process on the installation of
    // the one that ran (the same configuration and port). Each fails the test unless the daemon
    // answers /health. `before_start` prepares the installation (its database, say) first.
    void start_daemon(VelkdProcess::Options options = {}, const std::string& installation = "",
                      const std::function<void(VelkdProcess&)>& before_start = {});
    void restart_daemon(const std::function<void(VelkdProcess::Options&)>& change = {});
    void TearDown() override;

    TempDir dir;
    std::unique_ptr<VelkdProcess> daemon;
};

// One daemon for a whole suite: the suite's SetUpTestSuite starts it, the end of its last test
// stops it, and its standard error is shown when a test of the run failed. Suites run one after
// another, so they share these slots.
class SuiteDaemonTest : public ::testing::Test {
protected:
    // Fails the suite's set-up unless the daemon answers /health. `config_in` adds settings that
    // name places in the installation's directory.
    static void start_suite_daemon(VelkdProcess::Options options = {},
                                   const std::function<std::string(const std::filesystem::path&)>& config_in = {});
    static void TearDownTestSuite();

    static inline std::unique_ptr<TempDir> dir_;
    static inline std::unique_ptr<VelkdProcess> daemon_;
};

}  // namespace velk::test
