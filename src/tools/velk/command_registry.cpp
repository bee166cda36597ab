/*
 * Gathers the commands that CommandRegistration objects add before main into one list, and reads
 * that list for the tool's and the groups' help. The options a command declares serve twice:
 * Arguments parses the command line by them and help_text prints them, so the two cannot drift
 * apart. Parsing stops at the first bad word with a UsageError; operands are only collected, for
 * the command itself to judge.
 */
#include "tools/velk/command_registry.hpp"

#include <algorithm>

#include "tools/velk/text_table.hpp"
#include "util/long_option.hpp"

namespace velk::tool {

namespace {
// Built on the first call, so registrations in other files may run in any order during static
// initialization; a plain global might not be constructed yet when the first of them pushes into
// it.
std::vector<Command>& registry() {
    static std::vector<Command> list;
    return list;
}

const Option* find_option(const std::vector<Option>& options, const std::string& name) {
    auto it = std::find_if(options.begin(), options.end(), [&](const Option& o) { return o.name == name; });
    return it == options.end() ? nullptr : &*it;
}

// Names and texts in two columns.
void columns(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
    std::vector<std::vector<std::string>> table;
    for (const auto& [left, right] : rows) table.push_back({left, right});
    out += text_table(table, "  ");
}
}  // namespace

// For example "--to=a --to b -- -x", with --to taking a value, stores {"a", "b"} under "--to" and
// the one operand "-x".
Arguments::Arguments(const std::vector<std::string>& args, const std::vector<Option>& options) {
    bool only_operands = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An empty word or a lone "-" is an operand too. "-5" is not: it goes on to be refused as
        // an unknown option unless it follows "--".
        if (only_operands || a.size() < 2 || a[0] != '-') {
            operands_.push_back(a);
            continue;
        }
        if (a == "--") {
            only_operands = true;
            continue;
        }
        const auto eq = a.find('=');
        const std::string name = a.substr(0, eq);
        const Option* option = name.starts_with("--") ? find_option(options, name) : nullptr;
        if (!option) throw UsageError("unknown option " + name);
        std::string value;
        if (option->value.empty()) {
            if (eq != std::string::npos) throw UsageError("option " + name + " takes no value");
        } else if (auto joined = joined_option_value(a, name)) {
            value = std::string(*joined);
        } else if (i + 1 < args.size()) {
            // The next word is taken whatever it looks like: "--name --cert" gives --name the
            // value "--cert".
            value = args[++i];
        } else {
            throw UsageError("option " + name + " requires " + option->value);
        }
        auto& given = values_[name];
        // A flag not marked repeated is kept once, as one empty string, however often it is given.
        // An option with a value is appended each time, even when not marked repeated, and value()
        // then returns the last.
        if (!given.empty() && !option->repeated && option->value.empty()) continue;
        given.push_back(std::move(value));
    }
}

// A flag that was given yields an empty string here, not nullopt.
std::optional<std::string> Arguments::value(const std::string& option) const {
    auto it = values_.find(option);
    if (it == values_.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
}

std::vector<std::string> Arguments::values(const std::string& option) const {
    auto it = values_.find(option);
    return it == values_.end() ? std::vector<std::string>{} : it->second;
}

bool Arguments::flag(const std::string& option) const { return values_.contains(option); }

const std::vector<Command>& commands() { return registry(); }

std::string help_text(const Command& c) {
    std::string out = "usage: velk " + c.group + (c.name.empty() ? "" : " " + c.name);
    if (!c.options.empty()) out += " [options]";
    if (!c.operands.empty()) out += " " + c.operands;
    out += "\n\n" + c.summary + "\n";
    if (!c.details.empty()) out += "\n" + c.details + "\n";
    if (!c.options.empty()) {
        out += "\nOptions (a value may also be joined to its option: --name=VALUE):\n";
        std::vector<std::pair<std::string, std::string>> rows;
        for (const auto& o : c.options)
            rows.emplace_back(o.name + (o.value.empty() ? "" : " " + o.value),
                              o.help + (o.repeated ? " (repeatable)" : ""));
        columns(out, rows);
    }
    if (!c.environment.empty()) {
        out += "\nEnvironment:\n";
        std::vector<std::pair<std::string, std::string>> rows;
        for (const auto& v : c.environment) rows.emplace_back(v.name, v.help);
        columns(out, rows);
    }
    return out;
}

std::string tool_help() {
    std::string out = "usage: velk [--tls] <command> [options]\n\n";
    columns(out, {{"--tls", "reach the daemon over TLS (as VELK_TLS=1)"},
                  {"--version", "print the version"},
                  {"--help", "print this text; velk <command> --help prints the command's"}});
    out += "\nCommands:\n";
    std::vector<std::pair<std::string, std::string>> rows;
    // Listed in registration order, which the language does not fix across source files.
    for (const auto& c : commands()) rows.emplace_back(c.group + (c.name.empty() ? "" : " " + c.name), c.summary);
    columns(out, rows);
    return out;
}

// A one-word command has an empty name, so it does not make its word a group.
bool is_group(const std::string& group) {
    return std::any_of(commands().begin(), commands().end(),
                       [&](const Command& c) { return c.group == group && !c.name.empty(); });
}

std::string group_help(const std::string& group) {
    std::string out = "usage: velk " + group + " <command> [options]\n\nCommands:\n";
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& c : commands())
        if (c.group == group && !c.name.empty()) rows.emplace_back(c.group + " " + c.name, c.summary);
    columns(out, rows);
    return out + "\nvelk " + group + " <command> --help prints the command's options.\n";
}

CommandRegistration::CommandRegistration(Command c) { registry().push_back(std::move(c)); }

}  // namespace velk::tool
