#pragma once
// Who follows the sessions this node runs: each client attachment counts one in the session's
// record (`attached_clients`), and the record is replicated after a change, one send at a time,
// each sending the record as it is then, so the last change made is the last one sent. A change
// made while its session's send still waits goes with that send. A copy of another node's session
// counts nothing: its owner counts. The counts live in the records under each session's own
// lock; the part's own lock, a leaf, guards only the sends that wait.
#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>

#include "daemon/core/task_scope.hpp"
#include "daemon/sessions/session.hpp"
#include "util/awaitable.hpp"
#include "util/uuid.hpp"

namespace velk::sessions {

class SessionAttachments {
public:
    // What the part asks of the table it counts for; called only from attach and detach.
    struct Sessions {
        // The session of `id`; throws SessionNotFound.
        std::function<SessionPtr(const Uuid& id)> get;
        // Whether records are replicated at all (false while the node runs alone).
        std::function<bool()> replicates;
        // The send of the session's record as it is when the send runs; it must stand on its own
        // (the table may be gone by the time it runs).
        std::function<boost::asio::awaitable<void>(Uuid id)> replicate_record;
    };

    // The sends run in `tasks`, as requests: a change made before the stop is still sent.
    SessionAttachments(boost::asio::any_io_executor executor, TaskScope& tasks, Sessions sessions);
    SessionAttachments(const SessionAttachments&) = delete;
    SessionAttachments& operator=(const SessionAttachments&) = delete;

    // One attachment more or less; throw SessionNotFound for an unknown id. A detach at none
    // leaves none.
    void attach(const Uuid& id);
    void detach(const Uuid& id);

private:
    struct Sends;
    void replicate(const Uuid& id);
    static boost::asio::awaitable<void> send_all(std::shared_ptr<Sends> sends);

    boost::asio::any_io_executor executor_;
    TaskScope& tasks_;
    Sessions sessions_;
    std::shared_ptr<Sends> sends_;
};

// An attachment held while the returned handle lives; null for an unknown session. The handle
// ends it when dropped, unless `attachments` has gone by then.
std::shared_ptr<void> hold_attachment(const std::shared_ptr<SessionAttachments>& attachments, const Uuid& id);

}  // namespace velk::sessions
