#include "daemon/rpc/requests_in_flight.hpp"

namespace velk::rpc {

RequestTicket::RequestTicket(std::shared_ptr<RequestsInFlight> owner, MemoryHold message)
    : owner_(std::move(owner)), message_(std::move(message)) {}

RequestTicket& RequestTicket::operator=(RequestTicket&& other) noexcept {
    if (this != &other) {
        reset();
        owner_ = std::move(other.owner_);
        message_ = std::move(other.message_);
    }
    return *this;
}

void RequestTicket::reset() {
    message_.reset();
    if (auto owner = std::move(owner_)) owner->leave();
}

RequestTicket RequestsInFlight::enter(MemoryHold message) {
    count_.fetch_add(1);
    return RequestTicket(shared_from_this(), std::move(message));
}

void RequestsInFlight::leave() {
    if (count_.fetch_sub(1) == limit_ && wake_) wake_();
}

}  // namespace velk::rpc
