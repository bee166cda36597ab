/*
 * Sets up and runs a real sshd for a test: it makes the keys, writes the configuration and
 * known_hosts for a free port, starts the server as a child and waits until it accepts
 * connections. Any step that cannot be done leaves its reason in `unavailable_`. The destructor
 * ends the child if one was started.
 */
#include "support/sshd_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "support/test_child.hpp"
#include "support/test_support.hpp"

namespace velk::test {
namespace fs = std::filesystem;

namespace {

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Probes with a full TCP connection that is closed at once, since the child gives no other sign
// that it is ready.
bool accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

SshdServer::SshdServer(const fs::path& dir, const std::string& password_user) : dir_(dir) {
    if (::geteuid() != 0) {
        // Returning here leaves `pid_` at -1, so the destructor has nothing to stop.
        unavailable_ = "sshd needs root";
        return;
    }
    if (!fs::exists("/usr/sbin/sshd") || !fs::exists("/usr/bin/ssh-keygen")) {
        unavailable_ = "openssh-server is not installed (scripts/install-test-deps.sh)";
        return;
    }
    // Privilege separation wants its empty directory.
    fs::create_directories("/run/sshd");
    const fs::path host_key = dir_ / "host_ed25519";
    client_key_ = dir_ / "client_ed25519";
    known_hosts_ = dir_ / "known_hosts";
    if (!run_shell("ssh-keygen -q -t ed25519 -N '' -f " + quoted(host_key)) ||
        !run_shell("ssh-keygen -q -t ed25519 -N '' -f " + quoted(client_key_))) {
        unavailable_ = "ssh-keygen failed";
        return;
    }
    // Throws if authorized_keys already exists, so each server needs a fresh `dir`.
    fs::copy_file(client_key_.string() + ".pub", dir_ / "authorized_keys");
    port_ = free_loopback_port();
    write_file(known_hosts_, "[127.0.0.1]:" + std::to_string(port_) + " " + read_file(host_key.string() + ".pub"));
    const fs::path config = dir_ / "sshd_config";
    // StrictModes is off because sshd would otherwise ignore authorized_keys under a directory
    // with loose modes or another owner. Root gets in by key only, even when `password_user` turns
    // password logins on.
    write_file(config, "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " + host_key.string() +
                           "\nAuthorizedKeysFile " + (dir_ / "authorized_keys").string() + "\nPidFile " +
                           (dir_ / "sshd.pid").string() + "\nStrictModes no\nUsePAM no\nPasswordAuthentication " +
                           (password_user.empty() ? "no" : "yes") +
                           "\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                           "PermitRootLogin prohibit-password\nAllowUsers " +
                           user() + " " + password_user + "\n");
    const fs::path log = dir_ / "sshd.log";
    // -D keeps sshd from detaching, so `pid_` is the server itself and the destructor's signal
    // reaches it.
    pid_ = fork_test_child([&] {
        ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-f", config.c_str(), "-E", log.c_str(),
                static_cast<char*>(nullptr));
    });
    // On a timeout `pid_` stays set, so the destructor still stops and reaps the child.
    if (!wait_until([&] { return accepts(port_); }, std::chrono::seconds(30)))
        unavailable_ = "sshd did not start listening: " + log_text();
}

SshdServer::~SshdServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::string SshdServer::user() const {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw ? pw->pw_name : "root";
}

std::string SshdServer::log_text() const {
    std::error_code ec;
    // The log is missing until sshd has opened it; that gives an empty text rather than an error.
    if (!fs::exists(dir_ / "sshd.log", ec)) return {};
    return read_file(dir_ / "sshd.log");
}

}  // namespace velk::test
