/*
 * Keeps the table of tool permission requests an agent is waiting on and builds the replies that
 * allow them. Parsed output lines enter through parse_control_request, which adds or withdraws
 * entries; the answering side takes an entry out and turns it into a reply with
 * build_control_response. Each table method locks the mutex for its own duration only and hands
 * out values, not references, so a caller never holds the lock while it writes to the agent.
 */
#include "daemon/agents/permissions.hpp"

#include "daemon/agents/agent_json.hpp"

namespace velk::agents {

void PendingPermissions::put(const std::string& id, PendingPermission entry) {
    std::lock_guard lock(mutex_);
    // A repeated id replaces the older entry, so the latest request wins. The same call also puts
    // back an entry whose answer could not be written.
    requests_.insert_or_assign(id, std::move(entry));
}

void PendingPermissions::drop(const std::string& id) {
    std::lock_guard lock(mutex_);
    requests_.erase(id);
}

std::optional<PendingPermission> PendingPermissions::take(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = requests_.find(id);
    if (it == requests_.end()) return std::nullopt;
    // Lookup and removal share one lock, so of two callers asking for the same id just one gets
    // the entry.
    std::optional<PendingPermission> out(std::move(it->second));
    requests_.erase(it);
    return out;
}

std::optional<PendingPermission> PendingPermissions::find(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = requests_.find(id);
    if (it == requests_.end()) return std::nullopt;
    return it->second;
}

bool PendingPermissions::empty() const {
    std::lock_guard lock(mutex_);
    return requests_.empty();
}

void parse_control_request(PendingPermissions& table, const json::Value& line) {
    if (line.kind() != json::Kind::Object) return;
    const auto* type = json_text(line.find("type"));
    if (!type) return;
    if (*type == "control_cancel_request") {
        if (const auto* id = json_text(line.find("request_id"))) table.drop(*id);
        return;
    }
    if (*type != "control_request") return;
    const auto* subtype = json_text(json_at(line, {"request", "subtype"}));
    const auto* id = json_text(line.find("request_id"));
    const auto* tool_use_id = json_text(json_at(line, {"request", "tool_use_id"}));
    // Without the request id no reply could be addressed, and the tool use id has to be echoed in
    // it, so a request lacking either is ignored.
    if (!subtype || *subtype != "can_use_tool" || !id || !tool_use_id) return;

    PendingPermission entry;
    entry.tool_use_id = *tool_use_id;
    const auto* input = json_at(line, {"request", "input"});
    // The reply returns the input as updatedInput, so a request without one gets an empty object.
    entry.input = input ? *input : json::Value::object();
    if (const auto* list = json_at(line, {"request", "permission_suggestions"});
        list && list->kind() == json::Kind::Array) {
        json::Value::Array kept;
        for (const auto& s : list->as_array()) {
            if (s.kind() != json::Kind::Object) continue;
            const auto* dest = json_text(s.find("destination"));
            // Suggestions reaching beyond the session are dropped here because the reply grants
            // whatever is kept: of two with destinations "session" and "other", only the first
            // stays.
            if (dest && *dest == "session") kept.push_back(s);
        }
        if (!kept.empty()) entry.suggestions = json::Value::array(std::move(kept));
    }
    if (const auto* name = json_text(json_at(line, {"request", "tool_name"}))) entry.tool_name = *name;
    table.put(*id, std::move(entry));
}

json::Value build_control_response(const std::string& request_id, const PendingPermission& pending,
                                   const std::optional<PermissionAnswers>& answers) {
    json::Value input = pending.input;
    // The agent's own question list decides which answers count. With a question "Color?" and the
    // answers {"Color?": "red", "Size?": "L"}, the input gains "answers": {"Color?": "red"} and
    // the unknown "Size?" is left out.
    if (pending.tool_name == "AskUserQuestion" && answers && !answers->empty()) {
        json::Value picked = json::Value::object();
        if (const auto* questions = json_at(input, {"questions"});
            questions && questions->kind() == json::Kind::Array) {
            for (const auto& q : questions->as_array()) {
                const auto* text = q.kind() == json::Kind::Object ? json_text(q.find("question")) : nullptr;
                if (!text) continue;
                auto it = answers->find(*text);
                if (it != answers->end()) json_set(picked, *text, json::Value::string(it->second));
            }
        }
        if (!picked.as_object().empty() && input.kind() == json::Kind::Object)
            json_set(input, "answers", std::move(picked));
    }
    json::Value inner = json::Value::object();
    json_set(inner, "behavior", json::Value::string("allow"));
    json_set(inner, "updatedInput", std::move(input));
    json_set(inner, "toolUseID", json::Value::string(pending.tool_use_id));
    // Allowing the tool also accepts the suggestions kept at parsing; without any, the key is
    // absent.
    if (pending.suggestions) json_set(inner, "updatedPermissions", *pending.suggestions);
    json::Value response = json::Value::object();
    json_set(response, "subtype", json::Value::string("success"));
    json_set(response, "request_id", json::Value::string(request_id));
    json_set(response, "response", std::move(inner));
    json::Value outer = json::Value::object();
    json_set(outer, "type", json::Value::string("control_response"));
    json_set(outer, "response", std::move(response));
    return outer;
}

}  // namespace velk::agents
