/*
 * Carries out the model's tool calls, with one entry point that checks the permission, picks the
 * tool by name and turns exceptions into failed results. File tools run inside the daemon under
 * the rights of the session's account, while the two command tools start a program through a
 * shared command description. Arguments are read leniently: a missing or wrongly typed member
 * counts as an empty text.
 */
#include "daemon/agents/openrouter/workspace_tools.hpp"

#include "daemon/agents/openrouter/workspace_files.hpp"
#include "daemon/sessions/command_line.hpp"
#include "platform/account_rights.hpp"
#include "platform/runas_helper.hpp"
#include "wire/json/reader.hpp"

namespace velk::agents::openrouter {

namespace {

// A member counts only when it is a text.
std::string member_text(const json::Value& arguments, std::string_view key) {
    const json::Value* v = arguments.kind() == json::Kind::Object ? arguments.find(key) : nullptr;
    return v && v->kind() == json::Kind::String ? v->as_string() : std::string();
}

// The one gate between a tool's name and its execution. Reading is open in every mode, writing is
// closed in plan mode, and commands need automatic mode. Unknown names are refused here, which
// run_tool_call relies on; a new tool needs an entry in both.
bool allowed(const OpenRouterContext& context, const std::string& name) {
    if (name == "list_dir" || name == "read_file") return true;
    if (name == "write_file") return context.permission != Permission::plan;
    if (name == "run_command") return context.permission == Permission::automatic;
    if (name == "velk_team") return context.team_member();
    return false;
}

ToolResult list_dir(const OpenRouterContext& context, const json::Value& arguments) {
    // Without a "path" the text is empty and resolves to the workspace itself, so the top
    // directory is listed.
    auto rel = resolve_workspace_path(member_text(arguments, "path"));
    std::string text;
    for (const auto& name : list_workspace_dir(context.workspace, rel)) {
        if (!text.empty()) text.push_back('\n');
        text += name;
    }
    return {true, text};
}

ToolResult read_file(const OpenRouterContext& context, const json::Value& arguments) {
    auto rel = resolve_workspace_path(member_text(arguments, "path"));
    // The file is read whole and then cut, so the limit bounds what the model sees, not what is
    // read.
    return {true, truncate_tool_output(read_workspace_file(context.workspace, rel))};
}

ToolResult write_file(const OpenRouterContext& context, const json::Value& arguments) {
    auto rel = resolve_workspace_path(member_text(arguments, "path"));
    std::string content = member_text(arguments, "content");
    write_workspace_file(context.workspace, rel, content);
    // The size counts bytes, not characters: "é" is reported as 2.
    return {true, "wrote " + std::to_string(content.size()) + " bytes"};
}

// Copies the session's side of a command, so both command tools run with the same workspace,
// variables, account and time limit.
ToolCommand command_for(const OpenRouterContext& context, std::string program, std::vector<std::string> args) {
    ToolCommand command;
    command.program = std::move(program);
    command.args = std::move(args);
    command.workspace = context.workspace;
    command.env = context.env;
    command.run_as_user = context.run_as_user;
    command.time_limit = context.tool_time_limit;
    return command;
}

}  // namespace

json::Value parse_tool_arguments(const std::string& arguments) {
    try {
        return json::parse(arguments);
    } catch (const std::exception&) {
        // Keeps the malformed text visible in the published tool line. The tools look for other
        // member names, so to them every argument is simply missing.
        json::Value::Object raw;
        raw.push_back(json::Member{"raw", json::Value::string(arguments)});
        return json::Value::object(std::move(raw));
    }
}

ToolResult run_tool_call(const OpenRouterContext& context, const std::string& name, const json::Value& arguments,
                         const CancelSignal* cancel) {
    if (!allowed(context, name)) return {false, "tool " + name + " is not allowed in this permission mode"};
    try {
        // The files of a session run as another account are that account's to read and write:
        // its link in place of the workspace leads nowhere it could not go itself.
        using FileTool = ToolResult (*)(const OpenRouterContext&, const json::Value&);
        // nullptr means that the name belongs to a command tool.
        const FileTool file_tool = name == "list_dir"     ? list_dir
                                   : name == "read_file"  ? read_file
                                   : name == "write_file" ? write_file
                                                          : nullptr;
        // Only the file tools need this switch, because they run in the daemon's own process.
        // Commands carry the account in their ToolCommand.
        if (file_tool)
            return platform::with_rights_of(platform::account_to_act_as(context.run_as_user),
                                            [&] { return file_tool(context, arguments); });
        if (name == "run_command") {
            // The command text is a single argument to the shell, which does all splitting,
            // quoting and expansion.
            return run_tool_command(command_for(context, "/bin/sh", {"-c", member_text(arguments, "command")}), cancel);
        }
        // Only velk_team can get this far, as the gate refused every other name. Its text is split
        // into words here and passed on as separate arguments, without /bin/sh in between.
        std::vector<std::string> args{"team"};
        for (auto& word : sessions::split_shell_words(member_text(arguments, "arguments")))
            args.push_back(std::move(word));
        return run_tool_command(command_for(context, platform::find_cli_on_path(), std::move(args)), cancel);
    } catch (const std::exception& e) {
        // Covers refused paths, operating system errors and failures to set up the command, so the
        // model reads the reason as the tool's output.
        return {false, e.what()};
    }
}

}  // namespace velk::agents::openrouter
