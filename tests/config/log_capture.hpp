#pragma once
// Captures the default logger's lines ("level message fields") while alive.
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <string>

namespace velk::test {

class LogCapture {
public:
    LogCapture() {
        previous_ = spdlog::default_logger();
        sink_ = std::make_shared<Sink>();
        sink_->set_pattern("%l %v");
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        logger->set_level(spdlog::level::debug);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }

    std::string text() const { return sink_->text(); }
    bool has(const std::string& s) const { return text().find(s) != std::string::npos; }
    std::size_t count(const std::string& s) const {
        std::string t = text();
        std::size_t n = 0;
        for (auto at = t.find(s); at != std::string::npos; at = t.find(s, at + s.size())) ++n;
        return n;
    }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::string text() {
            std::lock_guard lock(this->mutex_);
            return text_;
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            spdlog::memory_buf_t buf;
            this->formatter_->format(msg, buf);
            text_.append(buf.data(), buf.size());
        }
        void flush_() override {}

    private:
        std::string text_;
    };

    std::shared_ptr<Sink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace velk::test
