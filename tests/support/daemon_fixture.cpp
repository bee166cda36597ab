#include "support/daemon_fixture.hpp"

namespace velk::test {

namespace {

void start_healthy(VelkdProcess& daemon) {
    daemon.start();
    ASSERT_TRUE(daemon.wait_healthy()) << daemon.stderr_text();
}

}  // namespace

void DaemonTest::start_daemon(VelkdProcess::Options options) {
    daemon = std::make_unique<VelkdProcess>(dir.path(), std::move(options));
    start_healthy(*daemon);
}

void DaemonTest::restart_daemon() {
    daemon = VelkdProcess::same_installation(*daemon);
    start_healthy(*daemon);
}

void DaemonTest::TearDown() {
    if (HasFailure() && daemon) daemon->print_stderr_tail(kFailureStderrTail);
}

}  // namespace velk::test
