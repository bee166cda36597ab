#include "tools/velk/mcp_server.hpp"

#include <stdexcept>

#include "wire/json/reader.hpp"
#include "wire/runtime/codec.hpp"

namespace velk::tool {

namespace {

constexpr const char* kProtocolVersion = "2024-11-05";

struct RpcError : std::runtime_error {
    int code;
    RpcError(int c, const std::string& m) : std::runtime_error(m), code(c) {}
};

json::Value member(std::string key, json::Value v) { return json::Value::object({{std::move(key), std::move(v)}}); }

std::string text(const json::Value& v) {
    std::string out;
    wire::write(out, v);
    return out;
}

}  // namespace

McpServer::McpServer(std::string server_name, std::string version)
    : name_(std::move(server_name)), version_(std::move(version)) {}

void McpServer::add_tool(McpTool tool) { tools_.push_back(std::move(tool)); }

int McpServer::serve(std::istream& in, std::ostream& out) {
    std::string line;
    while (std::getline(in, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::string reply = handle_line(line);
        if (!reply.empty()) out << reply << "\n" << std::flush;
    }
    return 0;
}

std::string McpServer::handle_line(const std::string& line) {
    json::Value request;
    try {
        request = json::parse(line);
    } catch (const std::exception& e) {
        json::Value err =
            json::Value::object({{"code", json::Value::i64(-32700)}, {"message", json::Value::string(e.what())}});
        return text(
            json::Value::object({{"jsonrpc", json::Value::string("2.0")}, {"id", json::Value()}, {"error", err}}));
    }
    const json::Value* id = request.kind() == json::Kind::Object ? request.find("id") : nullptr;
    const json::Value* method = request.kind() == json::Kind::Object ? request.find("method") : nullptr;
    json::Value reply =
        json::Value::object({{"jsonrpc", json::Value::string("2.0")}, {"id", id ? *id : json::Value()}});
    try {
        if (!method || method->kind() != json::Kind::String) throw RpcError(-32600, "invalid request");
        json::Value result = handle(method->as_string(), request.find("params"));
        if (!id) return {};  // a notification gets no answer
        reply.as_object().push_back({"result", std::move(result)});
    } catch (const RpcError& e) {
        if (!id) return {};
        reply.as_object().push_back({"error", json::Value::object({{"code", json::Value::i64(e.code)},
                                                                   {"message", json::Value::string(e.what())}})});
    }
    return text(reply);
}

json::Value McpServer::handle(const std::string& method, const json::Value* params) {
    if (method == "initialize") {
        std::string version = kProtocolVersion;
        if (params && params->kind() == json::Kind::Object) {
            if (const auto* v = params->find("protocolVersion"); v && v->kind() == json::Kind::String)
                version = v->as_string();
        }
        return json::Value::object({
            {"protocolVersion", json::Value::string(version)},
            {"capabilities", member("tools", json::Value::object())},
            {"serverInfo",
             json::Value::object({{"name", json::Value::string(name_)}, {"version", json::Value::string(version_)}})},
        });
    }
    if (method == "ping" || method.rfind("notifications/", 0) == 0) return json::Value::object();
    if (method == "tools/list") {
        json::Value::Array list;
        for (const auto& t : tools_) {
            list.push_back(json::Value::object({
                {"name", json::Value::string(t.name)},
                {"description", json::Value::string(t.description)},
                {"inputSchema", json::parse(t.input_schema)},
            }));
        }
        return member("tools", json::Value::array(std::move(list)));
    }
    if (method == "tools/call") return call_tool(params);
    throw RpcError(-32601, "method not found: " + method);
}

json::Value McpServer::call_tool(const json::Value* params) {
    if (!params || params->kind() != json::Kind::Object) throw RpcError(-32602, "tools/call needs params");
    const auto* name = params->find("name");
    if (!name || name->kind() != json::Kind::String) throw RpcError(-32602, "tools/call needs a tool name");
    const McpTool* tool = nullptr;
    for (const auto& t : tools_)
        if (t.name == name->as_string()) tool = &t;
    if (!tool) throw RpcError(-32602, "unknown tool: " + name->as_string());
    json::Value args = json::Value::object();
    if (const auto* a = params->find("arguments"); a && !a->is_null()) {
        if (a->kind() != json::Kind::Object) throw RpcError(-32602, "tool arguments must be an object");
        args = *a;
    }
    std::string result;
    bool failed = false;
    try {
        result = tool->call(args);
    } catch (const std::exception& e) {
        result = e.what();
        failed = true;
    }
    json::Value content = json::Value::array(
        {json::Value::object({{"type", json::Value::string("text")}, {"text", json::Value::string(result)}})});
    return json::Value::object({{"content", std::move(content)}, {"isError", json::Value::boolean(failed)}});
}

const json::Value* arg(const json::Value& args, const std::string& key) {
    const auto* v = args.find(key);
    return v && !v->is_null() ? v : nullptr;
}

std::string required_string(const json::Value& args, const std::string& key) {
    const auto* v = arg(args, key);
    if (!v || v->kind() != json::Kind::String) throw std::runtime_error("missing string argument '" + key + "'");
    return v->as_string();
}

}  // namespace velk::tool
