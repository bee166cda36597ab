#include "daemon/sessions/session_table.hpp"

#include <mutex>

namespace velk::sessions {

SessionPtr SessionTable::find(const Uuid& id) const {
    std::shared_lock lock(mutex_);
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
}

std::size_t SessionTable::size() const {
    std::shared_lock lock(mutex_);
    return sessions_.size();
}

SessionPtr SessionTable::insert(const Uuid& id, SessionPtr session) {
    std::unique_lock lock(mutex_);
    auto [it, inserted] = sessions_.try_emplace(id, session);
    if (inserted) {
        if (sessions_.size() == 1) filled();
        return nullptr;
    }
    return std::exchange(it->second, std::move(session));
}

SessionPtr SessionTable::take(const Uuid& id) {
    std::unique_lock lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    auto out = std::move(it->second);
    sessions_.erase(it);
    return out;
}

void SessionTable::on_filled(std::function<void()> wake) {
    std::unique_lock lock(mutex_);
    on_filled_ = std::move(wake);
}

std::vector<Uuid> SessionTable::ids() const {
    std::shared_lock lock(mutex_);
    std::vector<Uuid> out;
    out.reserve(sessions_.size());
    for (const auto& [id, _] : sessions_) out.push_back(id);
    return out;
}

void SessionTable::for_each(const std::function<void(const Uuid&, const SessionPtr&)>& f) const {
    std::shared_lock lock(mutex_);
    for (const auto& [id, s] : sessions_) f(id, s);
}

std::vector<std::pair<Uuid, SessionPtr>> SessionTable::select(const std::function<bool(const Session&)>& keep) const {
    std::shared_lock lock(mutex_);
    std::vector<std::pair<Uuid, SessionPtr>> out;
    out.reserve(sessions_.size());
    for (const auto& [id, s] : sessions_)
        if (keep(*s)) out.emplace_back(id, s);
    return out;
}

}  // namespace velk::sessions
