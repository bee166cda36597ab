#pragma once
// A terminal held through its owner's sleep: a client of one node follows the output of a session
// that another node runs, printing a numbered tick five times a second, while the owner is frozen
// (SIGSTOP) past its links' life and woken. Once it runs again the held subscription must deliver
// again, and every tick the client got, before and after, must follow the one before it: nothing
// missing, nothing twice.
#include <atomic>
#include <cctype>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chaos_client.hpp"

namespace chaos {

class Watch {
public:
    struct Ends {
        std::string host;
        int port = 0;
    };
    Watch(Ends owner, Ends follower, std::string token, std::string dir, std::string name)
        : owner_(std::move(owner)),
          follower_(std::move(follower)),
          token_(std::move(token)),
          dir_(std::move(dir)),
          name_(std::move(name)) {}
    ~Watch() { end(); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // The ticking session on the owner, followed from the follower until a few ticks came; what
    // failed otherwise.
    std::optional<std::string> begin(Ms deadline) {
        const auto until = Clock::now() + deadline;
        try {
            owner_client_ = std::make_unique<Client>(owner_.host, owner_.port, token_, left(until));
            auto made = owner_client_->request(
                "{\"type\":\"new_session\",\"working_dir\":" + json_str(dir_) +
                    ",\"mode\":\"pty\",\"command\":\"/bin/sh\",\"name\":" + json_str(name_) + "}",
                [&](const velk::json::Value& v) {
                    return type_of(v) == "session_created" && text_at(v, "session.name") == name_;
                },
                left(until));
            if (type_of(*made) != "session_created") return "the session was not made: " + text_at(*made, "message");
            session_ = text_at(*made, "session.id");
            auto claimed = owner_client_->request(
                "{\"type\":\"claim_session\",\"session_id\":" + json_str(session_) +
                    ",\"client_name\":\"chaos\",\"reclaim_connection_ids\":[],\"force\":true}",
                [&](const velk::json::Value& v) {
                    return type_of(v) == "session_updated" && text_at(v, "session.id") == session_;
                },
                left(until));
            if (type_of(*claimed) != "session_updated")
                return "the session was not claimed: " + text_at(*claimed, "message");
            owner_client_->send("{\"type\":\"send_pty_input\",\"session_id\":" + json_str(session_) +
                                ",\"data\":\"i=0; while :; do echo \\\"tick $i\\\"; i=$((i+1)); sleep 0.2; done\\n\"}");
            // The follower's node knows the session once its record has reached it.
            for (;;) {
                follower_client_ = std::make_unique<Client>(follower_.host, follower_.port, token_, left(until));
                follower_client_->on_binary(
                    [this](std::string_view piece, bool first, bool last) { take(piece, first, last); });
                auto attached = follower_client_->request(
                    "{\"type\":\"subscribe_output\",\"session_id\":" + json_str(session_) + "}", "attached",
                    left(until));
                if (type_of(*attached) == "attached") break;
                if (Clock::now() >= until) return "the follower was not attached: " + text_at(*attached, "message");
                std::this_thread::sleep_for(Ms(200));
            }
            pump_ = std::thread([this] { pump(); });
            while (ticks().size() < 3)
                if (Clock::now() >= until)
                    return "no tick reached the follower";
                else
                    std::this_thread::sleep_for(Ms(50));
        } catch (const ClientError& e) {
            return std::string(e.what());
        }
        return std::nullopt;
    }

    // Once the owner runs again: whether the held subscription goes on, in order, past where it
    // stood; what is wrong otherwise.
    std::optional<std::string> resumed(Ms deadline) {
        const auto before = ticks();
        const int stood = before.empty() ? -1 : before.back();
        const auto until = Clock::now() + deadline;
        std::vector<int> now;
        while ((now = ticks()).empty() || now.back() < stood + 10) {
            if (Clock::now() >= until)
                return "the subscription held through its owner's sleep delivered nothing more within " +
                       std::to_string(deadline.count() / 1000) + " s (it stood at tick " + std::to_string(stood) +
                       "; " + (broken_ ? "its connection ended" : "its connection is open") + ")";
            std::this_thread::sleep_for(Ms(50));
        }
        for (std::size_t i = 1; i < now.size(); ++i)
            if (now[i] != now[i - 1] + 1)
                return "the subscription held through its owner's sleep went from tick " + std::to_string(now[i - 1]) +
                       " to tick " + std::to_string(now[i]) + " (it stood at tick " + std::to_string(stood) + ")";
        std::lock_guard lock(mutex_);
        for (std::size_t i = 1; i < seqs_.size(); ++i)
            if (seqs_[i] <= seqs_[i - 1])
                return "the subscription held through its owner's sleep delivered sequence " +
                       std::to_string(seqs_[i]) + " after " + std::to_string(seqs_[i - 1]);
        return std::nullopt;
    }

    // The follower goes and the session is killed.
    void end() {
        stop_ = true;
        if (pump_.joinable()) pump_.join();
        follower_client_.reset();
        if (owner_client_ && !session_.empty()) {
            try {
                owner_client_->send("{\"type\":\"kill_session\",\"session_id\":" + json_str(session_) + "}");
                owner_client_->wait([&](const velk::json::Value& v) { return type_of(v) == "session_killed"; },
                                    Ms(5000));
            } catch (const ClientError&) {
            }
        }
        owner_client_.reset();
        session_.clear();
    }

private:
    static Ms left(Clock::time_point until) {
        return std::max(Ms(1), std::chrono::duration_cast<Ms>(until - Clock::now()));
    }

    // The follower's connection, read until the end (pings answered meanwhile).
    void pump() {
        while (!stop_) {
            try {
                follower_client_->wait([](const velk::json::Value&) { return false; }, Ms(200), false);
            } catch (const ClientError&) {
                broken_ = true;
                return;
            }
        }
    }

    // An output frame for a client: 0x01, the session's 16 bytes, the sequence (8 bytes, big
    // endian), the output.
    void take(std::string_view piece, bool first, bool last) {
        if (first) frame_.clear();
        frame_.append(piece);
        if (!last || frame_.size() < 25 || static_cast<unsigned char>(frame_[0]) != 0x01) return;
        std::uint64_t seq = 0;
        for (int i = 17; i < 25; ++i)
            seq = (seq << 8) | static_cast<unsigned char>(frame_[static_cast<std::size_t>(i)]);
        std::lock_guard lock(mutex_);
        seqs_.push_back(seq);
        text_.append(frame_, 25);
    }

    std::vector<int> ticks() const {
        std::lock_guard lock(mutex_);
        std::vector<int> out;
        for (auto at = text_.find("tick "); at != std::string::npos; at = text_.find("tick ", at + 5)) {
            std::size_t end = at + 5;
            while (end < text_.size() && std::isdigit(static_cast<unsigned char>(text_[end]))) ++end;
            // The echoed command line says "tick $i"; a number cut off by the end of what came is not yet whole.
            if (end > at + 5 && end < text_.size() && (text_[end] == '\r' || text_[end] == '\n'))
                out.push_back(std::stoi(text_.substr(at + 5, end - at - 5)));
        }
        return out;
    }

    Ends owner_, follower_;
    std::string token_, dir_, name_;
    std::unique_ptr<Client> owner_client_, follower_client_;
    std::string session_;
    std::thread pump_;
    std::atomic<bool> stop_{false}, broken_{false};
    mutable std::mutex mutex_;
    std::string frame_;  // the pump's alone
    std::string text_;
    std::vector<std::uint64_t> seqs_;
};

}  // namespace chaos
