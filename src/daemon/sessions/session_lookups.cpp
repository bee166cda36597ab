#include "daemon/sessions/session_lookups.hpp"

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/sessions/output_capture.hpp"

namespace velk::sessions {

namespace {

// Cuts `text` to a quarter from its start and three quarters from its end, on UTF-8 boundaries.
std::string cut_text(const std::string& text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    auto is_cont = [&](std::size_t i) {
        return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    };
    std::size_t head = max_bytes / 4;
    while (head > 0 && is_cont(head)) --head;
    std::size_t tail = text.size() - max_bytes + max_bytes / 4;
    while (tail < text.size() && is_cont(tail)) ++tail;
    return text.substr(0, head) + "\n\u2026\n" + text.substr(tail);
}

// Listed: a session whose program runs, or a structured agent's session of this node.
bool is_listed(const SessionState& s) {
    if (s.exited_at) return false;
    return s.pty || s.agent_backend || (s.is_local && s.info.mode == wire::SessionMode::Sdk);
}

}  // namespace

SessionPtr SessionLookups::get_session(const Uuid& id) const {
    if (auto s = table_.find(id)) return s;
    log::debug(log_target::session, "session not found in local map",
               {{"requested_id", id.to_string()}, {"total", static_cast<std::uint64_t>(table_.size())}});
    throw SessionNotFound("session " + id.to_string() + " not found");
}

std::size_t SessionLookups::session_count() const { return table_.size(); }

std::size_t SessionLookups::live_session_count() const {
    std::size_t n = 0;
    table_.for_each([&](const Uuid&, const SessionPtr& s) {
        if (!s->read([](const SessionState& st) { return st.exited_at.has_value(); })) ++n;
    });
    return n;
}

bool SessionLookups::is_local_live_session(const Uuid& id) const {
    SessionPtr s;
    try {
        s = get_session(id);
    } catch (const Error&) {
        return false;
    }
    return s->read([](const SessionState& st) { return st.is_live_here(); });
}

bool SessionLookups::is_own_session(const Uuid& id) const {
    const auto s = table_.find(id);
    return s && s->read([](const SessionState& st) { return st.is_local; });
}

bool SessionLookups::ended_here(const Uuid& id) const {
    const auto s = table_.find(id);
    return s && s->read([](const SessionState& st) { return st.ended_here(); });
}

bool SessionLookups::agent_started_after(const Uuid& id, std::uint64_t seq) const {
    const auto s = table_.find(id);
    return s && s->read([seq](const SessionState& st) { return st.sdk_generation > 0 && st.agent_started_seq >= seq; });
}

std::vector<Uuid> SessionLookups::list() const {
    std::vector<Uuid> out;
    for (auto& [id, s] : listed_sessions()) out.push_back(id);
    return out;
}

std::vector<wire::SessionInfo> SessionLookups::list_records() const {
    std::vector<wire::SessionInfo> out;
    table_.for_each([&](const Uuid&, const SessionPtr& s) {
        s->read([&](const SessionState& st) {
            if (is_listed(st)) out.push_back(st.info);
        });
    });
    return out;
}

std::vector<std::pair<Uuid, SessionPtr>> SessionLookups::listed_sessions() const {
    return table_.select([](const Session& s) { return s.read(is_listed); });
}

std::optional<std::string> SessionLookups::output_text(const Uuid& id, std::size_t max_bytes) const {
    SessionPtr s;
    try {
        s = get_session(id);
    } catch (const Error&) {
        return std::nullopt;
    }
    std::vector<std::string> lines;
    s->read([&](const SessionState& st) {
        lines = st.history_lines;
        std::uint64_t captured = 0;
        if (const auto& history = s->line_history()) {
            captured = history->read([&](const CapturedLines& held) {
                lines.insert(lines.end(), held.lines.begin(), held.lines.end());
                return held.last_seq;
            });
        }
        // The capture reads the output asynchronously: what it has not taken yet is still in the
        // ring, so text read right at a program's end holds its last lines too.
        auto rest = s->output()->since(captured);
        if (!rest.gap) {
            for (const auto& chunk : rest.chunks)
                if (!chunk.control) lines.push_back(chunk.data());
        }
    });
    std::erase_if(lines, [](const std::string& l) { return l.starts_with(kResizePrefix); });
    if (lines.empty()) return std::nullopt;
    std::string text;
    for (const auto& l : lines) text += l;
    return cut_text(text, max_bytes);
}

RingReplay SessionLookups::output_ring_since(const Uuid& id, std::uint64_t after) const {
    return get_session(id)->output()->since(after);
}

std::vector<OutputChunk> SessionLookups::output_ring_tail(const Uuid& id, std::uint64_t max_bytes) const {
    return get_session(id)->output()->tail(max_bytes);
}

}  // namespace velk::sessions
