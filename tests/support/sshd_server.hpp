#pragma once
// A real OpenSSH server on a loopback port for end-to-end tests: a host key and a client key
// generated for the test, the client key authorised for the current user, nothing else allowed.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace velk::test {

class SshdServer {
public:
    // Generates the keys under `dir` and starts /usr/sbin/sshd in the foreground. Check
    // `unavailable()` first: sshd needs root and the openssh-server package. `password_user`,
    // when given, may also log in with the password of its account.
    explicit SshdServer(const std::filesystem::path& dir, const std::string& password_user = "");
    ~SshdServer();
    SshdServer(const SshdServer&) = delete;
    SshdServer& operator=(const SshdServer&) = delete;

    // Why no server runs (empty when it does).
    const std::string& unavailable() const { return unavailable_; }
    int port() const { return port_; }
    const std::filesystem::path& client_key() const { return client_key_; }
    // A known_hosts file that names this server's host key.
    const std::filesystem::path& known_hosts() const { return known_hosts_; }
    std::string user() const;
    std::string log_text() const;

private:
    std::filesystem::path dir_;
    std::filesystem::path client_key_;
    std::filesystem::path known_hosts_;
    std::string unavailable_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace velk::test
