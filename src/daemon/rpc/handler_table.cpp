#include "daemon/rpc/handler_table.hpp"

#include "util/error.hpp"

namespace velk::rpc {

void HandlerTable::add(Kind kind, Handler handler) {
    auto& slot = handlers_[static_cast<std::size_t>(kind)];
    if (slot) throw Error("two handlers registered for " + std::string(wire::client_message_name(kind)));
    slot = std::move(handler);
}

void HandlerTable::add(std::initializer_list<Kind> kinds, const Handler& handler) {
    for (auto kind : kinds) add(kind, handler);
}

const Handler* HandlerTable::find(Kind kind) const {
    const auto& slot = handlers_[static_cast<std::size_t>(kind)];
    return slot ? &slot : nullptr;
}

}  // namespace velk::rpc
