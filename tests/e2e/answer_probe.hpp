#pragma once
// A person's request during a flood of others: sent again and again at a person's pace on a
// connection of its own until stopped, with the longest any answer took and whether each came.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "support/typed_client.hpp"
#include "wire/messages.hpp"

namespace velk::test {

class AnswerProbe {
public:
    // `client` is past what it was sent first; `answer` is the kind `request` is answered with.
    AnswerProbe(std::unique_ptr<TypedClient> client, wire::ClientMessage request, wire::ServerMessage::Kind answer)
        : client_(std::move(client)), thread_([this, request = std::move(request), answer] {
              using namespace std::chrono_literals;
              while (!stop_.load()) {
                  const auto t0 = std::chrono::steady_clock::now();
                  client_->send(request);
                  if (!client_->next(answer, {}, 60s)) {
                      answered_all_ = false;
                      return;
                  }
                  const auto took =
                      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
                  longest_ = std::max(longest_.load(), took);
                  ++answers_;
                  std::this_thread::sleep_for(50ms);  // a person's pace, not a flood of its own
              }
          }) {}
    ~AnswerProbe() { stop(); }
    AnswerProbe(const AnswerProbe&) = delete;
    AnswerProbe& operator=(const AnswerProbe&) = delete;

    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::chrono::milliseconds longest() const { return longest_.load(); }
    int answers() const { return answers_.load(); }
    bool answered_all() const { return answered_all_.load(); }

private:
    std::unique_ptr<TypedClient> client_;
    std::atomic<bool> stop_{false};
    std::atomic<std::chrono::milliseconds> longest_{std::chrono::milliseconds(0)};
    std::atomic<int> answers_{0};
    std::atomic<bool> answered_all_{true};
    std::thread thread_;
};

}  // namespace velk::test
