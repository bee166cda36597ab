// Terminal emulator throughput over agent-style output: a full-screen-ish agent program that
// appends coloured messages and code, and repaints its status box and spinner inside
// synchronized updates, as stored session output arrives (4 KiB reads).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "daemon/sessions/agent_working.hpp"
#include "term/term_emu.hpp"

namespace {

using velk::term::TermEmu;

constexpr std::uint16_t cols = 120;
constexpr std::uint16_t rows = 40;

// Concatenation by appending: GCC 12 misreports chains of string operator+ (-Warray-bounds).
template <class... Parts>
std::string cat(const Parts&... parts) {
    std::string s;
    (s.append(parts), ...);
    return s;
}

std::string num(std::uint64_t n) { return std::to_string(n); }

class Rng {
public:
    std::uint32_t next() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(state_ >> 33);
    }
    std::uint32_t below(std::uint32_t n) { return next() % n; }

private:
    std::uint64_t state_ = 0x9e3779b97f4a7c15ULL;
};

std::string rgb(int r, int g, int b) { return cat("\x1b[38;2;", num(r), ";", num(g), ";", num(b), "m"); }

std::string words(Rng& rng, int n) {
    static const char* vocabulary[] = {"the",     "session", "daemon",     "terminal",     "reflow",
                                       "cursor",  "width",   "scrollback", "render",       "function",
                                       "returns", "value",   "error",      "\u4e2d\u6587", "caf\u00e9",
                                       "line",    "buffer",  "output",     "agent"};
    std::string s;
    for (int i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += vocabulary[rng.below(sizeof vocabulary / sizeof *vocabulary)];
    }
    return s;
}

// Prose and highlighted code printed above the status box, which scroll the screen.
std::string message(Rng& rng) {
    std::string s = cat("\x1b[1m\u25cf\x1b[22m ", words(rng, 8 + static_cast<int>(rng.below(10))), "\r\n");
    int code_lines = static_cast<int>(rng.below(8));
    for (int i = 0; i < code_lines; ++i) {
        s += cat("  \x1b[38;5;244m", num(100 + i), "\x1b[39m ", rgb(197, 134, 192), "if\x1b[39m (", rgb(156, 220, 254),
                 words(rng, 2), "\x1b[39m) { ", rgb(206, 145, 120), "\"", words(rng, 3), "\"\x1b[39m; }\r\n");
    }
    return s;
}

// One repaint of the bottom box: erase the previous one line by line, draw it again.
std::string frame(Rng& rng, int tick, const std::string& above) {
    const int box_lines = 6;
    std::string s = "\x1b[?2026h";
    for (int i = 0; i < box_lines - 1; ++i) s += "\x1b[2K\x1b[1A";
    s += "\x1b[2K\x1b[G";
    s += above;
    static const char* spinner[] = {"\u00b7", "\u2722", "\u2733", "\u2736", "\u273b", "\u273d"};
    s += cat(rgb(215, 119, 87), spinner[tick % 6], " Working\u2026\x1b[39m \x1b[2m(", num(tick / 10),
             "s \u00b7 \u2191 ", num(rng.below(9000)), " tokens \u00b7 esc to interrupt)\x1b[22m\r\n");
    std::string rule;
    for (int i = 0; i < cols - 2; ++i) rule += "\u2500";
    s += cat("\x1b[2m\u256d", rule, "\u256e\x1b[22m\r\n");
    s += cat("\x1b[2m\u2502\x1b[22m > ", words(rng, 4), "\x1b[", num(cols - 1), "G\x1b[2m\u2502\x1b[22m\r\n");
    s += cat("\x1b[2m\u2570", rule, "\u256f\x1b[22m\r\n");
    s += "  \x1b[2m? for shortcuts\x1b[22m\x1b[K\r\n";
    s += "\x1b[7m \x1b[27m\x1b[?2026l";
    return s;
}

const std::string& agent_stream() {
    static const std::string stream = [] {
        Rng rng;
        std::string s = "\x1b[?25l";
        for (int tick = 0; s.size() < 8 * 1024 * 1024; ++tick) s += frame(rng, tick, tick % 4 == 0 ? message(rng) : "");
        return s;
    }();
    return stream;
}

const std::string& plain_stream() {
    static const std::string stream = [] {
        Rng rng;
        std::string s;
        while (s.size() < 8 * 1024 * 1024) s += cat(words(rng, 12), "\r\n");
        return s;
    }();
    return stream;
}

// Stored output as the history handlers see it: one line per 4 KiB read, a marker now and then.
std::vector<std::string> stored_lines(const std::string& stream) {
    std::vector<std::string> lines;
    lines.push_back(cat(velk::term::RESIZE_MARKER, "120x40"));
    for (std::size_t at = 0; at < stream.size(); at += 4096) {
        lines.push_back(stream.substr(at, 4096));
        if (lines.size() % 500 == 0)
            lines.push_back(cat(velk::term::RESIZE_MARKER, lines.size() % 1000 ? "100x30" : "120x40"));
    }
    return lines;
}

void feed_in_reads(TermEmu& emu, const std::string& stream) {
    for (std::size_t at = 0; at < stream.size(); at += 4096) emu.feed(std::string_view(stream).substr(at, 4096));
}

void BM_FeedAgentStream(benchmark::State& state) {
    const std::string& stream = agent_stream();
    for (auto _ : state) {
        TermEmu emu(cols, rows, 10000);
        feed_in_reads(emu, stream);
        benchmark::DoNotOptimize(emu.scrollback_lines());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_FeedAgentStream)->Unit(benchmark::kMillisecond);

void BM_FeedPlainText(benchmark::State& state) {
    const std::string& stream = plain_stream();
    for (auto _ : state) {
        TermEmu emu(cols, rows, 10000);
        feed_in_reads(emu, stream);
        benchmark::DoNotOptimize(emu.scrollback_lines());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_FeedPlainText)->Unit(benchmark::kMillisecond);

// The agent-idle detector: no scrollback, read the screen after every chunk.
void BM_IdleDetector(benchmark::State& state) {
    const std::string& stream = agent_stream();
    for (auto _ : state) {
        TermEmu emu(cols, rows, 0);
        bool working = false;
        for (std::size_t at = 0; at < stream.size(); at += 4096) {
            emu.feed(std::string_view(stream).substr(at, 4096));
            working ^= velk::sessions::agent_output_shows_working(emu.visible_lines());
        }
        benchmark::DoNotOptimize(working);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_IdleDetector)->Unit(benchmark::kMillisecond);

// A history request: replay the stored lines and render the result.
void BM_CollapseHistory(benchmark::State& state) {
    const std::string& stream = agent_stream();
    const std::vector<std::string> lines = stored_lines(stream);
    std::size_t rendered = 0;
    for (auto _ : state) {
        auto result = velk::term::collapse_terminal_output(lines, cols, rows, 100);
        rendered = result.size();
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    state.counters["rows"] = static_cast<double>(rendered);
}
BENCHMARK(BM_CollapseHistory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
