// Where a request about one session runs. The replicated state names each session's owner; a
// request reaches it once, in the name of the asking connection. Each kind keeps its own policy
// for a session whose owner is not known (yet): the policies below are those names.
#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/core/cluster_link.hpp"
#include "daemon/core/cluster_sessions.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/rpc/connection_context.hpp"
#include "daemon/rpc/forward.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "daemon/rpc/route_replies.hpp"
#include "daemon/rpc/router.hpp"
#include "wire/state_mutation.hpp"

namespace velk::rpc {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using K = wire::ClientMessage::Kind;
using Failure = Forwarded::Failure;

namespace {

constexpr auto kTarget = log_target::server_session_handlers;
// The owner wait: the replicated record of a session just started elsewhere is moments away.
constexpr int kOwnerLookups = 5;
constexpr auto kOwnerLookupPause = std::chrono::milliseconds(100);
constexpr int kClaimAttempts = 5;
constexpr auto kClaimPause = std::chrono::milliseconds(200);
constexpr auto kProbeBudget = std::chrono::seconds(30);
constexpr auto kPeerSubscribeRetry = std::chrono::seconds(2);
// The owner wait of output: a session another node has just made is in this node's state once
// its announcement has come, which may take a moment or, with a busy link, a few seconds.
constexpr auto kOutputOwnerWait = std::chrono::seconds(3);

Uuid session_of(const Call& c) { return *wire::client_message_target_id(*c.message); }
std::string text(const Uuid& id) { return id.to_string(); }

wire::SessionRule rule_of(const Call& c) { return wire::client_message_route(c.message->kind()).session; }

// A cluster node runs here: sessions have owners to ask about.
bool node_runs(const Call& c) { return c.cluster().keeps_replicated_state(); }
// Running here, or ended here: no other node runs it, so this node answers for it.
bool live_here(const Call& c, const Uuid& id) {
    return c.table().session_place(id) == HandlerTable::SessionPlace::here;
}

asio::awaitable<SessionOwner> owner_of(Call c, Uuid id) {
    if (!node_runs(c)) co_return SessionOwner{};
    co_return co_await cluster_sessions(c.cluster()).state_session_owner(id);
}

bool elsewhere(const Call& c, const SessionOwner& owner) {
    return owner.kind == SessionOwner::Kind::node && owner.node_id != c.cluster().node_id();
}

// Standalone, or the replicated state names this node.
asio::awaitable<bool> owned_here(Call c, Uuid id) {
    if (!node_runs(c)) co_return true;
    auto owner = co_await owner_of(c, id);
    co_return owner.kind == SessionOwner::Kind::node&& owner.node_id == c.cluster().node_id();
}

// The request as another node runs it: in the name of the asking connection and its client.
wire::ClientMessage on_behalf(const Call& c) {
    wire::ClientMessage copy = *c.message;
    wire::set_client_message_connection(copy, c.ctx->connection_id);
    if (auto* claim = copy.get_if<cm::ClaimSession>(); claim && !claim->client_name)
        claim->client_name = c.ctx->client_name.value_or(c.ctx->connection_id);
    return copy;
}

// A reply list that says the peer did not take the request.
bool refused(const Replies& replies) {
    for (const auto& r : replies) {
        if (r.kind() == wire::ServerMessage::Kind::Error || r.kind() == wire::ServerMessage::Kind::SessionUnknown)
            return true;
        if (const auto* p = r.get_if<sm::PtyResizeResult>())
            if (p->status == wire::PtyResizeStatus::NotFound || p->status == wire::PtyResizeStatus::Failed) return true;
    }
    return false;
}

// Nothing but the lookup's refusal: the node has no session of that id.
bool only_not_found(const Replies& replies, const Uuid& id) {
    const std::string missing = "session " + text(id) + " not found";
    for (const auto& r : replies) {
        const auto* error = r.get_if<sm::Error>();
        if (!error || error->message != missing) return false;
    }
    return !replies.empty();
}

asio::awaitable<void> pause(std::chrono::milliseconds d) { co_await sleep_for(d); }

// ---- the steps the policies are made of

// "Owner wait": a few lookups until the replicated state names an owner.
asio::awaitable<void> wait_for_owner(Call c, Uuid id) {
    if (!node_runs(c)) co_return;
    for (int i = 0; i < kOwnerLookups; ++i) {
        if (i > 0) co_await pause(kOwnerLookupPause);
        if ((co_await owner_of(c, id)).kind == SessionOwner::Kind::node) co_return;
    }
}

// The owner's answer for the client. An owner that disclaims the session leaves this node's
// stale copy pruned and the session reported killed.
asio::awaitable<Replies> owner_replies(Call c, Uuid id, Uuid owner, Forwarded outcome) {
    if (outcome.failure != Failure::none)
        co_return forwarded_replies(ReplyFamily::session, *c.message, owner, std::move(outcome));
    bool disclaimed = false;
    for (const auto& r : outcome.replies)
        disclaimed = disclaimed || r.kind() == wire::ServerMessage::Kind::SessionUnknown;
    if (!disclaimed) co_return std::move(outcome.replies);
    log::info(kTarget,
              "forward_to_session_owner: owner disclaims session - pruning stale local routing and reporting killed",
              {{"session_id", text(id)}, {"owner_node_id", text(owner)}});
    co_await cluster_sessions(c.cluster()).prune_session(id);
    Replies out;
    for (auto& r : outcome.replies)
        if (r.kind() == wire::ServerMessage::Kind::PtyResizeResult) out.push_back(std::move(r));
    out.push_back(sm::SessionKilled{id});
    co_return out;
}

// "Session owner": sends the request to the node the replicated state names, when that is
// another node; nothing when it is this one or none.
struct OwnerForward {
    Uuid owner;
    Forwarded outcome;
};
asio::awaitable<std::optional<OwnerForward>> send_to_owner(Call c, Uuid id) {
    auto owner = co_await owner_of(c, id);
    if (!elsewhere(c, owner)) {
        if (owner.kind == SessionOwner::Kind::node)
            log::debug(kTarget, "forward_to_session_owner: session is local, handling locally",
                       {{"session_id", text(id)}});
        co_return std::nullopt;
    }
    const std::string label(wire::client_message_log_label(c.message->kind()));
    const std::initializer_list<log::Field> fields = {
        {"session_id", text(id)}, {"owner_node_id", text(owner.node_id)}, {"msg_type", label}};
    // Keystrokes and resizes come by the hundred: their forwards are logged at debug level.
    if (rule_of(c) == wire::SessionRule::keystrokes || rule_of(c) == wire::SessionRule::resize)
        log::debug(kTarget, "forward_to_session_owner: forwarding to remote owner", fields);
    else
        log::info(kTarget, "forward_to_session_owner: forwarding to remote owner", fields);
    auto request = on_behalf(c);
    auto outcome = co_await forward(c.cluster(), owner.node_id, request, kSessionForwardTimeout);
    co_return OwnerForward{owner.node_id, std::move(outcome)};
}

asio::awaitable<std::optional<Replies>> to_owner(Call c, Uuid id) {
    auto sent = co_await send_to_owner(c, id);
    if (!sent) co_return std::nullopt;
    co_return co_await owner_replies(c, id, sent->owner, std::move(sent->outcome));
}

// "Owner probe": with no owner named, the request itself goes to the connected peers one after
// another, until one takes it; else the first refusal comes back, or nothing.
asio::awaitable<std::optional<Replies>> probe(Call c, Uuid id) {
    if (!node_runs(c)) co_return std::nullopt;
    if ((co_await owner_of(c, id)).kind == SessionOwner::Kind::node) co_return std::nullopt;
    auto request = on_behalf(c);
    const auto start = std::chrono::steady_clock::now();
    std::optional<Replies> refusal;
    for (const auto& peer : c.cluster().connected_peers()) {
        if (std::chrono::steady_clock::now() - start >= kProbeBudget) {
            log::warn(kTarget, "owner unknown: peer probe budget exhausted, stopping sweep",
                      {{"session_id", text(id)}});
            break;
        }
        log::debug(kTarget, "owner unknown: probing peer for live session owner",
                   {{"session_id", text(id)}, {"peer_node_id", text(peer)}});
        auto outcome = co_await forward(c.cluster(), peer, request, kSessionForwardTimeout);
        Replies replies;
        switch (outcome.failure) {
            case Failure::none: replies = std::move(outcome.replies); break;
            case Failure::encode:
                co_return Replies{rpc::error_message("failed to serialize peer probe: " + outcome.cause)};
            case Failure::garbled:
                log::error(kTarget, "failed to parse peer probe response", {{"error", outcome.cause}});
                replies = Replies{rpc::error_message("invalid response from peer")};
                break;
            case Failure::not_clustered:
            case Failure::not_connected:
            case Failure::unreachable:
                log::debug(kTarget, "owner unknown: peer probe failed",
                           {{"session_id", text(id)}, {"peer_node_id", text(peer)}, {"error", outcome.cause}});
                continue;
        }
        if (!refused(replies)) {
            log::info(kTarget, "owner unknown: peer accepted session write",
                      {{"session_id", text(id)}, {"peer_node_id", text(peer)}});
            co_return replies;
        }
        // A peer's own refusal says more than another's not knowing the session.
        if (!refusal || only_not_found(*refusal, id)) refusal = std::move(replies);
    }
    co_return refusal;
}

asio::awaitable<Replies> here(Call c) { co_return co_await serve_here(c); }

// Input written here. A failure for a client is the session's being elsewhere, when it is (the
// client then learns the session is not known here); else its cause.
asio::awaitable<Replies> input_here(Call c) {
    const Uuid id = session_of(c);
    const std::string what(wire::client_message_tag(c.message->kind()));
    auto replies = co_await here(c);
    for (auto& reply : replies) {
        const auto* error = reply.get_if<sm::Error>();
        if (!error) continue;
        if (c.ctx->forwarded) {
            log::warn(kTarget, "forwarded " + what + " failed", {{"session_id", text(id)}, {"error", error->message}});
            continue;
        }
        bool remote = !live_here(c, id);
        if (remote) remote = !co_await owned_here(c, id);
        if (remote) {
            reply = sm::SessionUnknown{id};
            continue;
        }
        log::warn(kTarget, what + " failed", {{"session_id", text(id)}, {"error", error->message}});
    }
    co_return replies;
}

asio::awaitable<Replies> local(Call c) {
    if (wire::client_message_writes_input(c.message->kind())) co_return co_await input_here(c);
    co_return co_await here(c);
}

// ---- the policies

// "Owner first": the owner serves it; with none named, this node does (agent input, files).
asio::awaitable<Replies> owner_first(Call c) {
    const Uuid id = session_of(c);
    if (auto replies = co_await to_owner(c, id)) co_return std::move(*replies);
    co_return co_await local(c);
}

// "Live first": a session running here is served here; else as "owner first" (history, export).
asio::awaitable<Replies> live_first(Call c) {
    if (live_here(c, session_of(c))) co_return co_await here(c);
    co_return co_await owner_first(c);
}

// Whether `peer` has been heard from within the limit of its beats.
bool answering(const Call& c, const Uuid& peer) {
    const auto peers = c.cluster().answering_peers();
    return std::find(peers.begin(), peers.end(), peer) != peers.end();
}

// "Keystrokes": the claim holder's straight to a known owner over the peer link (no answer
// waited for) while the owner answers; anyone else's forwarded, so that the owner's refusal
// reaches the typist, and so are the holder's to an owner that stopped answering (frozen, cut
// off), which would take them only once it runs again, if ever: the typist is told they failed.
// Else offered to the peers, else written here.
asio::awaitable<Replies> keystrokes(Call c) {
    const Uuid id = session_of(c);
    if (live_here(c, id)) co_return co_await local(c);
    if (node_runs(c)) {
        co_await wait_for_owner(c, id);
        auto owner = co_await owner_of(c, id);
        const bool straight = elsewhere(c, owner) && c.table().holds_claim(id, c.ctx->connection_id);
        if (straight && !answering(c, owner.node_id)) {
            log::debug(kTarget, "send_pty_input: owner not answering - forwarding",
                       {{"session_id", text(id)}, {"owner_node_id", text(owner.node_id)}});
        } else if (straight) {
            const auto& m = *c.message->get_if<cm::SendPtyInput>();
            if (c.cluster().send<wire::PeerMessageKind::PeerSendPtyInput>(owner.node_id,
                                                                          {id, m.data, c.ctx->connection_id}))
                co_return Replies{};
            log::warn(kTarget, "send_pty_input: direct send failed, falling back to forwarding",
                      {{"session_id", text(id)},
                       {"owner_node_id", text(owner.node_id)},
                       {"error", "the link to the owner refused the message"}});
        }
    }
    if (auto replies = co_await to_owner(c, id)) co_return std::move(*replies);
    // A peer that does not know the session either says so as an error; the answer here is then
    // the one a client drops the session on.
    if (auto replies = co_await probe(c, id); replies && !only_not_found(*replies, id)) co_return std::move(*replies);
    co_return co_await local(c);
}

// "Resize": the owner, else a peer that takes it, else here.
asio::awaitable<Replies> resize(Call c) {
    const Uuid id = session_of(c);
    if (auto replies = co_await to_owner(c, id)) {
        log::debug(kTarget, "resize_pty acknowledged by remote owner", {{"session_id", text(id)}});
        co_return std::move(*replies);
    }
    if (node_runs(c) && !live_here(c, id)) {
        auto probed = co_await probe(c, id);
        if (probed && !refused(*probed)) co_return std::move(*probed);
    }
    co_return co_await here(c);
}

// "Claim": a few tries 200 ms apart while the session is not yet known or not yet live here,
// each asking for its owner first; then the peers.
asio::awaitable<Replies> claim(Call c) {
    const Uuid id = session_of(c);
    const int attempts = node_runs(c) ? kClaimAttempts : 1;
    std::string last_failure;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (attempt > 1) co_await pause(kClaimPause);
        const bool last = attempt == attempts;
        if (node_runs(c)) {
            if (auto replies = co_await to_owner(c, id)) co_return std::move(*replies);
            if (!live_here(c, id)) {
                // Unknown everywhere it could be looked up: it is not found, whatever comes of the
                // retries; a copy of another node's session waits for its owner instead.
                bool known = c.table().session_place(id) != HandlerTable::SessionPlace::none;
                if (!known) known = (co_await owner_of(c, id)).kind != SessionOwner::Kind::unknown;
                last_failure = known ? "session owner is not known yet" : "session not found: " + text(id);
                if (!last)
                    log::debug(kTarget,
                               "claim_session: local session is a replicated mirror, retrying for owner routing",
                               {{"session_id", text(id)}, {"attempt", attempt}, {"max_attempts", attempts}});
                continue;
            }
        }
        try {
            co_return co_await here(c);
        } catch (const NotHere& e) {
            last_failure = e.what();
            if (!last)
                log::debug(kTarget, "claim_session: session not found yet, retrying",
                           {{"session_id", text(id)}, {"attempt", attempt}, {"max_attempts", attempts}});
        }
    }
    auto probed = co_await probe(c, id);
    if (probed && !refused(*probed)) co_return std::move(*probed);
    co_return Replies{rpc::error_message("failed to claim session: " + last_failure)};
}

// "Kill": the owner kills it; an owner that cannot be reached is away (cut off, frozen,
// restarting) and its session most likely runs on there, so the kill is refused rather than
// reported done while the session goes on unseen; a stub whose owner no peer admits to is
// cleaned up here.
asio::awaitable<Replies> kill(Call c) {
    const Uuid id = session_of(c);
    co_await wait_for_owner(c, id);
    auto not_killed = [](const Uuid& owner) {
        return Replies{rpc::error_message("failed to kill session: its node " + text(owner) +
                                          " is not connected; the session was not killed")};
    };
    // Only a kill that never left is known not done: an owner whose link carries nothing now is
    // not sent it, and one whose answer was lost may have carried it out.
    const auto owner = co_await owner_of(c, id);
    if (elsewhere(c, owner)) {
        const auto answering = c.cluster().answering_peers();
        if (std::find(answering.begin(), answering.end(), owner.node_id) == answering.end())
            co_return not_killed(owner.node_id);
    }
    if (auto sent = co_await send_to_owner(c, id)) {
        if (sent->outcome.failure != Failure::not_connected)
            co_return co_await owner_replies(c, id, sent->owner, std::move(sent->outcome));
        co_return not_killed(sent->owner);
    }
    if (co_await owned_here(c, id)) co_return co_await here(c);
    auto probed = co_await probe(c, id);
    if (probed && !refused(*probed)) co_return std::move(*probed);
    log::info(kTarget, "kill_session: owner unknown and no connected peer claims it - reaping orphaned stub locally",
              {{"session_id", text(id)}});
    co_return co_await here(c);
}

// ---- output: served here, by the owner's stream, or through the leader while no owner is known

wire::ServerMessage owner_lookup_notice(const Uuid& id) {
    wire::ClientNotice n;
    n.level = wire::NoticeLevel::Info;
    n.code = wire::NoticeCode::ClusterOwnerLookup;
    n.message = "Velk is still locating the session owner in cluster state.";
    n.detail = "This attach is routing through the current leader and can take a moment longer than usual.";
    n.session_id = id;
    return sm::ClientNotice{std::move(n)};
}

struct Source {
    enum class Kind { here, owner, leader } kind = Kind::here;
    Uuid node;
};

asio::awaitable<Source> output_source(Call c, Uuid id) {
    if (live_here(c, id) || !node_runs(c)) co_return Source{};
    auto owner = co_await owner_of(c, id);
    if (owner.kind == SessionOwner::Kind::node)
        co_return owner.node_id == c.cluster().node_id() ? Source{} : Source{Source::Kind::owner, owner.node_id};
    co_return Source{Source::Kind::leader, {}};
}

// The handler run on `from`'s stream: its replies, or why that node could not be reached.
struct Streamed {
    std::optional<std::string> unreachable;
    bool nowhere = false;  // the leader, asked for an unknown owner, never began it
    Replies replies{};
};
asio::awaitable<Streamed> stream_from(Call c, OutputFrom from) {
    try {
        Streamed streamed;
        streamed.replies = co_await serve_here(c, from);
        co_return streamed;
    } catch (const Unreachable& e) {
        co_return Streamed{std::string(e.what())};
    } catch (const NotHere&) {
        co_return Streamed{std::nullopt, true};
    }
}

// The owner's stream: Attach waits 2 s and tries an unreachable owner once more.
asio::awaitable<Replies> from_owner(Call c, Uuid owner, std::string refusal) {
    const Uuid id = session_of(c);
    const bool attach = c.message->kind() == K::Attach;
    const OutputFrom from{owner};
    auto streamed = co_await stream_from(c, from);
    if (streamed.unreachable && attach) {
        co_await pause(kPeerSubscribeRetry);
        streamed = co_await stream_from(c, from);
    }
    if (!streamed.unreachable) co_return std::move(streamed.replies);
    if (attach)
        log::warn(kTarget, "ws: Attach - peer subscription failed",
                  {{"session_id", text(id)}, {"error", *streamed.unreachable}});
    co_return Replies{rpc::error_message(refusal + *streamed.unreachable)};
}

// The source of a session's output once the replicated state names its owner, or it runs here;
// `leader` (no owner known) when the wait ends first.
asio::awaitable<Source> wait_for_source(Call c, Uuid id) {
    const auto until = std::chrono::steady_clock::now() + kOutputOwnerWait;
    for (;;) {
        auto source = co_await output_source(c, id);
        if (source.kind != Source::Kind::leader || std::chrono::steady_clock::now() >= until) co_return source;
        co_await pause(kOwnerLookupPause);
    }
}

// Attach's answer through the leader: the notice follows Attached, before any SessionKilled.
Replies with_lookup_notice(Replies replies, const Uuid& id) {
    log::info(kTarget, "ws: Attach - leader routing subscription succeeded", {{"session_id", text(id)}});
    auto at = replies.begin();
    while (at != replies.end() && at->kind() != wire::ServerMessage::Kind::Attached) ++at;
    if (at != replies.end()) replies.insert(at + 1, owner_lookup_notice(id));
    return replies;
}

// "Output": the owner's stream; while no owner is known, the leader's, of which Attach tells its
// client. A leader that does not stream the session either (this node itself, or one that does not
// know it yet) leaves it to the owner wait: the session may have just been made elsewhere, its
// announcement on its way. A session that still has no owner then is nowhere: it is not found, as
// on a daemon of its own.
asio::awaitable<Replies> output(Call c) {
    const Uuid id = session_of(c);
    const bool attach = c.message->kind() == K::Attach;
    const std::string refusal =
        std::string(attach ? "cannot attach to session " : "cannot subscribe to session ") + text(id) + ": ";
    auto source = co_await output_source(c, id);
    if (source.kind == Source::Kind::here) co_return co_await here(c);
    if (source.kind == Source::Kind::owner) co_return co_await from_owner(c, source.node, refusal);
    if (attach)
        log::info(kTarget, "ws: Attach - owner unknown, falling back to leader routing", {{"session_id", text(id)}});
    auto leader = c.cluster().leader_id();
    // No member to hear of it from: nothing to wait for.
    if (!leader) co_return Replies{rpc::error_message(refusal + "no leader to subscribe output from")};
    Streamed streamed{std::nullopt, true};  // this node leads, and does not run it
    if (*leader != c.cluster().node_id()) {
        const OutputFrom from{*leader, true};
        streamed = co_await stream_from(c, from);
        if (!streamed.unreachable && !streamed.nowhere)
            co_return attach ? with_lookup_notice(std::move(streamed.replies), id) : std::move(streamed.replies);
    }
    log::info(kTarget, "owner unknown: waiting for the session's owner", {{"session_id", text(id)}});
    source = co_await wait_for_source(c, id);
    if (source.kind == Source::Kind::here) co_return co_await here(c);
    if (source.kind == Source::Kind::owner) co_return co_await from_owner(c, source.node, refusal);
    if (streamed.nowhere) {
        log::info(kTarget, "owner lookup gave up: no node runs the session", {{"session_id", text(id)}});
        co_return Replies{rpc::error_message("session " + text(id) + " not found")};
    }
    if (attach)
        log::warn(kTarget, "ws: Attach - leader routing subscription failed",
                  {{"session_id", text(id)}, {"error", *streamed.unreachable}});
    co_return Replies{rpc::error_message(refusal + *streamed.unreachable)};
}

// ---- a request a peer forwarded: served here, or answered for a session this node does not run

asio::awaitable<Replies> not_live_here(Uuid id) { co_return Replies{sm::SessionUnknown{id}}; }

// A node asked to kill a session it neither runs nor owns takes it out of the cluster's state.
asio::awaitable<Replies> forwarded_kill(Call c) {
    const Uuid id = session_of(c);
    bool here_it_is = live_here(c, id);
    if (!here_it_is) here_it_is = co_await owned_here(c, id);
    if (here_it_is) co_return co_await here(c);
    wire::StateMutation removal(wire::state_mutation::SessionRemoved{id});
    co_await c.cluster().apply_and_gossip_mutation(std::move(removal));
    co_return Replies{sm::SessionUnknown{id}};
}

// A peer's claim is tried once.
asio::awaitable<Replies> forwarded_claim(Call c) {
    try {
        co_return co_await here(c);
    } catch (const NotHere& e) {
        co_return Replies{rpc::error_message(std::string("failed to claim session: ") + e.what())};
    }
}

asio::awaitable<Replies> forwarded(Call c) {
    const Uuid id = session_of(c);
    using R = wire::SessionRule;
    switch (wire::client_message_route(c.message->kind()).session) {
        case R::resize: return live_here(c, id) ? here(c) : not_live_here(id);
        case R::claim: return live_here(c, id) ? forwarded_claim(c) : not_live_here(id);
        case R::kill: return forwarded_kill(c);
        case R::owner_first:
        case R::live_first:
        case R::output:
        case R::keystrokes: break;
    }
    return local(c);
}

}  // namespace

asio::awaitable<Replies> route_session_request(Call call) {
    if (rule_of(call) == wire::SessionRule::kill)
        log::info(kTarget, "kill_session: received request",
                  {{"session_id", text(session_of(call))}, {"is_forwarded", call.ctx->forwarded}});
    if (call.ctx->forwarded) return forwarded(call);
    // How the request reaches its session's node, as its schema says (at=session:FIELD:RULE).
    using R = wire::SessionRule;
    switch (wire::client_message_route(call.message->kind()).session) {
        case R::keystrokes: return keystrokes(call);
        case R::resize: return resize(call);
        case R::claim: return claim(call);
        case R::kill: return with_forward_hooks(call, kill(call));
        case R::output: return output(call);
        case R::live_first: return live_first(call);
        case R::owner_first: break;
    }
    return owner_first(call);
}

}  // namespace velk::rpc
