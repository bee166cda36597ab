#include "daemon/cluster/transport/frame_room.hpp"

#include <string>

#include "util/error.hpp"

namespace velk::cluster {

boost::asio::awaitable<void> FrameRoom::hold(std::size_t bytes) {
    if (bytes <= held_.bytes()) co_return;
    if (!held_) held_ = MemoryHold(budget_, 0);
    if (held_.try_grow(bytes - held_.bytes())) co_return;
    if (bytes <= kSmallFrame) {
        held_.resize(bytes);
        co_return;
    }
    // All of it asked at once: a level that holds little grants one taking larger than itself,
    // so a frame larger than the peer's budget is read alone rather than never.
    held_.reset();
    // Kept answers give way first: a frame this large is read only once the peer's budget holds
    // nothing else, and they would hold it until their while is over.
    if (give_way_)
        while (!budget_->has_room(bytes) && give_way_(bytes)) {
        }
    const bool taken = co_await budget_->take(bytes, std::chrono::steady_clock::now() + kWait);
    if (!taken) throw Error("no room for a peer message of " + std::to_string(bytes) + " bytes");
    held_ = MemoryHold(budget_, bytes);
}

}  // namespace velk::cluster
