#pragma once
// Captures log lines as "<level> <message> k=v …" while alive: the daemon's log (its filter
// opened to debug meanwhile) and spdlog's default logger, for code that still writes there.
#include <cstddef>
#include <memory>
#include <string>

namespace spdlog {
class logger;
}

namespace velk::test {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const;
    bool has(const std::string& s) const { return text().find(s) != std::string::npos; }
    // Non-overlapping occurrences of `s`.
    std::size_t count(const std::string& s) const;
    void clear();

    struct Buffer;

private:
    std::shared_ptr<Buffer> buffer_;
    std::shared_ptr<spdlog::logger> previous_spdlog_;
    struct SavedFilter;
    std::unique_ptr<SavedFilter> saved_filter_;
};

}  // namespace velk::test
