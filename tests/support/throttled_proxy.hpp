#pragma once
// A TCP relay on loopback that passes what a client sends at once and what it is sent at a
// trickle: a far end that reads, but slowly, as over a poor link. Its sockets' buffers are small,
// so the sender's writes wait on the trickle.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velk::test {

class ThrottledProxy {
public:
    // Relays every connection made to `port()` to 127.0.0.1:`target`, `bytes_per_second` back
    // to the client once the first `free_bytes` of it (a greeting) went at once.
    ThrottledProxy(int target, std::size_t bytes_per_second, std::size_t free_bytes = 64 * 1024);
    ~ThrottledProxy();
    ThrottledProxy(const ThrottledProxy&) = delete;
    ThrottledProxy& operator=(const ThrottledProxy&) = delete;

    int port() const { return port_; }
    // Cuts every connection relayed so far, both ways.
    void cut();

private:
    void accept_loop();
    void relay(int from, int to, std::size_t rate, std::size_t free_bytes);

    int target_;
    std::size_t rate_;
    std::size_t free_bytes_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<int> sockets_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace velk::test
