#include "support/log_capture.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <mutex>

#include "daemon/core/log_filter.hpp"
#include "daemon/core/logging.hpp"

namespace velk::test {

struct LogCapture::Buffer {
    std::mutex mutex;
    std::string text;

    void append(std::string_view level, std::string_view body) {
        std::lock_guard lock(mutex);
        text.append(level);
        text.push_back(' ');
        text.append(body);
        text.push_back('\n');
    }
};

struct LogCapture::SavedFilter {
    log::LogFilter filter;
};

namespace {

// The level names spdlog prints, so that both sources read alike.
std::string_view level_name(log::Level level) {
    switch (level) {
        case log::Level::trace: return "trace";
        case log::Level::debug: return "debug";
        case log::Level::info: return "info";
        case log::Level::warn: return "warning";
        case log::Level::error: return "error";
    }
    return "?";
}

class SpdlogSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit SpdlogSink(std::shared_ptr<LogCapture::Buffer> buffer) : buffer_(std::move(buffer)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        auto level = spdlog::level::to_string_view(msg.level);
        buffer_->append(std::string_view(level.data(), level.size()),
                        std::string_view(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    std::shared_ptr<LogCapture::Buffer> buffer_;
};

}  // namespace

LogCapture::LogCapture()
    : buffer_(std::make_shared<Buffer>()),
      previous_spdlog_(spdlog::default_logger()),
      saved_filter_(std::make_unique<SavedFilter>(SavedFilter{log::current_filter()})) {
    auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<SpdlogSink>(buffer_));
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(std::move(logger));
    log::set_filter(log::LogFilter::parse("debug"));
    log::set_observer([buffer = buffer_](log::Level level, std::string_view, std::string_view text) {
        buffer->append(level_name(level), text);
    });
}

LogCapture::~LogCapture() {
    log::set_observer({});
    log::set_filter(std::move(saved_filter_->filter));
    spdlog::set_default_logger(previous_spdlog_);
}

std::string LogCapture::text() const {
    std::lock_guard lock(buffer_->mutex);
    return buffer_->text;
}

std::size_t LogCapture::count(const std::string& s) const {
    std::string t = text();
    std::size_t n = 0;
    for (auto at = t.find(s); at != std::string::npos; at = t.find(s, at + s.size())) ++n;
    return n;
}

void LogCapture::clear() {
    std::lock_guard lock(buffer_->mutex);
    buffer_->text.clear();
}

}  // namespace velk::test
