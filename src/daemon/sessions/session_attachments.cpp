#include "daemon/sessions/session_attachments.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/sessions/session_lookups.hpp"

namespace velk::sessions {

namespace asio = boost::asio;

// The sends that wait, in the order their sessions changed, and whether a sender runs. A sender
// holds these alone, never the part: it may run on past the part's owner.
struct SessionAttachments::Sends {
    std::mutex mutex;
    std::vector<std::pair<Uuid, asio::awaitable<void>>> waiting;
    bool sending = false;
};

SessionAttachments::SessionAttachments(asio::any_io_executor executor, TaskScope& tasks, Sessions sessions)
    : executor_(std::move(executor)),
      tasks_(tasks),
      sessions_(std::move(sessions)),
      sends_(std::make_shared<Sends>()) {}

void SessionAttachments::attach(const Uuid& id) {
    auto s = sessions_.get(id);
    const bool counted = s->change([](SessionState& st) {
        if (!st.is_local) return false;
        ++st.info.attached_clients;
        st.touch();
        return true;
    });
    if (counted) replicate(id);
}

void SessionAttachments::detach(const Uuid& id) {
    auto s = sessions_.get(id);
    const bool counted = s->change([](SessionState& st) {
        if (!st.is_local || st.info.attached_clients == 0) return false;
        --st.info.attached_clients;
        return true;
    });
    if (counted) replicate(id);
}

void SessionAttachments::replicate(const Uuid& id) {
    if (!sessions_.replicates()) return;
    {
        std::lock_guard lock(sends_->mutex);
        auto& waiting = sends_->waiting;
        // A send that has not run yet reads the record as this change left it.
        const bool queued = std::any_of(waiting.begin(), waiting.end(), [&](const auto& w) { return w.first == id; });
        if (!queued) waiting.emplace_back(id, sessions_.replicate_record(id));
        if (std::exchange(sends_->sending, true)) return;
    }
    if (tasks_.spawn(executor_, send_all(sends_), TaskScope::Work::request)) return;
    // Closed: nothing is sent any more.
    std::lock_guard lock(sends_->mutex);
    sends_->waiting.clear();
    sends_->sending = false;
}

asio::awaitable<void> SessionAttachments::send_all(std::shared_ptr<Sends> sends) {
    // Cancelled at the stop: a change after it starts another sender.
    struct Ended {
        Sends& sends;
        bool drained = false;
        ~Ended() {
            if (drained) return;
            std::lock_guard lock(sends.mutex);
            sends.sending = false;
        }
    } ended{*sends};
    for (;;) {
        std::optional<std::pair<Uuid, asio::awaitable<void>>> next;
        {
            std::lock_guard lock(sends->mutex);
            if (sends->waiting.empty()) {
                // In the same hold as the look: a change made after it starts a sender of its own.
                sends->sending = false;
                ended.drained = true;
                co_return;
            }
            next.emplace(std::move(sends->waiting.front()));
            sends->waiting.erase(sends->waiting.begin());
        }
        std::exception_ptr failed;
        try {
            co_await std::move(next->second);
        } catch (const std::exception&) {
            failed = std::current_exception();
        }
        if (!failed) continue;
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failed);
        try {
            std::rethrow_exception(failed);
        } catch (const std::exception& e) {
            log::warn(log_target::session, "failed to replicate session attachments",
                      {{"session_id", next->first.to_string()}, {"error", e.what()}});
        }
    }
}

namespace {

struct Attachment {
    Attachment(std::weak_ptr<SessionAttachments> a, Uuid session) : attachments(std::move(a)), id(session) {}
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;
    ~Attachment() {
        auto a = attachments.lock();
        if (!a) return;
        try {
            a->detach(id);
        } catch (const SessionNotFound&) {
        }
    }
    std::weak_ptr<SessionAttachments> attachments;
    Uuid id;
};

}  // namespace

std::shared_ptr<void> hold_attachment(const std::shared_ptr<SessionAttachments>& attachments, const Uuid& id) {
    try {
        attachments->attach(id);
    } catch (const SessionNotFound&) {
        return nullptr;
    }
    return std::make_shared<Attachment>(attachments, id);
}

}  // namespace velk::sessions
