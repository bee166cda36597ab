#pragma once
// The sessions this node holds, by id: its own and its copies of other nodes'. Its lock is held
// for one step of the table at a time, a session's own lock at most taken inside it (never the
// other way round), and never across a wait.
#include <cstddef>
#include <functional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "daemon/sessions/session.hpp"
#include "util/uuid.hpp"

namespace velk::sessions {

class SessionTable {
public:
    // Null when the table holds no session of that id.
    SessionPtr find(const Uuid& id) const;
    std::size_t size() const;
    // Puts `session` in; the one it replaced, if any.
    SessionPtr insert(const Uuid& id, SessionPtr session);
    // Takes the session out; null when there was none.
    SessionPtr take(const Uuid& id);
    // One change under the write lock: `change` is handed the session held under `id`, null when
    // none is, and may replace it or put one in (a null left in holds nothing). Its result is
    // returned.
    template <typename F>
    decltype(auto) change(const Uuid& id, F&& change) {
        std::unique_lock lock(mutex_);
        const bool was_empty = sessions_.empty();
        const auto it = sessions_.try_emplace(id).first;
        struct Settle {
            SessionTable& table;
            std::unordered_map<Uuid, SessionPtr>::iterator it;
            bool was_empty;
            ~Settle() {
                if (!it->second)
                    table.sessions_.erase(it);
                else if (was_empty)
                    table.filled();
            }
        } settle{*this, it, was_empty};
        return std::forward<F>(change)(it->second);
    }
    // `wake` is called each time a session comes into the table while it holds none, under the
    // table's lock: it only passes the news on (the reaper sleeps while there is nothing to reap).
    void on_filled(std::function<void()> wake);
    std::vector<Uuid> ids() const;
    // `f(id, session)` for every session, under the read lock: `f` must not wait nor reach the
    // table again.
    void for_each(const std::function<void(const Uuid&, const SessionPtr&)>& f) const;
    // The sessions for which `keep(session)` holds, in one pass under the read lock.
    std::vector<std::pair<Uuid, SessionPtr>> select(const std::function<bool(const Session&)>& keep) const;

private:
    // The lock is held.
    void filled() const {
        if (on_filled_) on_filled_();
    }

    mutable std::shared_mutex mutex_;
    std::unordered_map<Uuid, SessionPtr> sessions_;
    std::function<void()> on_filled_;
};

}  // namespace velk::sessions
