/*
 * Keeps, for each kind of request, its handler, options, in-loop server and check, along with the
 * lookups for owners, session places, claims and session tokens. Registering a second handler,
 * server or check for a kind throws, while the set functions replace what was there. Registered
 * handlers are wrapped so that ordinary exceptions become an error reply. No lock is taken here,
 * so registration has to be finished before other threads use the table.
 */
#include "daemon/rpc/handler_table.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "daemon/rpc/message_codec.hpp"
#include "util/error.hpp"

namespace velk::rpc {

namespace {

// The shared handler and the request are parameters by value, so the coroutine frame keeps both
// alive while the handler is suspended.
boost::asio::awaitable<Replies> answering_failures(std::shared_ptr<const Handler> handler, Request request) {
    std::string failure;
    try {
        co_return co_await (*handler)(std::move(request));
    } catch (const boost::system::system_error& e) {
        // Cancellation is passed on; any other system error is answered with its text.
        if (e.code() == boost::asio::error::operation_aborted) throw;
        failure = e.what();
    } catch (const NotHere&) {
        throw;  // the router's to decide
    } catch (const Unreachable&) {
        throw;
    } catch (const std::exception& e) {
        // Comes after the NotHere and Unreachable clauses, which let those two reach the caller
        // instead of becoming an error reply.
        failure = outer_message(e);
    }
    co_return Replies{rpc::error_message(std::move(failure))};
}

// Has static lifetime so that options() can return a reference even when a kind has no entry.
const EntryOptions kNoOptions{};

}  // namespace

void HandlerTable::add_entry(Kind kind, Handler handler, EntryOptions options) {
    auto& slot = entries_[static_cast<std::size_t>(kind)];
    // Checked before anything is written, so a refused registration leaves the first handler and
    // its options intact.
    if (slot.handler) throw Error("two handlers registered for " + std::string(wire::client_message_name(kind)));
    // Not a coroutine itself: the lambda object is gone once it has returned the awaitable.
    slot.handler = [inner = std::make_shared<const Handler>(std::move(handler))](Request request) {
        return answering_failures(inner, std::move(request));
    };
    slot.options = std::move(options);
}

// The pointer refers into the table and is valid only as long as the table is. Null means that no
// handler is registered.
const Handler* HandlerTable::find(Kind kind) const {
    const auto& slot = entries_[static_cast<std::size_t>(kind)];
    return slot.handler ? &slot.handler : nullptr;
}

const EntryOptions& HandlerTable::options(Kind kind) const {
    const auto& slot = entries_[static_cast<std::size_t>(kind)];
    // Depends on the handler: a kind with only a check or an in-loop server gets the default
    // options.
    return slot.handler ? slot.options : kNoOptions;
}

void HandlerTable::set_owner_lookup(wire::RequestTarget target, OwnerLookup lookup) {
    if (target == wire::RequestTarget::project)
        project_owner_ = std::move(lookup);
    else if (target == wire::RequestTarget::team)
        team_owner_ = std::move(lookup);
    else
        throw Error("no owner lookup for this kind of target");
}

const OwnerLookup* HandlerTable::owner_lookup(wire::RequestTarget target) const {
    const OwnerLookup* lookup = target == wire::RequestTarget::project ? &project_owner_
                                : target == wire::RequestTarget::team  ? &team_owner_
                                                                       : nullptr;
    // An unset lookup is an empty function, and calling it would throw. It is reported as null,
    // the same as a target that has no owner lookup.
    return lookup && *lookup ? lookup : nullptr;
}

void HandlerTable::set_session_place(std::function<SessionPlace(const Uuid&)> place) {
    session_place_ = std::move(place);
}

void HandlerTable::set_claim_holder(std::function<bool(const Uuid&, const std::string&)> holds) {
    claim_holder_ = std::move(holds);
}

bool HandlerTable::holds_claim(const Uuid& session_id, const std::string& connection_id) const {
    // With no claim holder set, nobody holds a claim and the answer is false.
    return claim_holder_ && claim_holder_(session_id, connection_id);
}

HandlerTable::SessionPlace HandlerTable::session_place(const Uuid& session_id) const {
    return session_place_ ? session_place_(session_id) : SessionPlace::none;
}

void HandlerTable::add_in_loop(Kind kind, InLoopServer server) {
    auto& slot = entries_[static_cast<std::size_t>(kind)].in_loop;
    if (slot) throw Error("two in-loop servers registered for " + std::string(wire::client_message_name(kind)));
    slot = std::move(server);
}

void HandlerTable::add_check(Kind kind, Check check) {
    auto& slot = entries_[static_cast<std::size_t>(kind)].check;
    if (slot) throw Error("two checks registered for " + std::string(wire::client_message_name(kind)));
    slot = std::move(check);
}

// The result may be an empty function when no check was registered, so callers test it before
// calling.
const Check& HandlerTable::check(Kind kind) const { return entries_[static_cast<std::size_t>(kind)].check; }

std::optional<Replies> HandlerTable::serve_in_loop(const ConnectionContext& connection,
                                                   wire::ClientMessage& message) const {
    const auto& server = entries_[static_cast<std::size_t>(message.kind())].in_loop;
    // No value means that this kind has no in-loop server. The message is passed on as a mutable
    // reference, so a server is able to change it.
    if (!server) return std::nullopt;
    return server(connection, message);
}

void HandlerTable::set_session_token_lookup(std::function<std::optional<SessionScope>(std::string_view)> lookup) {
    session_token_ = std::move(lookup);
}

std::optional<SessionScope> HandlerTable::session_token(std::string_view token) const {
    return session_token_ ? session_token_(token) : std::nullopt;
}

}  // namespace velk::rpc
