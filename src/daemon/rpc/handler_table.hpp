#pragma once
// One entry per ClientMessage kind: the coroutine that serves it on this node, whichever lane of
// a connection or whichever peer brings it. Each domain fills its own entries from its module,
// and answers the router's questions about the records it holds (where a project or a team
// lives, whether a session runs here). A kind nobody registered is answered "not available".

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/core/module_needs.hpp"
#include "daemon/rpc/message_limits.hpp"
#include "daemon/rpc/replies.hpp"
#include "daemon/rpc/session_tokens.hpp"
#include "util/awaitable.hpp"
#include "util/uuid.hpp"
#include "wire/answer.hpp"
#include "wire/client_message.hpp"
#include "wire/server_message.hpp"

namespace velk::rpc {
struct ConnectionContext;
}

namespace velk::rpc {

// For the output requests: the node whose stream of a session's output the router chose.
struct OutputFrom {
    Uuid node;
    // The leader, asked while no node is known to run the session: a stream it does not begin
    // means the session is nowhere, and the handler throws NotHere "session <id> not found".
    bool owner_unknown = false;
};

// What a handler is given: the asking connection and its decoded request (what it reaches of the
// daemon is its module's needs), both shared with the router, so the handler's coroutine holds them.
struct Request {
    std::shared_ptr<ConnectionContext> connection;
    std::shared_ptr<wire::ClientMessage> message;
    // For the output requests: the owner's or the leader's stream; none to subscribe here.
    std::optional<OutputFrom> output_from{};

    template <typename T>
    const T& as() const {
        return *message->get_if<T>();
    }
    // The same for a handler that is the last to read the message and takes what it carries
    // rather than copy it (a large input). Every request's message is its own, and nothing reads
    // it after its handler.
    template <typename T>
    T& take() const {
        return *message->get_if<T>();
    }
};

// The handler of requests of kind K, given what its module declared it reaches (by value, so
// that it lives in the coroutine) beside the request: it answers with the replies K declares,
// and no other compiles (wire::Answer).
template <wire::ClientMessageKind K>
using Answering = boost::asio::awaitable<wire::Answer<K>>;
template <wire::ClientMessageKind K, typename Needs>
using KindHandler = std::function<Answering<K>(Needs, Request)>;
// The same for a handler that reaches nothing of the daemon (what it serves, it holds itself):
// no needs are made for its requests.
template <wire::ClientMessageKind K>
using KindRequestHandler = std::function<Answering<K>(Request)>;
// An entry of the table, whatever its kind: the replies as they go out.
using Handler = std::function<boost::asio::awaitable<Replies>(Request)>;

// Thrown by a local handler whose record is not (yet) held on this node, so that the router's
// policy for the request decides what comes next (try again, ask the peers, or answer this).
class NotHere : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thrown by an output request whose chosen node could not be reached.
class Unreachable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where a project or a team lives, as the domain that holds it answers; `none`: this node knows
// no such record (the handler here answers so).
struct Owner {
    enum class Kind { here, node, none } kind = Kind::here;
    Uuid node;
    // How long a forward to that node waits for its answer.
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};
// Asked with the request and the id of the record it names (the router says which field that is).
using OwnerLookup = std::function<boost::asio::awaitable<Owner>(wire::ClientMessage, Uuid record)>;

// What a kind's entry may add to its handler, around a forward to another node. The replies
// there are that node's, as it sent them: what is added to them is checked as they go out, and
// the end-to-end sweep of every kind drives these paths.
struct EntryOptions {
    // On the requester's node, around a forward of the request to another node: held while it is
    // under way, for the connection that asked.
    std::function<std::shared_ptr<void>(const ConnectionContext&)> while_forwarded;
    // Runs on the requester's node after another node answered (what this node keeps of it, and
    // what of the answer the connection that asked still needs).
    // It is given the replies and answers with what goes on.
    std::function<boost::asio::awaitable<Replies>(std::shared_ptr<const ConnectionContext>, wire::ClientMessage,
                                                  Replies)>
        after_forward;
};

// Run on a connection's own loop for every request of its kind, so it must be cheap and wait for
// nothing: serves the request at once and gives its replies, or gives nothing and leaves the
// request as it was, to take its lane and its route as any other.
template <wire::ClientMessageKind K>
using KindInLoopServer = std::function<std::optional<wire::Answer<K>>(const ConnectionContext&, wire::ClientMessage&)>;
using InLoopServer = std::function<std::optional<Replies>(const ConnectionContext&, wire::ClientMessage&)>;
// Answers a request of kind K before it is routed anywhere (a check that needs no owner), or
// gives nothing to let it take its route.
template <wire::ClientMessageKind K>
using KindCheck = std::function<std::optional<wire::Answer<K>>(const wire::ClientMessage&)>;
using Check = std::function<std::optional<Replies>(const wire::ClientMessage&)>;

// What a kind's entry may hold beside its handler, in K's replies where it answers itself.
template <wire::ClientMessageKind K>
struct KindOptions {
    KindOptions() = default;
    KindOptions(EntryOptions forward) : forward(std::move(forward)) {}
    EntryOptions forward;
    // A request a connection's loop may serve itself, without a hand-off to its lane or the
    // router (keystrokes to a terminal that runs here): the server decides each time, with the
    // checks its handler makes. A kind without one always takes its lane.
    KindInLoopServer<K> in_loop;
    // The check a request passes before it is routed (the forward's hooks aside: it answers for
    // this node).
    KindCheck<K> check;
};

class HandlerTable {
public:
    using Kind = wire::ClientMessage::Kind;

