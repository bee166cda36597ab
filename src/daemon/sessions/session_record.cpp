/*
 * Converts a session between its wire and database forms, field by field, so a field added to one
 * direction must be added to the other or it is lost on the round trip. Modes and providers go
 * through paired switches, while kind and tags are stored as JSON text. A standard exception from
 * writing or reading that text is caught here and replaced by a fallback, so one bad column does
 * not cost the whole record.
 */
#include "daemon/sessions/session_record.hpp"

#include "wire/json/reader.hpp"
#include "wire/runtime/codec.hpp"

namespace velk::sessions {
namespace {

db::SessionMode to_db(wire::SessionMode m) {
    switch (m) {
        case wire::SessionMode::Pty: return db::SessionMode::pty;
        case wire::SessionMode::Sdk: return db::SessionMode::sdk;
        case wire::SessionMode::Adopted: return db::SessionMode::adopted;
    }
    // Reached only by a value outside the enumerators. With no default label, a compiler that
    // checks switches can report an enumerator left out above.
    return db::SessionMode::pty;
}
wire::SessionMode from_db(db::SessionMode m) {
    switch (m) {
        case db::SessionMode::pty: return wire::SessionMode::Pty;
        case db::SessionMode::sdk: return wire::SessionMode::Sdk;
        case db::SessionMode::adopted: return wire::SessionMode::Adopted;
    }
    return wire::SessionMode::Pty;
}
db::AgentProvider to_db(wire::AgentProvider p) {
    switch (p) {
        case wire::AgentProvider::Claude: return db::AgentProvider::claude;
        case wire::AgentProvider::Codex: return db::AgentProvider::codex;
        case wire::AgentProvider::OpenCode: return db::AgentProvider::open_code;
        case wire::AgentProvider::OpenRouter: return db::AgentProvider::open_router;
    }
    return db::AgentProvider::claude;
}
wire::AgentProvider from_db(db::AgentProvider p) {
    switch (p) {
        case db::AgentProvider::claude: return wire::AgentProvider::Claude;
        case db::AgentProvider::codex: return wire::AgentProvider::Codex;
        case db::AgentProvider::open_code: return wire::AgentProvider::OpenCode;
        case db::AgentProvider::open_router: return wire::AgentProvider::OpenRouter;
    }
    return wire::AgentProvider::Claude;
}

}  // namespace

std::string encode_string_list(const std::vector<std::string>& items) {
    std::string out;
    try {
        wire::write(out, items);
    } catch (const std::exception&) {
        // A write that threw may have left partial text in out, so a fresh empty array is
        // returned, which decode_string_list reads as no items.
        return "[]";
    }
    return out;
}

std::vector<std::string> decode_string_list(const std::string& json) {
    std::vector<std::string> out;
    try {
        auto v = json::parse(json);
        if (v.kind() != json::Kind::Array) return {};
        for (const auto& e : v.as_array()) {
            // One wrong element discards the strings already collected: ["a", 1] gives an empty
            // list, not "a" alone.
            if (e.kind() != json::Kind::String) return {};
            out.push_back(e.as_string());
        }
    } catch (const std::exception&) {
        return {};
    }
    return out;
}

db::SessionRow to_session_row(const wire::SessionInfo& info) {
    db::SessionRow row;
    row.id = info.id;
    row.name = info.name;
    row.mode = to_db(info.mode);
    row.working_dir = info.working_dir;
    row.model = info.model;
    row.created_at = info.created_at;
    row.last_active = info.last_active;
    row.adopted_pid = info.adopted_pid;
    row.project_id = info.project_id;
    // Written to a local first, so that a throw midway leaves no partial JSON in the row.
    std::string kind;
    try {
        wire::write(kind, info.kind);
        row.kind = std::move(kind);
    } catch (const std::exception&) {
        // This is the JSON word, not an absent value: from_session_row finds row.kind set and
        // still parses it.
        row.kind = "null";
    }
    row.team_id = info.team_id;
    row.is_team_leader = info.is_team_leader;
    row.project_root = info.project_root;
    row.tags = encode_string_list(info.tags);
    row.hidden = info.hidden;
    row.provider = to_db(info.provider);
    return row;
}

wire::SessionInfo from_session_row(const db::SessionRow& row) {
    wire::SessionInfo info;
    info.id = row.id;
    info.name = row.name;
    info.mode = from_db(row.mode);
    info.working_dir = row.working_dir;
    info.model = row.model;
    info.created_at = row.created_at;
    info.last_active = row.last_active;
    info.adopted_pid = row.adopted_pid;
    info.project_id = row.project_id;
    // Without a stored kind, info.kind stays as SessionInfo constructs it.
    if (row.kind) {
        try {
            json::Arena arena;
            wire::read(json::parse(*row.kind, arena), info.kind);
        } catch (const std::exception&) {
            // Assigned whole, since a read that threw midway may already have changed info.kind.
            info.kind = wire::TerminalKind(wire::TerminalKindKind::Claude);
        }
    }
    info.team_id = row.team_id;
    info.is_team_leader = row.is_team_leader;
    info.project_root = row.project_root;
    info.tags = decode_string_list(row.tags);
    info.hidden = row.hidden;
    info.provider = from_db(row.provider);
    return info;
}

}  // namespace velk::sessions
