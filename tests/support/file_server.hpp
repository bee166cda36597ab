#pragma once
// A tiny HTTP/1.1 file server on 127.0.0.1 (port 0) for update and download tests: serves fixed
// bodies by path, one connection at a time, and records the requests it saw.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velk::test {

class FileServer {
public:
    // On `port` of 127.0.0.1 (0: one the system picks).
    explicit FileServer(int port = 0);
    ~FileServer();
    FileServer(const FileServer&) = delete;
    FileServer& operator=(const FileServer&) = delete;

    // `status` is the status line's code and reason, as "404 Not Found".
    void put(const std::string& path, std::string body, std::string status = "200 OK");
    // Answers `path` with "302 Found" to `location`.
    void redirect(const std::string& path, std::string location);
    std::string url(const std::string& path) const;
    int port() const { return port_; }
    // Request lines ("GET /x HTTP/1.1") and Authorization values seen so far.
    std::vector<std::string> requests() const;
    std::vector<std::string> authorizations() const;

private:
    void serve();
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    struct File {
        std::string status, body, location;
    };
    std::map<std::string, File> files_;
    std::vector<std::string> requests_;
    std::vector<std::string> authorizations_;
    std::thread thread_;
};

}  // namespace velk::test
