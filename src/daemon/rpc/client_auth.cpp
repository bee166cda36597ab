// The authentication phase of a client connection: rate limit, the first message, the
// credential check and the AuthResult.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/config/effective_settings.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/awaitable_operators.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/net/routes.hpp"
#include "daemon/rpc/audit.hpp"
#include "daemon/rpc/auth.hpp"
#include "daemon/rpc/client_admission.hpp"
#include "daemon/rpc/client_endpoint.hpp"
#include "daemon/rpc/connection_internal.hpp"
#include "daemon/rpc/daemon_state.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "util/version.hpp"

namespace velk::rpc {

namespace asio = boost::asio;
using namespace velk::awaitable_operators;

namespace {
constexpr auto kAuthTimeout = std::chrono::seconds(30);
// A login refused for the failures before it: the server is to be asked again later.
constexpr std::uint16_t kCloseTryAgainLater = 1013;
constexpr auto kCloseAnswerTime = std::chrono::seconds(2);
// This build's own platform, as every record naming this node's platform gives it.
constexpr std::string_view kPlatform = VELK_PLATFORM;

enum class Credential { none, full, cluster_token, user_secret, session_token };

asio::awaitable<void> send_direct(Lasting<net::ClientSocket> socket, std::string peer, wire::ServerMessage m,
                                  std::string_view what) {
    std::string text;
    try {
        text = encode_server_message(m);
    } catch (const std::exception& e) {
        log::error(log_target::server_ws, std::string("failed to serialize ") + std::string(what),
                   {{"peer", peer}, {"error", e}});
        co_return;
    }
    co_await socket->write(net::WsMessage::text(std::move(text)));  // a failed send is found by later steps
}

// The connection's first message, when it is an Auth within the time allowed; a first message of
// another kind is answered with an error.
asio::awaitable<std::optional<wire::client_message::Auth>> read_auth(Lasting<net::ClientSocket> socket,
                                                                     asio::any_io_executor executor,
                                                                     std::string peer_text) {
    socket->report_control_frames(true);
    asio::steady_timer timer(executor, kAuthTimeout);
    auto first = co_await (socket->read() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    socket->report_control_frames(false);
    if (first.index() == 1) {
        log::warn(log_target::server_ws, "auth timeout: no Auth message received within 30s", {{"peer", peer_text}});
        co_return std::nullopt;
    }
    auto& frame = std::get<0>(first);
    if (frame.kind != net::InboundFrame::Kind::text) {
        log::warn(log_target::server_ws, "auth failed: no message received", {{"peer", peer_text}});
        co_return std::nullopt;
    }
    std::optional<wire::ClientMessage> msg;
    try {
        msg = decode_client_message(frame.data);
    } catch (const std::exception&) {
    }
    const auto* auth = msg ? msg->get_if<wire::client_message::Auth>() : nullptr;
    if (!auth) {
        log::warn(log_target::server_ws, "auth failed: first message was not Auth", {{"peer", peer_text}});
        wire::ServerMessage refusal = error_message("first message must be auth");
        co_await send_direct(socket, peer_text, std::move(refusal), "Error");
        co_return std::nullopt;
    }
    co_return *auth;
}

// What a presented token matched, and which credentials were there to match.
struct CredentialMatch {
    Credential matched = Credential::none;
    std::optional<SessionScope> scope;
    bool cluster_configured = false, secret_configured = false;
};

// The configured token, then the cluster token, then the user secret; compared in constant
// time, and only when configured. Then the session tokens.
CredentialMatch match_credential(DaemonState& state, const std::string& token) {
    CredentialMatch m;
    if (!state.agent_reach.auth_token.empty() && constant_time_eq(token, state.agent_reach.auth_token)) {
        m.matched = Credential::full;
    } else {
        auto config = state.config->get();
        m.cluster_configured = config->cluster && !is_blank(config->cluster->cluster_token);
        if (m.cluster_configured && constant_time_eq(token, config->cluster->cluster_token)) {
            m.matched = Credential::cluster_token;
        } else {
            m.secret_configured = config->user_secret && !is_blank(*config->user_secret);
            if (m.secret_configured && constant_time_eq(token, *config->user_secret))
                m.matched = Credential::user_secret;
        }
    }
    if (m.matched == Credential::none && state.handlers) {
        m.scope = state.handlers->session_token(token);
        if (m.scope) m.matched = Credential::session_token;
    }
    return m;
}

wire::server_message::AuthResult auth_result(DaemonState& state, const CredentialMatch& m,
                                             const std::string& connection_id) {
    const bool ok = m.matched != Credential::none;
    const bool adoption = m.matched == Credential::user_secret;
    wire::server_message::AuthResult result;
    auto config = state.config->get();
    result.success = ok;
    result.message = !ok ? "invalid token" : adoption ? "authenticated (adoption mode)" : "authenticated";
    result.adoption_mode = adoption;
    if (config->display_name) {
        result.node_name = config->display_name;
    } else if (auto host = net::host_name_or_empty(); !host.empty()) {
        result.node_name = host;
    }
    if (!ok) return result;
    result.daemon_version = std::string(daemon_version());
    result.platform = std::string(kPlatform);
    if (adoption) result.peer_token = state.agent_reach.auth_token;
    // The cluster token is full access: a session-scoped client never learns it.
    if (config->cluster && !m.scope) result.cluster_token = config->cluster->cluster_token;
    if (!state.executable->build_date.empty()) result.build_date = state.executable->build_date;
    result.connection_id = connection_id;
    return result;
}

// Which kind of credential matched, as the audit log and the sign-in line name it.
const char* credential_name(Credential c) {
    return c == Credential::full            ? "full"
           : c == Credential::cluster_token ? "cluster_token"
           : c == Credential::session_token ? "session_token"
                                            : "adoption";
}

// A line about a login: at once, or through the transport's gate, which damps those a flood
// would write (the line then says how many it stands for).
void say(const std::shared_ptr<net::LoginGate>& gate, const asio::any_io_executor& executor, std::string_view what,
         std::function<void(std::optional<std::size_t> count)> write) {
    if (!gate) {
        write(std::nullopt);
        return;
    }
    gate->report(executor, what, [write = std::move(write)](std::size_t count) { write(count); });
}

void warn_failed(const std::string& peer_text, bool from_peer, const CredentialMatch& m,
                 std::optional<std::size_t> count) {
    constexpr std::string_view line =
        "auth failed: presented token did not match any accepted credential on this daemon (full token, "
        "cluster_token, or user_secret) - verify the sender's saved token / cluster config";
    const char* cluster = m.cluster_configured ? "mismatch" : "not_configured";
    const char* secret = m.secret_configured ? "mismatch" : "not_configured";
    if (count)
        log::warn(log_target::server_ws, line,
                  {{"peer", peer_text},
                   {"from_configured_cluster_peer", from_peer},
                   {"full_token", "mismatch"},
                   {"cluster_token", cluster},
                   {"user_secret", secret},
                   {"count", *count}});
    else
        log::warn(log_target::server_ws, line,
                  {{"peer", peer_text},
                   {"from_configured_cluster_peer", from_peer},
                   {"full_token", "mismatch"},
                   {"cluster_token", cluster},
                   {"user_secret", secret}});
}

void warn_plain(std::string_view line, const std::string& peer_text, std::optional<std::size_t> count) {
    if (count)
        log::warn(log_target::server_ws, line, {{"peer", peer_text}, {"count", *count}});
    else
        log::warn(log_target::server_ws, line, {{"peer", peer_text}});
}

// A match counts for the source; a miss is logged, audited and counted against it.
void note_attempt(DaemonState& state, const AuthSource& source, const asio::ip::address& ip,
                  const std::string& peer_text, const std::string& token, const CredentialMatch& m,
                  const std::shared_ptr<net::LoginGate>& gate, const asio::any_io_executor& executor) {
    auto& limiter = *state.auth_rate_limiter;
    if (m.matched != Credential::none) {
        limiter.record_auth_success(source);
        if (gate) gate->passed();
        audit_auth_success(*audit_log(state.client_endpoint), ip, credential_name(m.matched));
        return;
    }
    const bool from_peer = limiter.is_whitelisted_peer(ip);
    say(gate, executor, "failed",
        [peer_text, from_peer, m](std::optional<std::size_t> count) { warn_failed(peer_text, from_peer, m, count); });
    audit_auth_failure(*audit_log(state.client_endpoint), ip);
    // An empty token matches nothing, so it guesses nothing: the identify probe of node
    // discovery sends one, and counting it would block hosts that merely look around.
    if (token.empty()) return;
    bool now_blocked = limiter.record_auth_failure(source);
    if (gate) now_blocked = gate->failed() || now_blocked;
    if (now_blocked)
        say(gate, executor, "blocked", [peer_text](std::optional<std::size_t> count) {
            warn_plain("auth rate limit reached - IP now blocked", peer_text, count);
        });
}

std::variant<Admission, std::string> admit(DaemonState& state, const CredentialMatch& m) {
    auto& admissions = *client_endpoint(state).admissions;
    if (m.scope) return admissions.admit_scoped(*m.scope);
    const auto most = state.config->get()->max_token_connections.value_or(kConnectionsOfFullToken);
    return admissions.admit_full(static_cast<std::size_t>(most));
}

// A client refused for its failed logins is told so, and for how long, in the close frame: one
// dropped without it cannot tell the limit from a crash. Cut if it does not answer the close.
asio::awaitable<void> close_limited(std::shared_ptr<net::ClientSocket> socket, asio::any_io_executor executor,
                                    std::optional<std::chrono::seconds> wait) {
    std::string reason = "too many failed logins";
    if (wait) reason += ": try again in " + std::to_string(wait->count()) + " s";
    socket->set_close_code(kCloseTryAgainLater);
    socket->set_close_reason(std::move(reason));
    asio::steady_timer timer(executor, kCloseAnswerTime);
    co_await (socket->close() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
}

}  // namespace

asio::awaitable<std::optional<AuthOutcome>> ClientConnection::authenticate() {
    auto& limiter = *state->auth_rate_limiter;
    auto ip = peer.address();
    const auto origin = socket->origin();
    const auto source = auth_source(peer, socket->local_endpoint(), socket->client_key(), origin);
    const auto gate = socket->login_gate();
    const auto wait = limiter.blocked_for(source);
    if (wait || (gate && !gate->admits())) {
        say(gate, executor, "rejected",
            [peer_text = peer_text, ip, audit = audit_log(state->client_endpoint)](std::optional<std::size_t> count) {
                warn_plain("auth rate-limited: connection rejected", peer_text, count);
                audit_auth_rate_limited(*audit, ip);
            });
        co_await close_limited(socket, executor, wait);
        co_return std::nullopt;
    }
    auto auth = co_await read_auth(*socket, executor, peer_text);
    if (!auth) co_return std::nullopt;
    CredentialMatch m = match_credential(*state, auth->token);
    // What guessing from many sources at once holds back holds back the adoption secret alone,
    // and a guess that matched it is closed as one that did not.
    const bool guessable = m.matched == Credential::user_secret || m.matched == Credential::none;
    if (gate && guessable && !gate->admits_guessable()) {
        say(gate, executor, "rejected", [peer_text = peer_text](std::optional<std::size_t> count) {
            warn_plain("auth rate-limited: connection rejected", peer_text, count);
        });
        co_return std::nullopt;
    }
    note_attempt(*state, source, ip, peer_text, auth->token, m, gate, executor);
    // Past its principal's cap, or with no room for what it keeps, the connection is refused.
    Admission admission;
    if (m.matched != Credential::none) {
        auto admitted = admit(*state, m);
        if (auto* refusal = std::get_if<std::string>(&admitted)) {
            log::warn(log_target::server_ws, "client refused: " + *refusal, {{"peer", peer_text}});
            auto result = auth_result(*state, CredentialMatch{}, connection_id);
            result.message = *refusal;
            wire::ServerMessage refused(std::move(result));
            co_await send_direct(*socket, peer_text, std::move(refused), "AuthResult");
            co_return std::nullopt;
        }
        admission = std::move(std::get<Admission>(admitted));
    }
    wire::ServerMessage result(auth_result(*state, m, connection_id));
    co_await send_direct(*socket, peer_text, std::move(result), "AuthResult");
    if (m.matched == Credential::none) co_return std::nullopt;
    log::info(log_target::activity, "client signed in",
              {{"client", auth->client_name.value_or("")},
               {"peer", peer_text},
               {"credential", credential_name(m.matched)},
               {"connection_id", connection_id}});
    co_return AuthOutcome{auth->client_name, auth->client_kind, m.matched == Credential::user_secret,
                          std::move(m.scope), std::move(admission)};
}

}  // namespace velk::rpc
