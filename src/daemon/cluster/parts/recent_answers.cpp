#include "daemon/cluster/parts/recent_answers.hpp"

#include <algorithm>
#include <utility>

namespace velk::cluster {

struct RecentAnswers::Room {
    struct Kept {
        Clock::time_point at;     // written
        Clock::time_point until;  // kept for the link's end before this only
        Clock::time_point life;   // offered again before this only
        wire::peer_message::ForwardedResponse answer;
    };
    struct OfLink {
        Uuid peer;
        std::deque<Kept> answers;
    };

    Room(std::size_t per_peer, std::size_t total) : per_peer(per_peer), total(total) {}

    void add(const Uuid& peer, std::size_t n) {
        of_peer[peer] += n;
        all += n;
    }
    void take(const Uuid& peer, std::size_t n) {
        auto it = of_peer.find(peer);
        if (it != of_peer.end() && (it->second -= n) == 0) of_peer.erase(it);
        all -= n;
    }
    std::size_t peer_bytes(const Uuid& peer) const {
        auto it = of_peer.find(peer);
        return it == of_peer.end() ? 0 : it->second;
    }
    // What holds take, apart from what is kept; those given back wake whoever waits for room.
    void hold_add(const Uuid& peer, std::size_t n) {
        add(peer, n);
        held_of[peer] += n;
    }
    std::vector<std::function<void()>> hold_take(const Uuid& peer, std::size_t n) {
        take(peer, n);
        auto it = held_of.find(peer);
        if (it != held_of.end() && (it->second -= n) == 0) held_of.erase(it);
        ++given_back[peer];
        return std::exchange(waiters, {});
    }
    bool holds_nothing(const Uuid& peer) const { return !held_of.contains(peer); }
    // Room for `bytes` of `peer`'s that wait: a peer that holds nothing else has it anyway, kept
    // answers giving way as far as the room goes.
    bool fit(const Uuid& peer, std::size_t bytes, Clock::time_point now) {
        if (!holds_nothing(peer)) return make_room(peer, bytes, now);
        make_room(peer, std::min({bytes, per_peer, total}), now);
        return true;
    }
    void drop_front(OfLink& link) {
        take(link.peer, link.answers.front().answer.payload.size());
        link.answers.pop_front();
    }
    void expire(Clock::time_point now) {
        for (auto& [_, link] : links)
            while (!link.answers.empty() && link.answers.front().until <= now) drop_front(link);
    }
    // Makes room for `bytes` more for `peer`, dropping kept answers, the oldest first: the peer's
    // own while its room is what lacks. False when there is none to be had.
    bool make_room(const Uuid& peer, std::size_t bytes, Clock::time_point now) {
        if (bytes > per_peer || bytes > total) return false;
        expire(now);
        for (;;) {
            const bool peer_full = peer_bytes(peer) + bytes > per_peer;
            if (!peer_full && all + bytes <= total) return true;
            OfLink* oldest = nullptr;
            for (auto& [_, link] : links)
                if (!link.answers.empty() && (!peer_full || link.peer == peer) &&
                    (!oldest || link.answers.front().at < oldest->answers.front().at))
                    oldest = &link;
            if (!oldest) return false;
            drop_front(*oldest);
        }
    }

    const std::size_t per_peer, total;
    std::mutex mutex;
    std::map<std::uint64_t, OfLink> links;
    std::map<Uuid, std::size_t> of_peer;
    std::size_t all = 0;
    std::map<Uuid, std::size_t> held_of;
    std::map<Uuid, std::uint64_t> given_back;
    // The size of the last answer to each kind of request.
    std::map<std::string, std::size_t, std::less<>> made;
    std::vector<std::function<void()>> waiters;
};

namespace {

void wake(const std::vector<std::function<void()>>& waiters) {
    for (const auto& w : waiters) w();
}

}  // namespace

RecentAnswers::Hold::Hold(std::shared_ptr<Room> room, Uuid peer, std::size_t bytes)
    : room_(std::move(room)), peer_(peer), bytes_(bytes) {}

RecentAnswers::Hold::Hold(Hold&& other) noexcept
    : room_(std::move(other.room_)), peer_(other.peer_), bytes_(other.bytes_) {}

RecentAnswers::Hold& RecentAnswers::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        release();
        room_ = std::move(other.room_);
        peer_ = other.peer_;
        bytes_ = other.bytes_;
    }
    return *this;
}

RecentAnswers::Hold::~Hold() { release(); }

void RecentAnswers::Hold::release() {
    if (!room_) return;
    std::vector<std::function<void()>> waiters;
    {
        std::lock_guard lock(room_->mutex);
        waiters = room_->hold_take(peer_, bytes_);
    }
    room_.reset();
    wake(waiters);
}

