#include "daemon/cluster/parts/recent_answers.hpp"

#include <utility>

namespace velk::cluster {

void RecentAnswers::expire(OfLink& link, std::chrono::steady_clock::time_point now) const {
    while (!link.answers.empty() && (now - link.answers.front().at > keep_ || link.bytes > room_)) {
        link.bytes -= link.answers.front().answer.payload.size();
        link.answers.pop_front();
    }
}

void RecentAnswers::written(std::uint64_t link_id, wire::peer_message::ForwardedResponse answer) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    auto& link = links_[link_id];
    link.bytes += answer.payload.size();
    link.answers.push_back({now, std::move(answer)});
    expire(link, now);
    if (link.answers.empty()) links_.erase(link_id);
}

std::vector<wire::peer_message::ForwardedResponse> RecentAnswers::ended(std::uint64_t link_id) {
    std::vector<wire::peer_message::ForwardedResponse> out;
    std::lock_guard lock(mutex_);
    auto it = links_.find(link_id);
    if (it == links_.end()) return out;
    expire(it->second, std::chrono::steady_clock::now());
    out.reserve(it->second.answers.size());
    for (auto& kept : it->second.answers) out.push_back(std::move(kept.answer));
    links_.erase(it);
    return out;
}

}  // namespace velk::cluster
