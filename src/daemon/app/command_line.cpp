#include "daemon/app/command_line.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "util/long_option.hpp"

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
        if (auto joined = joined_option_value(a, "--config")) {
            if (joined->empty()) return {A::refuse, "option '--config' requires a path"};
            continue;
        }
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

namespace {

// Names and texts in two columns.
std::string columns(std::initializer_list<std::pair<std::string_view, std::string_view>> rows) {
    std::size_t width = 0;
    for (const auto& [left, right] : rows) width = std::max(width, left.size());
    std::string out;
    for (const auto& [left, right] : rows) {
        out += "  ";
        out += left;
        out += std::string(width - left.size() + 2, ' ');
        out += right;
        out += "\n";
    }
    return out;
}

}  // namespace

std::string usage_text() {
    return "usage: velkd [--config PATH]\n"
           "       velkd migrate-layout [--config PATH] [--dry-run] [--json]\n"
           "       velkd migrate-layout --rollback [--config PATH] [--force-recovery]\n"
           "       velkd migrate-layout --helper --journal-dir DIR\n"
           "       velkd --version | -V\n"
           "       velkd --help | -h\n"
           "\n"
           "Runs the daemon with the configuration at PATH (or the installation's config.toml).\n"
           "\n"
           "Options (a value may also be joined to its option: --config=PATH):\n" +
           columns({
               {"--config PATH", "the configuration file; the data directory is beside it"},
               {"--version, -V", "print the version and exit"},
               {"--help, -h", "print this text and exit"},
           }) +
           "\n"
           "migrate-layout moves this installation to the Pelora layout:\n" +
           columns({
               {"--dry-run", "only report what would move (the default)"},
               {"--json", "the report as JSON"},
               {"--rollback", "put the old layout back"},
               {"--force-recovery", "with --rollback: park what is in the way"},
               {"--helper --journal-dir DIR", "carry out the migration journalled in DIR (absolute)"},
           }) +
           "\n"
           "Environment:\n" +
           columns({
               {"SPDLOG_LEVEL", "the log filter (before config.toml's log_filter)"},
               {"NO_COLOR", "no colour in the log on a terminal"},
               {"XDG_CONFIG_HOME, XDG_DATA_HOME", "where a user's configuration and data live"},
               {"OPENROUTER_API_KEY", "the OpenRouter key when config.toml names none"},
               {"OPENROUTER_BASE_URL", "the OpenRouter API"},
               {"ANTHROPIC_API_KEY, OPENAI_API_KEY", "keys for the vendors' model lists"},
               {"ANTHROPIC_BASE_URL, OPENAI_BASE_URL", "where those lists are asked"},
               {"OLLAMA_HOST", "the local model server"},
               {"VELKD_ADVERTISE_ADDRESS", "the address this node announces to its peers"},
               {"VELKD_MDNS_INTERFACES", "the interfaces multicast DNS uses (comma-separated; empty: none)"},
               {"VELKD_CLIENTS_DIR", "where client artifacts are kept (default: clients/ beside velkd)"},
               {"VELKD_DAEMONS_DIR", "where daemon executables for other nodes are staged"},
               {"VELKD_GIT_TIMEOUT_SECS", "how long a project's git may run (default 300)"},
               {"VELKD_NODE_COMMAND_TIMEOUT_SECS", "how long a node command's session may run (default 86400)"},
               {"SSL_CERT_FILE", "authorities to verify peers and the update host against"},
               {"MALLOC_CONF", "the allocator's settings for this run"},
               {"NOTIFY_SOCKET, INVOCATION_ID", "set by systemd: readiness, watchdog, restarts through the unit"},
               {"PROGRAMDATA", "where the layout migration keeps its journal"},
               {"VELK_*, PELORA_*", "each is also seen under the other prefix"},
           }) +
           "\n"
           "Exit status: 0 stopped cleanly, 1 failed or unusable configuration, 2 unknown option.\n";
}

}  // namespace velk
