#pragma once
// What members announce of the sessions they run: a session a member stops announcing twice in a
// row leaves this node. The cluster node judges each list current, then hands it here.
#include <memory>
#include <vector>

#include "util/awaitable.hpp"
#include "util/uuid.hpp"

namespace velk {
class ClusterLink;
}

namespace velk::sessions {

struct SessionChannels;
class SessionMirrors;

// Sessions of the members that their last announce left out, kept between announces.
struct PhantomMisses;
std::shared_ptr<PhantomMisses> make_phantom_misses();

// What a judgement reaches: the copies of the members' sessions, the news of a session gone and
// the replicated state.
struct AnnounceParts {
    std::shared_ptr<SessionMirrors> mirrors;
    std::shared_ptr<SessionChannels> channels;
    std::shared_ptr<ClusterLink> cluster;
};

// A member's list of the sessions it runs (`listed`), where `held` are the sessions this node held
// as the member's when it read the list.
boost::asio::awaitable<void> sessions_announced(std::shared_ptr<PhantomMisses> misses, AnnounceParts parts, Uuid from,
                                                std::vector<Uuid> listed, std::vector<Uuid> held);

}  // namespace velk::sessions
