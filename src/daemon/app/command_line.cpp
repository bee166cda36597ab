#include "daemon/app/command_line.hpp"

#include <algorithm>

namespace velk {

CommandLine parse_command_line(const std::vector<std::string>& args) {
    using A = CommandLine::Action;
    auto has = [&](const char* a) { return std::find(args.begin(), args.end(), a) != args.end(); };
    if (has("--version") || has("-V")) return {A::version, {}};
    // The sub-command reads its own options (and refuses those it does not know).
    if (has("migrate-layout")) return {A::migrate_layout, {}};
    if (has("--help") || has("-h")) return {A::help, {}};
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--config") {
            if (i + 1 >= args.size()) return {A::refuse, "option '--config' requires a path"};
            ++i;
            continue;
        }
        if (a.starts_with("-")) return {A::refuse, "unknown option '" + a + "'"};
        return {A::refuse, "unexpected argument '" + a + "'"};
    }
    return {A::run, {}};
}

std::string usage_text() {
    return "usage: velkd [--config PATH]\n"
           "       velkd migrate-layout [--config PATH] [--dry-run] [--json]\n"
           "       velkd migrate-layout --rollback [--config PATH] [--force-recovery]\n"
           "       velkd --version | -V\n"
           "       velkd --help | -h\n"
           "\n"
           "Runs the daemon with the configuration at PATH (or the installation's config.toml).\n"
           "Exit status: 0 stopped cleanly, 1 failed or unusable configuration, 2 unknown option.\n";
}

}  // namespace velk
