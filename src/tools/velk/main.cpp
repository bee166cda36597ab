// velk: the command-line companion of velkd. Agent sessions start it as their coordination
// tool server ("velk team mcp"); the daemon checks its version before wiring it in.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "tools/velk/command_registry.hpp"
#include "tools/velk/printable.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // A leading --tls, for any command, asks for the daemon's TLS port as VELK_TLS=1 does.
    std::size_t flags = 0;
    while (flags < args.size() && args[flags] == "--tls") ++flags;
    if (flags > 0) {
        ::setenv("VELK_TLS", "1", 1);
        args.erase(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(flags));
    }
    if (args.empty()) {
        std::cerr << velk::tool::tool_help();
        return 2;
    }
    if (args[0] == "--version" || args[0] == "-V" || args[0] == "version") {
        std::cout << "velk " << VELK_VERSION << "\n";
        return 0;
    }
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::cout << velk::tool::tool_help();
        return 0;
    }
    for (const auto& c : velk::tool::commands()) {
        // A command of one word ("cert") or of two ("team mcp").
        const std::size_t words = c.name.empty() ? 1 : 2;
        if (args.size() >= words && args[0] == c.group && (words == 1 || args[1] == c.name)) {
            std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(words), args.end());
            for (const auto& a : rest) {
                if (a == "--") break;
                if (a == "--help" || a == "-h") {
                    std::cout << velk::tool::help_text(c);
                    return 0;
                }
            }
            try {
                return c.run(velk::tool::Arguments(rest, c.options));
            } catch (const velk::tool::UsageError& e) {
                std::cerr << "velk: " << velk::tool::printable(e.what()) << "\n" << velk::tool::help_text(c);
                return 2;
            } catch (const std::exception& e) {
                // Most are the daemon's refusals, which may quote what any token named.
                std::cerr << "velk: " << velk::tool::printable(e.what()) << "\n";
                return 1;
            }
        }
    }
    // A group alone, or asked for help, lists its commands.
    if (velk::tool::is_group(args[0]) &&
        (args.size() == 1 || args[1] == "--help" || args[1] == "-h" || args[1] == "help")) {
        std::cout << velk::tool::group_help(args[0]);
        return 0;
    }
    std::cerr << "velk: unknown command";
    for (const auto& a : args) std::cerr << " " << a;
    std::cerr << "\n";
    std::cerr << (velk::tool::is_group(args[0]) ? velk::tool::group_help(args[0]) : velk::tool::tool_help());
    return 2;
}
