#include "daemon/rpc/scoped_writes.hpp"

#include "daemon/rpc/message_codec.hpp"
#include "daemon/rpc/team_agent_fields.hpp"

namespace velk::rpc {

namespace cm = wire::client_message;
namespace sm = wire::server_message;
using K = wire::ClientMessage::Kind;

namespace {

// What each_text hands on, field by field.
template <typename Field>
class Texts {
public:
    explicit Texts(Field& field) : field_(field) {}
    void operator()(std::string_view name, const std::string& text, std::uint64_t cap) {
        field_(name, text.size(), cap);
    }
    void operator()(std::string_view name, const std::optional<std::string>& text, std::uint64_t cap) {
        field_(name, text ? text->size() : 0, cap);
    }
    void model(const std::optional<wire::TeamAgent>& agent) {
        const auto model = agent ? read_configured_agent(
                                       *agent, [](const auto* a) { return a->model; }, std::optional<std::string>())
                                 : std::nullopt;
        (*this)("agent model", model, kScopedNameCap);
    }
    // A prompt for a worker, and who it should be.
    template <typename Work>
    void work(const Work& w) {
        (*this)("prompt", w.prompt, kScopedMessageCap);
        (*this)("worker_name", w.worker_name, kScopedNameCap);
        (*this)("working_dir", w.working_dir, kScopedPathCap);
        (*this)("role", w.role, kScopedNameCap);
        model(w.agent);
    }
    void bytes(std::string_view name, std::uint64_t size) { field_(name, size, std::nullopt); }

private:
    Field& field_;
};

// Hands `field(name, size, cap)` each text the request makes the daemon keep or send on (size 0
// where it is absent), with a cap of none where the domain's own cap holds for it (a file's
// bytes). False for a kind that keeps nothing.
template <typename Field>
bool each_text(const wire::ClientMessage& m, Field field) {
    Texts<Field> text(field);
    switch (m.kind()) {
        case K::RelayTeamMessage:
            text("payload", m.get_if<cm::RelayTeamMessage>()->payload, kScopedMessageCap);
            return true;
        case K::Assign: text.work(*m.get_if<cm::Assign>()); return true;
        case K::Handoff: text.work(*m.get_if<cm::Handoff>()); return true;
        case K::SpawnWorker: {
            const auto& w = *m.get_if<cm::SpawnWorker>();
            text("working_dir", w.working_dir, kScopedPathCap);
            text("name", w.name, kScopedNameCap);
            text("role", w.role, kScopedNameCap);
            text.model(w.agent);
            return true;
        }
        case K::ReportWorkerResult:
            text("result", m.get_if<cm::ReportWorkerResult>()->result, kScopedMessageCap);
            return true;
        case K::UpdateTeam: {
            const auto& u = *m.get_if<cm::UpdateTeam>();
            text("summary", u.summary, kScopedNoteCap);
            text("leader_instructions", u.leader_instructions, kScopedNoteCap);
            text("worker_instructions", u.worker_instructions, kScopedNoteCap);
            return true;
        }
        case K::RefreshTeamLeader:
            text("carryover", m.get_if<cm::RefreshTeamLeader>()->carryover, kScopedNoteCap);
            return true;
        case K::TeamMerge: text("target_branch", m.get_if<cm::TeamMerge>()->target_branch, kScopedNameCap); return true;
        case K::RenameChat: text("title", m.get_if<cm::RenameChat>()->title, kScopedNameCap); return true;
        case K::SetSessionAttention: {
            const auto& a = *m.get_if<cm::SetSessionAttention>();
            text("reason", a.reason, kScopedNameCap);
            text("prompt", a.prompt, kScopedPromptCap);
            return true;
        }
        case K::SaveSessionFile: {
            const auto& f = *m.get_if<cm::SaveSessionFile>();
            text("filename", f.filename, kScopedFileNameCap);
            text.bytes("data", f.data.size());
            return true;
        }
        default: return false;
    }
}

MessageLimits make_scoped_message_limits() {
    MessageLimits limits("for a session token");
    for (std::size_t k = 0; k < wire::client_message_kind_count; ++k) {
        const auto kind = static_cast<K>(k);
        std::uint64_t total = 0;
        bool capped = true;
        const bool writes = each_text(wire::ClientMessage(kind),
                                      [&](std::string_view, std::uint64_t, std::optional<std::uint64_t> cap) {
                                          capped = capped && cap;
                                          total += cap.value_or(0);
                                      });
        if (writes && capped) limits.cap(kind, text_message_size(total));
    }
    return limits;
}

// Whose budget a scope's writes come out of, and how a refusal names it.
std::pair<Uuid, std::string> budget_of(const SessionScope& scope) {
    if (scope.team_id) return {*scope.team_id, "team " + scope.team_id->to_string()};
    if (scope.chat_id) return {*scope.chat_id, "chat " + scope.chat_id->to_string()};
    return {scope.session_id, "session " + scope.session_id.to_string()};
}

}  // namespace

const MessageLimits& scoped_message_limits() {
    static const MessageLimits limits = make_scoped_message_limits();
    return limits;
}

std::optional<std::string> scoped_text_refusal(const wire::ClientMessage& message) {
    std::optional<std::string> refusal;
    each_text(message, [&](std::string_view name, std::uint64_t size, std::optional<std::uint64_t> cap) {
        if (refusal || !cap || size <= *cap) return;
        refusal = std::string(wire::client_message_tag(message.kind())) + " " + std::string(name) + " of " +
                  std::to_string(size) + " bytes exceeds its limit of " + std::to_string(*cap) +
                  " bytes for a session token";
    });
    return refusal;
}

std::optional<std::uint64_t> scoped_write_bytes(const wire::ClientMessage& message) {
    std::uint64_t bytes = 0;
    const bool writes =
        each_text(message, [&](std::string_view, std::uint64_t size, std::optional<std::uint64_t>) { bytes += size; });
    if (!writes) return std::nullopt;
    return bytes;
}

void ScopedWriteBudget::Window::expire(Clock::time_point now) {
    while (!writes.empty() && now - writes.front().at >= kScopedWriteWindow) {
        bytes -= writes.front().bytes;
        writes.pop_front();
    }
}

std::optional<std::string> ScopedWriteBudget::charge(const SessionScope& scope, std::uint64_t bytes,
                                                     Clock::time_point now) {
    auto [key, name] = budget_of(scope);
    std::lock_guard lock(mutex_);
    // The windows of teams, chats and sessions quiet for a whole window go.
    for (auto it = windows_.begin(); it != windows_.end();) {
        it->second.expire(now);
        it = it->second.writes.empty() && it->first != key ? windows_.erase(it) : std::next(it);
    }
    auto& window = windows_[key];
    if (window.writes.size() >= kScopedWritesPerWindow || window.bytes + bytes > kScopedBytesPerWindow) {
        const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(kScopedWriteWindow).count();
        return "too many writes from session tokens of " + name + ": at most " +
               std::to_string(kScopedWritesPerWindow) + " requests or " + std::to_string(kScopedBytesPerWindow) +
               " bytes in " + std::to_string(minutes) + " minutes";
    }
    window.writes.push_back({now, bytes});
    window.bytes += bytes;
    return std::nullopt;
}

std::optional<wire::ServerMessage> scoped_write_refusal(const wire::ClientMessage& message, const SessionScope& scope,
                                                        ScopedWriteBudget& budget) {
    const auto bytes = scoped_write_bytes(message);
    if (!bytes) return std::nullopt;
    auto refusal = scoped_text_refusal(message);
    if (!refusal) refusal = budget.charge(scope, *bytes);
    if (!refusal) return std::nullopt;
    if (const auto* file = message.get_if<cm::SaveSessionFile>())
        return sm::SessionFileError{file->session_id, file->request_id, std::move(*refusal)};
    return error_message(std::move(*refusal));
}

}  // namespace velk::rpc
