/*
 * Produces the name and text of a session's export, and rebuilds text lines from raw terminal
 * chunks. The content is a short header, a `---` line and then the output without resize markers.
 * Times are written in UTC with no more fraction digits than they need, in groups of three. Line
 * rebuilding carries unfinished text from one chunk to the next, since a chunk may end anywhere in
 * a line.
 */
#include "daemon/sessions/export_text.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "wire/resize_marker.hpp"

namespace velk::sessions {

std::string export_file_name(const std::optional<std::string>& name, SystemTime created_at) {
    // Only a missing name falls back to "session". The name "my run" created on 1 May 2024 gives
    // "my-run_2024-05-01.txt".
    std::string base = name.value_or("session");
    std::replace(base.begin(), base.end(), ' ', '-');
    const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(created_at)};
    char buf[32];
    std::snprintf(buf, sizeof buf, "_%04d-%02u-%02u.txt", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return base + buf;
}

std::string session_export_filename(const wire::SessionInfo& info) {
    return export_file_name(info.name, info.created_at);
}

std::string export_time_text(SystemTime t) {
    const auto secs = std::chrono::floor<std::chrono::seconds>(t);
    // Flooring rounds towards the past, so this is never negative, even for times before 1970.
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
    const auto day = std::chrono::floor<std::chrono::days>(secs);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss hms{secs - day};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<long long>(hms.hours().count()), static_cast<long long>(hms.minutes().count()),
                  static_cast<long long>(hms.seconds().count()));
    std::string out = buf;
    if (nanos != 0) {
        char frac[24];  // room for any long long, though nanos is below 10^9
        // The shortest exact form is chosen: 250000000 gives ".250", 250000 gives ".000250" and
        // 1500 gives ".000001500".
        if (nanos % 1000000 == 0) {
            std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(nanos / 1000000));
        } else if (nanos % 1000 == 0) {
            std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(nanos / 1000));
        } else {
            std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
        }
        out += frac;
    }
    return out + " UTC";
}

std::string session_export_content(const wire::SessionInfo& info, const std::vector<std::string>& lines) {
    std::string out = "Session: " + info.id.to_string() + "\n";
    if (info.name) out += "Name: " + *info.name + "\n";
    out += "Created: " + export_time_text(info.created_at) + "\n";
    out += "Working Dir: " + info.working_dir + "\n";
    out += "---\n";
    for (const auto& line : lines) {
        if (wire::is_resize_marker(line)) continue;
        out += line;
        out += '\n';
    }
    return out;
}

std::vector<std::string> terminal_text_lines(const std::vector<std::string>& chunks, bool starts_text_line) {
    std::vector<std::string> lines;
    std::string current;
    // Set when the first chunk begins in the middle of a line; the text up to the first newline is
    // then a fragment and is dropped.
    bool partial = !starts_text_line;
    for (const auto& chunk : chunks) {
        if (wire::is_resize_marker(chunk)) continue;
        std::string_view rest = chunk;
        for (auto nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
            current.append(rest.substr(0, nl));
            rest.remove_prefix(nl + 1);
            // Done on the joined line rather than on the chunk, so a "\r" that ended one chunk is
            // still removed when the "\n" opens the next.
            if (current.ends_with('\r')) current.pop_back();
            if (!std::exchange(partial, false)) lines.push_back(std::move(current));
            current.clear();
        }
        current.append(rest);
    }
    // Text after the last newline counts as a line: "ab", "c\nd" gives "abc" and "d". If no
    // newline was met and the start was partial, nothing is kept.
    if (!current.empty() && !partial) lines.push_back(std::move(current));
    return lines;
}

}  // namespace velk::sessions