    // A module registers its handlers through the table bound to what it declared it reaches.
    template <typename Needs>
    class Of;
    template <typename Needs>
    Of<Needs> of(NeedsOf<Needs> needs) {
        return Of<Needs>(*this, std::move(needs));
    }
    // Null when no domain serves the kind.
    const Handler* find(Kind kind) const;
    const EntryOptions& options(Kind kind) const;

    // The domain that holds projects (or teams) says where the one a request names lives.
    void set_owner_lookup(wire::RequestTarget target, OwnerLookup lookup);
    const OwnerLookup* owner_lookup(wire::RequestTarget target) const;
    // Where a session stands on this node: here (it runs on this node, or ran and ended here: no
    // other node runs it then), a copy of another node's session, or not held at all.
    enum class SessionPlace { none, copy, here };
    void set_session_place(std::function<SessionPlace(const Uuid&)> place);
    SessionPlace session_place(const Uuid& session_id) const;
    // Whether this node's record of the session shows `connection_id` holding its claim.
    void set_claim_holder(std::function<bool(const Uuid&, const std::string&)> holds);
    bool holds_claim(const Uuid& session_id, const std::string& connection_id) const;

    // The in-loop server of the request's kind (KindOptions::in_loop): its replies, or nothing to
    // let the request take its lane.
    std::optional<Replies> serve_in_loop(const ConnectionContext& connection, wire::ClientMessage& message) const;
    const Check& check(Kind kind) const;

    // What a session token stands for, while its session lives here (the sessions domain issues them).
    void set_session_token_lookup(std::function<std::optional<SessionScope>(std::string_view token)> lookup);
    std::optional<SessionScope> session_token(std::string_view token) const;

    // The size caps of the kinds whose schema declares one (max=).
    const MessageLimits& limits() const { return limits_; }

private:
    template <Kind K>
    using Bound = std::function<Answering<K>(Request)>;
    template <Kind K>
    void add(Bound<K> handler, KindOptions<K> options) {
        add_entry(K, typed(std::move(handler)), std::move(options.forward));
        if (options.in_loop) add_in_loop(K, in_loop_of<K>(std::move(options.in_loop)));
        if (options.check) add_check(K, check_of<K>(std::move(options.check)));
    }
    template <Kind K>
    static boost::asio::awaitable<Replies> answer_of(std::shared_ptr<const Bound<K>> handler, Request request) {
        wire::Answer<K> answer = co_await (*handler)(std::move(request));
        co_return std::move(answer).messages();
    }
    template <Kind K>
    static Handler typed(Bound<K> handler) {
        // Not a coroutine itself: the lambda object is gone once it has returned the awaitable.
        return [inner = std::make_shared<const Bound<K>>(std::move(handler))](Request request) {
            return answer_of<K>(inner, std::move(request));
        };
    }
    template <Kind K>
    static InLoopServer in_loop_of(KindInLoopServer<K> server) {
        return [server = std::move(server)](const ConnectionContext& connection,
                                            wire::ClientMessage& message) -> std::optional<Replies> {
            auto answer = server(connection, message);
            if (!answer) return std::nullopt;
            return std::move(*answer).messages();
        };
    }
    template <Kind K>
    static Check check_of(KindCheck<K> check) {
        return [check = std::move(check)](const wire::ClientMessage& message) -> std::optional<Replies> {
            auto answer = check(message);
            if (!answer) return std::nullopt;
            return std::move(*answer).messages();
        };
    }
    void add_entry(Kind kind, Handler handler, EntryOptions options);
    void add_in_loop(Kind kind, InLoopServer server);
    void add_check(Kind kind, Check check);
    struct Entry {
        Handler handler;
        EntryOptions options;
        InLoopServer in_loop;
        Check check;
    };
    std::array<Entry, wire::client_message_kind_count> entries_{};
    OwnerLookup project_owner_;
    OwnerLookup team_owner_;
    std::function<SessionPlace(const Uuid&)> session_place_;
    std::function<bool(const Uuid&, const std::string&)> claim_holder_;
    std::function<std::optional<SessionScope>(std::string_view)> session_token_;
    MessageLimits limits_;
};

template <typename Needs>
class HandlerTable::Of {
public:
    Of(HandlerTable& table, NeedsOf<Needs> needs) : table_(table), needs_(std::move(needs)) {}

    // Registers the handler of kind K, given its copy of the module's needs;
    // registering a kind twice is a programming error and throws. The handler's type names its
    // kind, so one function serves one kind and no handler switches on the kind again out of the
    // build check's sight.
    // What the handler throws reaches the client as one Error with its outermost message, so
    // handlers throw rather than build that reply; a cancelled operation stays a cancellation.
    template <Kind K>
    void add(KindHandler<K, Needs> handler, KindOptions<K> options = {}) {
        Bound<K> bound = [needs = needs_, handler = std::move(handler)](Request request) {
            Needs given = needs();
            return handler(std::move(given), std::move(request));
        };
        table_.add<K>(std::move(bound), std::move(options));
    }
    template <Kind K>
    void add(KindRequestHandler<K> handler, KindOptions<K> options = {}) {
        table_.add<K>(std::move(handler), std::move(options));
    }

private:
    HandlerTable& table_;
    NeedsOf<Needs> needs_;
};

}  // namespace velk::rpc
