#pragma once
// A Model Context Protocol server over standard input/output: newline-delimited JSON-RPC 2.0
// with initialize, tools/list and tools/call. Tools are registered with a JSON schema of their
// arguments and a handler; a handler that throws answers the call as a tool error.
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "wire/json/value.hpp"

namespace velk::tool {

struct McpTool {
    std::string name;
    std::string description;
    std::string input_schema;                                       // JSON text of the arguments' schema
    std::function<std::string(const json::Value& arguments)> call;  // returns the result text
};

class McpServer {
public:
    McpServer(std::string server_name, std::string version);
    void add_tool(McpTool tool);
    const std::vector<McpTool>& tools() const { return tools_; }
    // Serves requests until the input ends; returns the process exit code.
    int serve(std::istream& in, std::ostream& out);
    // One request line; the reply line, or empty for notifications.
    std::string handle_line(const std::string& line);

private:
    json::Value handle(const std::string& method, const json::Value* params);
    json::Value call_tool(const json::Value* params);
    std::string name_;
    std::string version_;
    std::vector<McpTool> tools_;
};

// Helpers for handlers: an argument of the given type, or a readable error.
const json::Value* arg(const json::Value& args, const std::string& key);
std::string required_string(const json::Value& args, const std::string& key);

}  // namespace velk::tool
