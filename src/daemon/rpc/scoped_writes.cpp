#include "daemon/rpc/scoped_writes.hpp"

#include "daemon/rpc/message_codec.hpp"
#include "wire/request_rules.hpp"

namespace velk::rpc {

using K = wire::ClientMessage::Kind;

namespace {

std::optional<std::uint64_t> cap_of(wire::TextCap cap) {
    switch (cap) {
        case wire::TextCap::none: return std::nullopt;
        case wire::TextCap::message: return kScopedMessageCap;
        case wire::TextCap::note: return kScopedNoteCap;
        case wire::TextCap::prompt: return kScopedPromptCap;
        case wire::TextCap::path: return kScopedPathCap;
        case wire::TextCap::name: return kScopedNameCap;
        case wire::TextCap::file_name: return kScopedFileNameCap;
    }
    return std::nullopt;
}

// Hands `field(name, size, cap)` each text the request makes the daemon keep or send on (size 0
// where it is absent), as its schema lists them (caps=), with a cap of none where the domain's own
// cap holds for it (a file's bytes). False for a kind that keeps nothing.
template <typename Field>
bool each_text(const wire::ClientMessage& m, Field field) {
    const auto texts = wire::client_message_texts(m);
    for (std::size_t i = 0; i < texts.count; ++i)
        field(texts.texts[i].name, texts.texts[i].size, cap_of(texts.texts[i].cap));
    return texts.keeps;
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
    return wire::client_message_error(message, std::nullopt, std::move(*refusal));
}

}  // namespace velk::rpc