bool RecentAnswers::Hold::settle(std::size_t bytes, bool must) {
    if (!room_) return false;
    std::vector<std::function<void()>> waiters;
    bool kept = false;
    {
        std::lock_guard lock(room_->mutex);
        waiters = room_->hold_take(peer_, bytes_);
        bytes_ = 0;
        kept = room_->fit(peer_, bytes, Clock::now()) || must;
        if (kept) {
            room_->hold_add(peer_, bytes);
            bytes_ = bytes;
        }
    }
    if (!kept) room_.reset();
    wake(waiters);
    return kept;
}

RecentAnswers::RecentAnswers(Clock::duration keep, std::size_t room, std::size_t total)
    : keep_(keep), room_(std::make_shared<Room>(room, total)) {}

RecentAnswers::~RecentAnswers() = default;

std::optional<RecentAnswers::Hold> RecentAnswers::hold(const Uuid& peer, std::size_t bytes) {
    std::lock_guard lock(room_->mutex);
    if (!room_->make_room(peer, bytes, Clock::now())) return std::nullopt;
    room_->hold_add(peer, bytes);
    return Hold(room_, peer, bytes);
}

std::optional<RecentAnswers::Hold> RecentAnswers::admit(const Uuid& peer, std::string_view kind, std::size_t unmade,
                                                        std::function<void()> wake) {
    std::lock_guard lock(room_->mutex);
    const auto last = room_->made.find(kind);
    std::size_t bytes = last == room_->made.end() ? unmade : last->second;
    // One that may be large takes what is left of the room, if at least half of it is.
    bool room = true;
    if (last == room_->made.end() && unmade > room_->per_peer / 2) {
        const auto held = room_->held_of.find(peer);
        const std::size_t left =
            held == room_->held_of.end() ? room_->per_peer : room_->per_peer - std::min(held->second, room_->per_peer);
        bytes = left;
        room = left >= room_->per_peer / 2;
    }
    if (!room || !room_->fit(peer, bytes, Clock::now())) {
        room_->waiters.push_back(std::move(wake));
        return std::nullopt;
    }
    room_->hold_add(peer, bytes);
    return Hold(room_, peer, bytes);
}

void RecentAnswers::made(std::string_view kind, std::size_t bytes) {
    if (kind.empty()) return;
    std::lock_guard lock(room_->mutex);
    if (auto it = room_->made.find(kind); it != room_->made.end())
        it->second = bytes;
    else
        room_->made.emplace(std::string(kind), bytes);
}

void RecentAnswers::written(std::uint64_t link_id, const Uuid& peer, Offer offer) {
    const auto now = Clock::now();
    const auto life = offer.until.value_or(now + keep_);
    const auto until = std::min(now + keep_, life);
    std::vector<std::function<void()>> waiters;
    {
        std::lock_guard lock(room_->mutex);
        // What it held becomes the room it is kept in, if it is kept.
        if (offer.hold && offer.hold->room_) {
            waiters = room_->hold_take(offer.hold->peer_, offer.hold->bytes_);
            offer.hold->room_.reset();
        }
        const std::size_t bytes = offer.answer.payload.size();
        if (until > now && room_->make_room(peer, bytes, now)) {
            room_->add(peer, bytes);
            auto& link = room_->links[link_id];
            link.peer = peer;
            link.answers.push_back({now, until, life, std::move(offer.answer)});
        }
    }
    wake(waiters);
}

std::vector<RecentAnswers::Offer> RecentAnswers::ended(std::uint64_t link_id) {
    std::vector<Offer> out;
    const auto now = Clock::now();
    std::lock_guard lock(room_->mutex);
    auto it = room_->links.find(link_id);
    if (it == room_->links.end()) return out;
    auto& link = it->second;
    out.reserve(link.answers.size());
    for (auto& kept : link.answers) {
        const std::size_t bytes = kept.answer.payload.size();
        if (kept.until <= now) {
            room_->take(link.peer, bytes);
            continue;
        }
        // Its room goes with it, and the rest of its life.
        room_->held_of[link.peer] += bytes;
        out.push_back(Offer{std::move(kept.answer), kept.life, Hold(room_, link.peer, bytes)});
    }
    room_->links.erase(it);
    return out;
}

std::uint64_t RecentAnswers::given_back(const Uuid& peer) const {
    std::lock_guard lock(room_->mutex);
    auto it = room_->given_back.find(peer);
    return it == room_->given_back.end() ? 0 : it->second;
}

std::size_t RecentAnswers::bytes() const {
    std::lock_guard lock(room_->mutex);
    return room_->all;
}

std::size_t RecentAnswers::bytes(const Uuid& peer) const {
    std::lock_guard lock(room_->mutex);
    return room_->peer_bytes(peer);
}

}  // namespace velk::cluster
