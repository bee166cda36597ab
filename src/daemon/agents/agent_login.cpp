/*
 * Watches a terminal session's output for a sign-in address and publishes it as an
 * AgentLoginPrompt. Each chunk is appended to a bounded tail of recent output, and the whole tail
 * is scanned again, because an address or code can arrive split over several chunks. The scan
 * strips terminal escapes, then picks the address, the device code and whether a code must be
 * pasted back. A prompt equal to the previous one is not published again.
 */
#include "daemon/agents/agent_login.hpp"

#include "daemon/agents/pattern.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/sessions/session_lookups.hpp"
#include "daemon/sessions/status_line.hpp"
#include "wire/messages.hpp"

namespace velk::agents {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kRecentBytes = 16384;

const Pattern& ansi_escape_re() {
    // Alternatives are tried in order: title-style sequences ended by BEL or ESC backslash, then
    // CSI sequences, then two-character escapes. The last one also matches "ESC ]", so if it came
    // first it would strip just the opener and leave the sequence's text in the output.
    static const Pattern p(R"(\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b[@-Z\\-_])",
                           "ansi regex is valid");
    return p;
}
const Pattern& login_url_re() {
    static const Pattern p(R"(https://[^\s\x07\x1b<>\)]+)", "login url regex is valid");
    return p;
}
const Pattern& device_code_re() {
    // The code must stand alone on its line, spaces aside: "ABCD-12345" matches, while the same
    // text inside a sentence does not.
    static const Pattern p(R"((?m)^\s*([A-Z0-9]{4}-[A-Z0-9]{4,8})\s*$)", "device code regex is valid");
    return p;
}

// Keeps the last `limit` bytes, starting at a character boundary.
void keep_tail(std::string& text, std::size_t limit) {
    if (text.size() <= limit) return;
    // The loop below moves the cut past UTF-8 continuation bytes (10xxxxxx), so the tail may come
    // out slightly shorter than the limit but does not begin in the middle of a character.
    std::size_t cut = text.size() - limit;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) ++cut;
    text.erase(0, cut);
}

asio::awaitable<void> publish_agent_login_prompt(std::weak_ptr<const sessions::SessionLookups> weak, Uuid session_id,
                                                 wire::AgentProvider provider,
                                                 BroadcastReceiver<sessions::OutputChunk> rx) {
    std::string recent;
    std::optional<LoginPrompt> last;
    for (;;) {
        auto r = co_await rx.recv();
        if (r.status == RecvStatus::closed) co_return;
        if (r.status != RecvStatus::ok) continue;
        const std::string& chunk = r.value->data();
        if (r.value->control || chunk.starts_with(sessions::kStatusPrefix)) continue;
        recent += chunk;
        keep_tail(recent, kRecentBytes);
        auto prompt = scan_login_prompt(recent);
        // Since the tail still holds the old prompt, nearly every later chunk would find it again.
        // The comparison covers all fields, so a device code that arrives after its address causes
        // a second, fuller message.
        if (!prompt || prompt == last) continue;
        log::info(log_target::session_agent_login, "publishing agent login prompt",
                  {{"session_id", session_id.to_string()},
                   {"provider", std::string(wire::wire_name(provider))},
                   {"has_user_code", prompt->user_code.has_value()},
                   {"needs_code", prompt->needs_code}});
        wire::server_message::AgentLoginPrompt msg;
        msg.session_id = session_id;
        msg.provider = provider;
        msg.url = prompt->url;
        msg.user_code = prompt->user_code;
        msg.needs_code = prompt->needs_code;
        // Recorded before the publish is tried, so a failed publish is not repeated for the same
        // prompt.
        last = prompt;
        auto lookups = weak.lock();
        if (!lookups) co_return;
        try {
            lookups->get_session(session_id)->publish_status(wire::ServerMessage(std::move(msg)));
        } catch (const std::exception&) {
        }
    }
}

}  // namespace

std::optional<LoginPrompt> scan_login_prompt(std::string_view text) {
    // Escapes go first, as they can sit in the middle of an address or beside a code and break the
    // patterns.
    std::string cleaned = ansi_escape_re().remove_all(text);
    for (auto& c : cleaned) {
        // Terminals redraw a line after a carriage return; turning it into a newline lets each
        // redraw count as a line of its own for the device code pattern.
        if (c == '\r') c = '\n';
    }
    std::optional<std::string> url;
    for (const auto& m : login_url_re().find_all(cleaned)) {
        // A full stop or comma that ends the surrounding sentence is matched as part of the
        // address and is trimmed here.
        std::string candidate = m.groups[0];
        while (!candidate.empty() && (candidate.back() == '.' || candidate.back() == ',')) candidate.pop_back();
        for (std::string_view marker : {"oauth/authorize", "/device", "/oauth", "activate"}) {
            if (candidate.find(marker) != std::string::npos) {
                // The break leaves only the marker loop, so later addresses still replace earlier
                // ones and the newest qualifying address wins. An address with none of the markers
                // is ignored.
                url = candidate;
                break;
            }
        }
    }
    if (!url) return std::nullopt;
    LoginPrompt prompt;
    prompt.url = std::move(*url);
    auto codes = device_code_re().find_all(cleaned);
    // The newest code in the tail is taken, and group 1 leaves out the whitespace around it.
    if (!codes.empty()) prompt.user_code = codes.back().groups[1];
    prompt.needs_code = cleaned.find("Paste code here") != std::string::npos;
    return prompt;
}

void spawn_agent_login_watch(TaskScope& tasks, asio::any_io_executor executor,
                             std::weak_ptr<const sessions::SessionLookups> lookups, Uuid session_id,
                             wire::AgentProvider provider, BroadcastReceiver<sessions::OutputChunk> output) {
    // Nobody is left to publish to, so the watch is not started.
    if (lookups.expired()) return;
    auto watch = publish_agent_login_prompt(std::move(lookups), session_id, provider, std::move(output));
    tasks.spawn(std::move(executor), std::move(watch));
}

}  // namespace velk::agents
