#include "support/daemon_fixture.hpp"

namespace velk::test {

namespace {

void start_healthy(VelkdProcess& daemon) {
    daemon.start();
    ASSERT_TRUE(daemon.wait_healthy()) << daemon.stderr_text();
}

}  // namespace

void DaemonTest::start_daemon(VelkdProcess::Options options, const std::string& installation,
                              const std::function<void(VelkdProcess&)>& before_start) {
    const auto where = installation.empty() ? dir.path() : dir.path() / installation;
    std::filesystem::create_directories(where);
    daemon = std::make_unique<VelkdProcess>(where, std::move(options));
    if (before_start) before_start(*daemon);
    start_healthy(*daemon);
}

void DaemonTest::restart_daemon() {
    daemon = VelkdProcess::same_installation(*daemon);
    start_healthy(*daemon);
}

void DaemonTest::TearDown() {
    if (HasFailure() && daemon) daemon->print_stderr_tail(kFailureStderrTail);
}

void SuiteDaemonTest::start_suite_daemon(VelkdProcess::Options options,
                                         const std::function<std::string(const std::filesystem::path&)>& config_in) {
    dir_ = std::make_unique<TempDir>();
    if (config_in) options.extra_config += config_in(dir_->path());
    daemon_ = std::make_unique<VelkdProcess>(dir_->path(), std::move(options));
    start_healthy(*daemon_);
}

void SuiteDaemonTest::TearDownTestSuite() {
    if (daemon_ && ::testing::UnitTest::GetInstance()->failed_test_count() > 0)
        daemon_->print_stderr_tail(kFailureStderrTail);
    daemon_.reset();
    dir_.reset();
}

}  // namespace velk::test
