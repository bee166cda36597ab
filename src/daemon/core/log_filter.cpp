/*
 * Turns filter text into a default level and a list of prefix directives, then decides from them
 * whether an event passes. The parser does the ordering work: it leaves the longest targets first,
 * so the check can stop at the first prefix that matches. Levels are plain ints on one scale, so
 * the values of Level must follow the numbers given out here.
 */
#include "daemon/core/log_filter.hpp"

#include <string>

#include <algorithm>
#include <cctype>

#include "daemon/core/log_targets.hpp"

namespace velk::log {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

}  // namespace

int parse_level(std::string_view text) {
    std::string t;
    // The cast matters: tolower is undefined for a negative char, which a non-ASCII byte can be.
    for (char c : trim(text)) t.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (t == "trace") return 0;
    if (t == "debug") return 1;
    if (t == "info") return 2;
    if (t == "warn" || t == "warning") return 3;
    if (t == "error" || t == "err" || t == "critical") return 4;
    if (t == "off") return 5;
    return -1;
}

LogFilter LogFilter::parse(std::string_view text) {
    LogFilter f;
    while (true) {
        auto comma = text.find(',');
        // With no comma left, substr(0, npos) takes the rest, so the last part needs no case of
        // its own.
        std::string_view part = trim(text.substr(0, comma));
        if (!part.empty()) {
            auto eq = part.find('=');
            if (eq == std::string_view::npos) {
                // A bare word is tried as a level first; of several bare levels the last one
                // stays.
                int lvl = parse_level(part);
                if (lvl >= 0) {
                    f.default_level_ = lvl;
                } else if (!part.empty()) {
                    // A bare target enables everything for it.
                    f.directives_.push_back({std::string(part), 0});
                }
            } else {
                std::string_view target = trim(part.substr(0, eq));
                int lvl = parse_level(part.substr(eq + 1));
                // "x=loud" gives -1 and is dropped, as is "=info" with its empty target.
                if (!target.empty() && lvl >= 0) f.directives_.push_back({std::string(target), lvl});
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    // Later duplicates override earlier ones; a stable sort keeps that order among equals.
    std::reverse(f.directives_.begin(), f.directives_.end());
    // For "a=info,a=debug" the reversal puts debug first, the sort keeps it there, and it decides.
    std::stable_sort(f.directives_.begin(), f.directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    return f;
}

LogFilter LogFilter::default_filter() {
    // Warnings and errors, what the cluster (its links, nodes and bridge) does at info, the
    // daemon's own start, reloads and stop, and the sign-ins and sessions its clients start.
    return parse("warn," + std::string(log_target::cluster) + "=info," + std::string(log_target::cluster_bridge) +
                 "=info," + std::string(log_target::lifecycle) + "=info," + std::string(log_target::activity) +
                 "=info");
}

bool LogFilter::enabled(Level level, std::string_view target) const {
    int lvl = static_cast<int>(level);
    for (const auto& d : directives_) {
        // The match is on plain text, not on "::" parts, and an empty directive list falls through
        // to the default.
        if (target.starts_with(d.target)) return lvl >= d.min_level;
    }
    return lvl >= default_level_;
}

}  // namespace velk::log
