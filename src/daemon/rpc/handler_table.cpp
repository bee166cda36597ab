#include "daemon/rpc/handler_table.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "daemon/rpc/message_codec.hpp"
#include "util/error.hpp"

namespace velk::rpc {

namespace {

boost::asio::awaitable<Replies> answering_failures(std::shared_ptr<const Handler> handler, Request request) {
    std::string failure;
    try {
        co_return co_await (*handler)(std::move(request));
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) throw;
        failure = e.what();
    } catch (const std::exception& e) {
        failure = outer_message(e);
    }
    co_return Replies{server::error_message(std::move(failure))};
}

}  // namespace

void HandlerTable::add(Kind kind, Handler handler) {
    auto& slot = handlers_[static_cast<std::size_t>(kind)];
    if (slot) throw Error("two handlers registered for " + std::string(wire::client_message_name(kind)));
    // Not a coroutine itself: the lambda object is gone once it has returned the awaitable.
    slot = [inner = std::make_shared<const Handler>(std::move(handler))](Request request) {
        return answering_failures(inner, std::move(request));
    };
}

void HandlerTable::add(std::initializer_list<Kind> kinds, const Handler& handler) {
    for (auto kind : kinds) add(kind, handler);
}

const Handler* HandlerTable::find(Kind kind) const {
    const auto& slot = handlers_[static_cast<std::size_t>(kind)];
    return slot ? &slot : nullptr;
}

}  // namespace velk::rpc
