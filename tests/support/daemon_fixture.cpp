#include "support/daemon_fixture.hpp"

#include <stdexcept>

namespace velk::test {

void start_healthy(VelkdProcess& daemon) {
    daemon.start();
    if (daemon.wait_healthy()) return;
    const auto err = daemon.stderr_text();
    const auto status = daemon.wait_exit(std::chrono::milliseconds(0));
    throw std::runtime_error("velkd in " + daemon.dir().string() + " did not answer /health" +
                             (status ? " (it ended with status " + std::to_string(*status) + ")" : std::string()) +
                             "; its standard error ends:\n" +
                             err.substr(err.size() > kFailureStderrTail ? err.size() - kFailureStderrTail : 0));
}

std::unique_ptr<VelkdProcess> start_healthy(const std::filesystem::path& where, VelkdProcess::Options options) {
    std::filesystem::create_directories(where);
    auto daemon = std::make_unique<VelkdProcess>(where, std::move(options));
    start_healthy(*daemon);
    return daemon;
}

std::unique_ptr<VelkdProcess> restart_healthy(const VelkdProcess& before,
                                              const std::function<void(VelkdProcess::Options&)>& change) {
    auto daemon = VelkdProcess::same_installation_with(before, change);
    start_healthy(*daemon);
    return daemon;
}

RefusedStart start_refused(VelkdProcess& daemon) {
    daemon.start();
    if (daemon.wait_healthy()) ADD_FAILURE() << "velkd in " << daemon.dir() << " started and serves";
    RefusedStart r;
    r.status = daemon.wait_exit(std::chrono::milliseconds(0));
    if (!r.status) {
        ADD_FAILURE() << "velkd in " << daemon.dir() << " neither served nor ended";
        daemon.stop();
    }
    r.err = daemon.stderr_text();
    r.out = daemon.stdout_text();
    return r;
}

RefusedStart start_refused(const std::filesystem::path& where, VelkdProcess::Options options) {
    std::filesystem::create_directories(where);
    VelkdProcess daemon(where, std::move(options));
    return start_refused(daemon);
}

void open_installation_as_tmp(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    fs::create_directories(dir / "data");
    fs::permissions(dir / "data", fs::perms::owner_all);
    fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit);
}

void DaemonTest::start_daemon(VelkdProcess::Options options, const std::string& installation,
                              const std::function<void(VelkdProcess&)>& before_start) {
    const auto where = installation.empty() ? dir.path() : dir.path() / installation;
    std::filesystem::create_directories(where);
    daemon = std::make_unique<VelkdProcess>(where, std::move(options));
    if (before_start) before_start(*daemon);
    ASSERT_NO_THROW(start_healthy(*daemon));
}

void DaemonTest::restart_daemon(const std::function<void(VelkdProcess::Options&)>& change) {
    daemon = VelkdProcess::same_installation_with(*daemon, change);
    ASSERT_NO_THROW(start_healthy(*daemon));
}

void DaemonTest::TearDown() {
    if (HasFailure() && daemon) daemon->print_stderr_tail(kFailureStderrTail);
}

void SuiteDaemonTest::start_suite_daemon(VelkdProcess::Options options,
                                         const std::function<std::string(const std::filesystem::path&)>& config_in) {
    dir_ = std::make_unique<TempDir>();
    if (config_in) options.extra_config += config_in(dir_->path());
    daemon_ = std::make_unique<VelkdProcess>(dir_->path(), std::move(options));
    ASSERT_NO_THROW(start_healthy(*daemon_));
}

void SuiteDaemonTest::TearDownTestSuite() {
    if (daemon_ && ::testing::UnitTest::GetInstance()->failed_test_count() > 0)
        daemon_->print_stderr_tail(kFailureStderrTail);
    daemon_.reset();
    dir_.reset();
}

}  // namespace velk::test
