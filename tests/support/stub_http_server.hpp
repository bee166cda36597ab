#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (port 0) that stands in for remote model APIs in tests:
// each request is answered by a handler, whole or as a stream of pieces (server-sent events),
// or held unanswered until the server stops.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velk::test {

struct StubRequest {
    std::string method;
    std::string target;                          // path and query
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

struct StubResponse {
    int status = 200;
    std::string content_type = "application/json";
    // Sent one after another (chunked transfer encoding), each flushed at once.
    std::vector<std::string> pieces;
    // Never answer: the connection stays open until the server stops.
    bool hold = false;
    // After the pieces, keep the stream open (no terminating chunk) until the server stops.
    bool hold_after = false;
};

class StubHttpServer {
public:
    using Handler = std::function<StubResponse(const StubRequest&)>;

    explicit StubHttpServer(Handler handler);
    ~StubHttpServer();
    StubHttpServer(const StubHttpServer&) = delete;
    StubHttpServer& operator=(const StubHttpServer&) = delete;

    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<StubRequest> requests() const;

private:
    void serve();
    void answer(int fd);

    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    std::vector<StubRequest> requests_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// A server-sent event carrying one data payload ("data: <payload>\n\n").
std::string sse_event(const std::string& payload);

}  // namespace velk::test
