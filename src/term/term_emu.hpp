#pragma once
// Terminal emulator for session output: bytes in, screen and lines out. Used to collapse stored
// history into what the screen finally showed, and by the agent-idle detector to read the
// screen. No threads, no I/O; one owner at a time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wire/resize_marker_size.hpp"

namespace velk::term {

// Larger sizes are clamped: a screen is allocated in full, and a stored marker or a client
// must not be able to ask for gigabytes.
inline constexpr std::uint16_t max_columns = 1024;
inline constexpr std::uint16_t max_rows = 1024;

// Bytes held back during a synchronized update before they are applied anyway.
inline constexpr std::size_t sync_buffer_limit = 2 * 1024 * 1024;

class TermEmu {
public:
    // Sizes are raised to at least 1; `scrollback` lines are kept above the normal screen.
    TermEmu(std::uint16_t cols, std::uint16_t rows, std::size_t scrollback);
    ~TermEmu();
    TermEmu(TermEmu&&) noexcept;
    TermEmu& operator=(TermEmu&&) noexcept;

    // Bytes may end inside a UTF-8 character or an escape sequence; the rest comes next call.
    void feed(std::string_view bytes);
    // Rewraps the normal screen's lines to the new width; no-op when the size is unchanged.
    void resize(std::uint16_t cols, std::uint16_t rows);

    // The screen's lines, top to bottom, as plain text without trailing white space.
    std::vector<std::string> visible_lines() const;
    // Scrollback and screen as rows of at most max(1, width) columns, with SGR styling; every row
    // but the last ends in "\r\n", the last one places the cursor.
    std::vector<std::string> screen_text(std::uint16_t width) const;

    std::uint16_t cols() const;
    std::uint16_t rows() const;
    bool alt_screen() const;
    bool cursor_visible() const;
    std::size_t scrollback_lines() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

inline constexpr std::string_view RESIZE_MARKER = wire::resize_marker_prefix;

struct TermSize {
    std::uint16_t cols;
    std::uint16_t rows;
    friend bool operator==(const TermSize&, const TermSize&) = default;
};

// "__VELK_RESIZE__:<cols>x<rows>", anything after an "@" ignored; nothing when the line is not
// such a marker.
std::optional<TermSize> parse_resize_marker(std::string_view line);

// Replays stored output lines (resize markers included) in an emulator of cols x rows and
// returns its screen_text for `render_width`. CPU-bound: run it off the async runtime.
std::vector<std::string> collapse_terminal_output(std::span<const std::string> lines, std::uint16_t cols,
                                                  std::uint16_t rows, std::uint16_t render_width);

}  // namespace velk::term
