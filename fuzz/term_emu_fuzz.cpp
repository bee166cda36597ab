// libFuzzer target: random byte streams through the terminal emulator, mixed with resizes and
// renders, then replayed as stored history through collapse_terminal_output. Aborts when a
// bound is broken (scrollback, screen size, rendered rows).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "term/term_emu.hpp"

using velk::term::TermEmu;

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "broken bound: %s\n", what);
        std::abort();
    }
}

void check_screen(const TermEmu& emu, std::size_t scrollback, std::uint16_t width) {
    check(emu.scrollback_lines() <= scrollback, "scrollback over its limit");
    auto lines = emu.visible_lines();
    check(lines.size() == emu.rows(), "visible lines differ from the screen height");
    for (const auto& line : lines)
        check(line.size() <= std::size_t(emu.cols()) * 4, "visible line wider than the screen");
    // At most one rendered row per cell, plus one per line.
    std::size_t cells = (emu.scrollback_lines() + emu.rows()) * (std::size_t(emu.cols()) + 1);
    check(emu.screen_text(width).size() <= cells, "more rendered rows than cells");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint16_t cols = data[0] % 100;
    const std::uint16_t rows = data[1] % 40;
    const std::size_t scrollback = data[2] % 64;
    data += 3;
    size -= 3;

    TermEmu emu(cols, rows, scrollback);
    std::vector<std::string> history;
    // Records: an op byte, a length byte, then that many bytes.
    while (size >= 2) {
        const std::uint8_t op = data[0];
        std::size_t len = std::min<std::size_t>(data[1], size - 2);
        std::string chunk(reinterpret_cast<const char*>(data + 2), len);
        data += 2 + len;
        size -= 2 + len;
        switch (op % 8) {
            case 5:
                if (len >= 2) {
                    auto c = std::uint16_t(std::uint8_t(chunk[0]) % 120);
                    auto r = std::uint16_t(std::uint8_t(chunk[1]) % 50);
                    emu.resize(c, r);
                    history.push_back(std::string(velk::term::RESIZE_MARKER) + std::to_string(c) + "x" +
                                      std::to_string(r));
                }
                break;
            case 6: check_screen(emu, scrollback, len > 0 ? std::uint8_t(chunk[0]) : 0); break;
            default:
                emu.feed(chunk);
                history.push_back(std::move(chunk));
                break;
        }
    }
    check_screen(emu, scrollback, 80);

    auto collapsed = velk::term::collapse_terminal_output(history, cols, rows, 40);
    std::size_t bytes = 0;
    for (const auto& h : history) bytes += h.size();
    // Each input byte makes at most a few rows; the screen adds its own.
    check(collapsed.size() <= (bytes + 200) * 4, "collapse produced too many rows");
    return 0;
}
