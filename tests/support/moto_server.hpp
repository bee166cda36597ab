#pragma once
// A real S3-compatible server on loopback for tests: moto_server with request authentication
// switched on (signatures are checked), one IAM user allowed everything, and its key pair.
// moto checks a signature against the request path and query it has already percent-decoded
// (so "(", "+", "/" in a query value or any non-ASCII byte are signed differently from what S3
// itself expects): tests of such object names use a server that does not check signatures.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace velk::test {

class MotoServer {
public:
    // The moto_server program ($VELK_MOTO_SERVER, ~/.pyenv/shims/moto_server, or on PATH).
    static std::optional<std::filesystem::path> program();

    enum class Signatures { checked, unchecked };

    // Starts it on a free loopback port and creates the user; throws std::runtime_error.
    explicit MotoServer(Signatures signatures = Signatures::checked);
    ~MotoServer();
    MotoServer(const MotoServer&) = delete;
    MotoServer& operator=(const MotoServer&) = delete;

    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    const std::string& access_key() const { return access_key_; }
    const std::string& secret_key() const { return secret_key_; }

    // Signed with the user's keys.
    void create_bucket(const std::string& bucket) const;

private:
    std::string iam_call(const std::string& body) const;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string access_key_;
    std::string secret_key_;
};

// Skips the current test when no moto_server is installed.
#define VELK_REQUIRE_MOTO()                                                                    \
    do {                                                                                       \
        if (!::velk::test::MotoServer::program()) GTEST_SKIP() << "moto_server not installed"; \
    } while (0)

}  // namespace velk::test
