#pragma once
// Log filter in directive syntax: "warn,velk_daemon::server=debug,velk_daemon::cluster=info".
// A bare level sets the default; "target=level" applies to every target starting with
// `target`, the longest matching prefix winning. Unparsable directives are ignored.
#include <string>
#include <string_view>
#include <vector>

#include "daemon/core/log.hpp"

namespace velk::log {

class LogFilter {
public:
    // An empty filter text: errors only.
    LogFilter() = default;
    static LogFilter parse(std::string_view text);
    // The filter used when neither the environment nor the config names one.
    static LogFilter default_filter();

    bool enabled(Level level, std::string_view target) const;

private:
    struct Directive {
        std::string target;
        int min_level;  // events at or above pass; 5 means off
    };
    int default_level_ = 4;
    std::vector<Directive> directives_;  // longest target first
};

// Reads "trace", "debug", "info", "warn"/"warning", "error"/"err", "critical", "off" (any case).
// Returns -1 for anything else; 5 for off.
int parse_level(std::string_view text);

}  // namespace velk::log
