#pragma once
// The sub-commands of the velk tool. Each command file registers itself with one
// `CommandRegistration` object, so adding a command touches no other file. A command declares
// its operands, options and the environment it reads: its --help is made of them, and its
// arguments are parsed by them before it runs.
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velk::tool {

struct Option {
    std::string name;   // "--config"
    std::string value;  // what it takes ("PATH"); empty for a flag
    std::string help;
    bool repeated = false;  // may be given more than once
};

struct Variable {
    std::string name;
    std::string help;
};

// A command line the command cannot take: told with its usage, exit status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The arguments after the command's words, parsed by its options: "--name VALUE",
// "--name=VALUE", flags, and operands (everything after "--" is an operand).
class Arguments {
public:
    Arguments(const std::vector<std::string>& args, const std::vector<Option>& options);
    // The last value given for `option`.
    std::optional<std::string> value(const std::string& option) const;
    std::vector<std::string> values(const std::string& option) const;
    bool flag(const std::string& option) const;
    const std::vector<std::string>& operands() const { return operands_; }

private:
    std::map<std::string, std::vector<std::string>> values_;
    std::vector<std::string> operands_;
};

struct Command {
    std::string group;    // e.g. "team", or the whole command ("cert")
    std::string name;     // e.g. "mcp"; empty for a command of one word
    std::string summary;  // one line for the tool's --help
    std::function<int(const Arguments& args)> run;
    std::string operands;  // its operands as --help shows them ("[TEAM] TO MESSAGE")
    std::string details;   // more of what it does, for its own --help
    std::vector<Option> options;
    std::vector<Variable> environment;
};

const std::vector<Command>& commands();
// The command's own --help text.
std::string help_text(const Command& command);
// The tool's: its own options, then every command with its summary.
std::string tool_help();
// Whether `group` names commands of two words ("team" of "team ls").
bool is_group(const std::string& group);
// The commands of `group` with their summaries.
std::string group_help(const std::string& group);

struct CommandRegistration {
    explicit CommandRegistration(Command c);
};

}  // namespace velk::tool
