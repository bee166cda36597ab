// "velk chat mcp": the chat-context tool server a chat's agent talks to. Each tool relays to one
// chat request of the daemon for the chat the session's environment names (VELK_CHAT_ID).
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "tools/velk/command_registry.hpp"
#include "tools/velk/daemon_client.hpp"
#include "tools/velk/mcp_server.hpp"
#include "wire/json/reader.hpp"
#include "wire/runtime/codec.hpp"

namespace velk::tool {

namespace {

using json::Value;

std::string to_text(const Value& v) {
    std::string out;
    wire::write(out, v);
    return out;
}

// The chat's context as the agent reads it: one line per attachment, then its files.
std::string listing_text(const std::string& reply) {
    auto v = json::parse(reply);
    std::string out;
    const Value* entries = v.find("entries");
    // A missing, non-array or empty `entries` all give the same sentence, so the agent reads a
    // plain answer and not an empty text.
    if (!entries || entries->kind() != json::Kind::Array || entries->as_array().empty())
        return "No context is attached to this chat.";
    for (const auto& e : entries->as_array()) {
        const Value* status = e.find("status");
        const Value* a = status ? status->find("attachment") : nullptr;
        if (!a) continue;
        // Takes the pointer find() returns as it comes: a missing field, or one that is no string,
        // becomes empty text, so one odd field does not end the listing.
        auto text = [](const Value* x) {
            return x && x->kind() == json::Kind::String ? x->as_string() : std::string();
        };
        // With kind "dir", path "/src", node_label "box" and availability "online" this gives:
        // [dir] /src on node 'box' (online). A string `message` follows after a colon, and the
        // newline comes last.
        out += "[" + text(a->find("kind")) + "] " + text(a->find("path")) + " on node '" + text(a->find("node_label")) +
               "' (" + text(status->find("availability")) + ")";
        if (const Value* m = status->find("message"); m && m->kind() == json::Kind::String)
            out += ": " + m->as_string();
        out += "\n";
        if (const Value* files = e.find("files"); files && files->kind() == json::Kind::Array)
            for (const auto& f : files->as_array()) {
                // Stays empty unless the size is an unsigned number; a size of 12 prints as "(12
                // bytes)".
                std::string size;
                if (const Value* s = f.find("size"); s && s->kind() == json::Kind::U64)
                    size = std::to_string(s->as_u64());
                out += "    " + text(f.find("path")) + " (" + size + " bytes)\n";
            }
        if (const Value* t = e.find("truncated"); t && t->kind() == json::Kind::Bool && t->as_bool())
            out += "    (tree was capped; deeper files are not listed)\n";
    }
    return out;
}

std::string file_text(const std::string& reply) {
    auto v = json::parse(reply);
    const Value* content = v.find("content");
    std::string out = content && content->kind() == json::Kind::String ? content->as_string() : std::string();
    // Only a boolean true counts as stale. The note goes ahead of the content, on a line of its
    // own, so the agent learns the copy's age before reading it.
    if (const Value* stale = v.find("stale"); stale && stale->kind() == json::Kind::Bool && stale->as_bool()) {
        const Value* at = v.find("cached_at");
        out = "(the node is offline; this is the copy cached at " +
              (at && at->kind() == json::Kind::String ? at->as_string() : std::string("an unknown time")) + ")\n" + out;
    }
    return out;
}

int run_chat_mcp(const Arguments& args) {
    // The argument parser accepts operands for any command, so one that takes none has to refuse
    // them itself.
    if (!args.operands().empty()) throw UsageError("unexpected argument " + args.operands().front());
    const char* chat = std::getenv("VELK_CHAT_ID");
    if (!chat || !*chat) throw std::runtime_error("VELK_CHAT_ID is not set; this tool serves a velkd chat agent");
    const std::string chat_id = chat;
    // A missing or malformed endpoint fails here, at start, but the connection is made only by the
    // first request. The three handlers share this client and so its connection; once a timeout or
    // a lost connection has dropped it, the next tool call connects again.
    auto client = std::make_shared<DaemonClient>(endpoint_from_env());
    McpServer server("velk-chat-context", VELK_VERSION);
    server.add_tool({"velk_set_chat_title", "Give this chat a concise title of 3 to 7 words.",
                     R"({"type":"object","properties":{"title":{"type":"string"}},"required":["title"]})",
                     [client, chat_id](const Value& a) {
                         Value msg = Value::object({{"type", Value::string("rename_chat")},
                                                    {"chat_id", Value::string(chat_id)},
                                                    {"title", Value::string(required_string(a, "title"))}});
                         // A chat_updated without this chat's id is passed over, and request()
                         // reads on until the 60 seconds are up, so the title counts as set only
                         // once a reply holding the id came in. Capturing by reference holds
                         // because request() calls this before it returns.
                         client->request(to_text(msg), {"chat_updated"}, std::chrono::seconds(60),
                                         [&](const std::string& r) { return r.find(chat_id) != std::string::npos; });
                         return std::string("Chat title set.");
                     }});
    server.add_tool(
        {"velk_list_context", "List everything the user attached to this chat, with the files of each attachment.",
         R"({"type":"object","properties":{}})", [client, chat_id](const Value&) {
             Value msg =
                 Value::object({{"type", Value::string("list_chat_context")}, {"chat_id", Value::string(chat_id)}});
             return listing_text(client->request(to_text(msg), {"chat_context_listing"}));
         }});
    server.add_tool(
        {"velk_read_context_file", "Read the text of a file attached to this chat, also when it lies on another node.",
         R"({"type":"object","properties":{"path":{"type":"string"},"node_id":{"type":"string"}},"required":["path"]})",
         [client, chat_id](const Value& a) {
             Value msg = Value::object({{"type", Value::string("read_chat_context_file")},
                                        {"chat_id", Value::string(chat_id)},
                                        {"path", Value::string(required_string(a, "path"))}});
             // node_id is optional: without it the key is left out of the message. A value of
             // another type is refused before anything is sent to the daemon.
             if (const Value* node = arg(a, "node_id")) {
                 if (node->kind() != json::Kind::String)
                     throw std::runtime_error("argument 'node_id' has the wrong type");
                 msg.as_object().push_back({"node_id", *node});
             }
             return file_text(client->request(to_text(msg), {"chat_context_file"}, std::chrono::seconds(90)));
         }});
    // From here stdout carries the protocol's messages, so nothing else in this process may print
    // to it.
    return server.serve(std::cin, std::cout);
}

// Called while kChatMcp is being constructed, before main, so nothing it uses may depend on
// another file's static object being ready.
std::vector<Variable> chat_environment() {
    std::vector<Variable> vars{{"VELK_CHAT_ID", "the chat whose context the tools serve (given to the chat's agent)"}};
    for (auto& v : daemon_environment()) vars.push_back(std::move(v));
    return vars;
}

const CommandRegistration kChatMcp{
    {"chat",
     "mcp",
     "Serve the chat-context tools of a chat agent over stdio (MCP).",
     run_chat_mcp,
     "",
     "Tools: velk_set_chat_title, velk_list_context, velk_read_context_file; each relays to\n"
     "the daemon for the chat VELK_CHAT_ID names.",
     {},
     chat_environment()}};

}  // namespace

}  // namespace velk::tool
