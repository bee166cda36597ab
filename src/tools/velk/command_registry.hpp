#pragma once
// The sub-commands of the velk tool. Each command file registers itself with one
// `CommandRegistration` object, so adding a command touches no other file.
#include <functional>
#include <string>
#include <vector>

namespace velk::tool {

struct Command {
    std::string group;    // e.g. "team", or the whole command ("cert")
    std::string name;     // e.g. "mcp"; empty for a command of one word
    std::string summary;  // one line for --help
    std::function<int(const std::vector<std::string>& args)> run;  // args after "<group> <name>"
};

const std::vector<Command>& commands();

struct CommandRegistration {
    explicit CommandRegistration(Command c);
};

}  // namespace velk::tool
