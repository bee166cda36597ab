/*
 * Keeps what a connection has open behind one mutex: the task handle of each session's output
 * stream, the subscriber ids of remote streams, the attached sessions and the current one. Streams
 * come in through add_stream and leave through take_stream, except at close, which takes the whole
 * map. Adding or taking one updates the shared count and version and wakes the connection. Tasks
 * are aborted by the public methods after the lock is released.
 */
#include <algorithm>

#include "daemon/rpc/connection_context.hpp"

namespace velk::rpc {

void ConnectionSessionState::set_wake(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_connection_ = std::move(wake);
}

// Called with mutex_ held, so the wake callback runs under the lock. The version moves even where
// the count does not: replacing a stream takes the size from 1 to 0 and back to 1, yet raises the
// version by two.
void ConnectionSessionState::streams_changed() {
    forwarder_count_->store(output_forwarders_.size());
    forwarders_version_.fetch_add(1);
    if (wake_connection_) wake_connection_();
}

// The caller holds mutex_ and gets the handle without its task being aborted. The mark in ending_
// goes even when there is no stream, so whoever needs that mark must read it before calling this.
std::optional<TaskHandle> ConnectionSessionState::take_stream(const Uuid& session_id) {
    ending_.erase(session_id);
    auto it = output_forwarders_.find(session_id);
    if (it == output_forwarders_.end()) return std::nullopt;
    std::optional<TaskHandle> out(std::move(it->second));
    output_forwarders_.erase(it);
    // The connection lets go of the stream at once, and with it the session's wait for it.
    streams_changed();
    return out;
}

void ConnectionSessionState::add_stream(const Uuid& session_id, TaskHandle handle, std::optional<Uuid> subscriber) {
    std::optional<TaskHandle> replaced;
    {
        std::lock_guard lock(mutex_);
        replaced = take_stream(session_id);
        output_forwarders_.emplace(session_id, std::move(handle));
        if (subscriber) {
            remote_output_subscribers_[session_id] = *subscriber;
            // Followed anew (a member started again under its id): its next end is news again.
            remote_ends_told_.erase(session_id);
        }
        streams_changed();
    }
    // Aborted outside the lock, so that an abort which comes back to this object does not meet a
    // mutex its own thread holds.
    if (replaced && replaced->abort) replaced->abort();
}

std::optional<Uuid> ConnectionSessionState::remove_stream(const Uuid& session_id) {
    std::optional<TaskHandle> removed;
    std::optional<Uuid> subscriber;
    {
        std::lock_guard lock(mutex_);
        removed = take_stream(session_id);
        if (auto it = remote_output_subscribers_.find(session_id); it != remote_output_subscribers_.end()) {
            subscriber = it->second;
            remote_output_subscribers_.erase(it);
        }
    }
    if (removed && removed->abort) removed->abort();
    return subscriber;
}

// Gives by_stream when the running stream takes on telling the end itself; otherwise the stream is
// removed here, and end_stream decides between tell and told.
ConnectionSessionState::Ended ConnectionSessionState::session_ended(const Uuid& session_id) {
    std::shared_ptr<OutputStream> running;
    {
        std::lock_guard lock(mutex_);
        auto it = output_forwarders_.find(session_id);
        if (it != output_forwarders_.end() && !it->second.is_finished()) running = it->second.stream;
        // Marked before end_of_session is called without the lock: an end_stream arriving in
        // between then sees that the end was already heard of.
        if (running) ending_.insert(session_id);
    }
    if (running && running->end_of_session()) return Ended::by_stream;
    // The stream declined, so the mark is withdrawn; left in place, it would keep end_stream below
    // from recording a remote end as told.
    if (running) {
        std::lock_guard lock(mutex_);
        ending_.erase(session_id);
    }
    return end_stream(session_id) ? Ended::tell : Ended::told;
}

// Returns whether the end is still news. For a remote session the first call erases the
// subscriber, records the end as told and returns true; a second call finds no subscriber, uses up
// that record and returns false. A session with neither entry gives true.
bool ConnectionSessionState::end_stream(const Uuid& session_id) {
    std::optional<TaskHandle> removed;
    bool news = true;
    {
        std::lock_guard lock(mutex_);
        // Its end heard of already, the stream told it: nothing is left to tell twice.
        const bool heard = ending_.contains(session_id);
        removed = take_stream(session_id);
        if (remote_output_subscribers_.erase(session_id) > 0) {
            if (!heard) remote_ends_told_.insert(session_id);
        } else {
            news = remote_ends_told_.erase(session_id) == 0;
        }
    }
    if (removed && removed->abort) removed->abort();
    return news;
}

bool ConnectionSessionState::take_finished_stream(const Uuid& session_id, std::optional<Uuid>& subscriber) {
    // Declared outside the locked block, so the finished handle is destroyed after the unlock. It
    // is not aborted, its task being over already.
    std::optional<TaskHandle> finished;
    {
        std::lock_guard lock(mutex_);
        auto it = output_forwarders_.find(session_id);
        // On false, `subscriber` keeps whatever the caller had in it; it is reset once a stream
        // was taken.
        if (it == output_forwarders_.end() || !it->second.is_finished()) return false;
        finished = take_stream(session_id);
        subscriber.reset();
        if (auto r = remote_output_subscribers_.find(session_id); r != remote_output_subscribers_.end()) {
            subscriber = r->second;
            remote_output_subscribers_.erase(r);
        }
    }
    return true;
}

bool ConnectionSessionState::has_stream(const Uuid& session_id) const {
    std::lock_guard lock(mutex_);
    return output_forwarders_.contains(session_id);
}

// Null both for an unknown session and for a handle that carries no stream.
std::shared_ptr<OutputStream> ConnectionSessionState::stream_of(const Uuid& session_id) const {
    std::lock_guard lock(mutex_);
    auto it = output_forwarders_.find(session_id);
    return it == output_forwarders_.end() ? nullptr : it->second.stream;
}

// The returned pointers share ownership, so the streams outlive the lock and even their removal
// from the map.
std::vector<std::shared_ptr<OutputStream>> ConnectionSessionState::running_streams() const {
    std::vector<std::shared_ptr<OutputStream>> out;
    std::lock_guard lock(mutex_);
    for (const auto& [id, handle] : output_forwarders_)
        if (handle.stream && !handle.is_finished()) out.push_back(handle.stream);
    return out;
}

void ConnectionSessionState::set_current(const Uuid& session_id) {
    std::lock_guard lock(mutex_);
    current_session_ = session_id;
}

void ConnectionSessionState::clear_current(const Uuid& session_id) {
    std::lock_guard lock(mutex_);
    // Compared first, so leaving one session does not clear another that became current since.
    if (current_session_ == session_id) current_session_.reset();
}

bool ConnectionSessionState::is_open(const Uuid& session_id) const {
    std::lock_guard lock(mutex_);
    return std::find(attached_session_ids_.begin(), attached_session_ids_.end(), session_id) !=
           attached_session_ids_.end();
}

void ConnectionSessionState::add_open(const Uuid& session_id) {
    std::lock_guard lock(mutex_);
    attached_session_ids_.push_back(session_id);
}

bool ConnectionSessionState::remove_open(const Uuid& session_id) {
    std::lock_guard lock(mutex_);
    // add_open does not look for duplicates; this removes every entry of the session at once.
    return std::erase(attached_session_ids_, session_id) > 0;
}

// Empties the stream map and the open list into the result; aborting the tasks is left to the
// caller. The wake callback is dropped without being called.
ConnectionSessionState::Left ConnectionSessionState::close() {
    Left left;
    std::lock_guard lock(mutex_);
    left.streams.swap(output_forwarders_);
    forwarder_count_->store(0);
    forwarders_version_.fetch_add(1);
    wake_connection_ = nullptr;
    for (auto& [session, _] : left.streams) remote_output_subscribers_.erase(session);
    ending_.clear();
    left.open.swap(attached_session_ids_);
    return left;
}

}  // namespace velk::rpc
