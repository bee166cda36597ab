#pragma once
// The text side of agent-idle detection: titles out of OSC sequences, the cheap working probe,
// title cleaning, and the tracker that turns working/idle observations into events.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::notifications {

using IdleClock = std::chrono::steady_clock;

inline constexpr std::size_t kTextTailBytes = 1024;
inline constexpr std::size_t kOscCarryLimit = 4096;
inline constexpr auto kOutputQuietDelay = std::chrono::milliseconds(300);
inline constexpr auto kMinWorkingSpell = std::chrono::milliseconds(800);
inline constexpr auto kIdleConfirmDelay = std::chrono::milliseconds(1500);
inline constexpr auto kTitleDebounce = std::chrono::milliseconds(1500);

// Titles set by OSC 0, 1 and 2 in `text`, in order, and the unfinished sequence at its end
// (empty when there is none or when it grew past the carry limit).
struct ExtractedTitles {
    std::vector<std::string> titles;
    std::string tail;
};
ExtractedTitles extract_terminal_titles(std::string_view text);

// "working", "esc" and "interrupt" all appear, ignoring ASCII case.
bool looks_like_agent_working(std::string_view text);

// Keeps the last 1024 bytes, cut at a UTF-8 character boundary.
void keep_text_tail(std::string& buffer);

// Drops leading characters that are neither letters nor digits, then trims white space.
std::string clean_terminal_title(std::string_view title);

// A user@host:path shell prompt put into the title.
bool looks_like_shell_prompt(std::string_view title);

class AgentIdleTracker {
public:
    enum class Change { became_working, became_idle, unchanged };
    Change observe(bool working, const std::string& detail, IdleClock::time_point now);

    bool working() const { return working_; }
    std::optional<IdleClock::time_point> idle_due_at() const { return idle_due_at_; }
    // Disarms the pending idle event and hands over its detail.
    std::optional<std::string> take_pending();

private:
    bool working_ = false;
    std::optional<IdleClock::time_point> working_since_;
    std::optional<std::string> pending_detail_;
    std::optional<IdleClock::time_point> idle_due_at_;
};

}  // namespace velk::notifications
