#include "daemon/sessions/permission_args.hpp"

namespace velk::sessions {

std::string_view agent_command_name_for_kind(std::string_view kind) {
    if (kind == "open_code") return "opencode";
    if (kind == "open_router") return "openrouter";
    return kind;
}

std::vector<std::string> claude_permission_args(PermissionMode mode) {
    switch (mode) {
        case PermissionMode::bypass: return {"--dangerously-skip-permissions"};
        case PermissionMode::accept_edits: return {"--permission-mode", "acceptEdits"};
        case PermissionMode::plan: return {"--permission-mode", "plan"};
    }
    return {};
}

std::vector<std::string> permission_args(PermissionMode mode, std::string_view agent) {
    if (agent == "claude") return claude_permission_args(mode);
    if (agent == "codex") {
        switch (mode) {
            case PermissionMode::bypass: return {"--dangerously-bypass-approvals-and-sandbox"};
            case PermissionMode::accept_edits: return {"--sandbox", "workspace-write"};
            case PermissionMode::plan: return {"--sandbox", "read-only"};
        }
    }
    if (agent == "opencode") {
        if (mode == PermissionMode::plan) return {"--agent", "plan", "--auto"};
        return {"--auto"};
    }
    if (agent == "openrouter") {
        switch (mode) {
            case PermissionMode::bypass: return {"--velk-permission", "auto"};
            case PermissionMode::accept_edits: return {"--velk-permission", "accept_edits"};
            case PermissionMode::plan: return {"--velk-permission", "plan"};
        }
    }
    return {};
}

}  // namespace velk::sessions
