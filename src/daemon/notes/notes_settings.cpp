/*
 * Answers the client requests to read, save and test the notes settings and to sync by hand, and
 * takes over settings shared by a peer. The state behind all of them is the notes section of the
 * shared config; the two writers change it under the config's file mutex and then raise the
 * runtime's resync and look signals. Slow work goes to run_blocking with its own copy of what it
 * needs, and the coroutines turn its exceptions into reply text.
 */
#include "daemon/notes/notes_settings.hpp"

#include <algorithm>

#include "daemon/config/shared_config.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/notes/notes_channels.hpp"
#include "daemon/notes/notes_runtime.hpp"
#include "daemon/notes/notes_sync.hpp"
#include "daemon/notes/notes_vault.hpp"
#include "daemon/notes/peer_notes_sync.hpp"
#include "util/error.hpp"
#include "util/path_text.hpp"
#include "util/time.hpp"

namespace velk::notes {

namespace sm = wire::server_message;

namespace {

// Treats an empty string like an absent value, so an empty key in the config counts as not set.
std::optional<std::string> non_empty(const std::optional<std::string>& v) {
    if (v && !v->empty()) return v;
    return std::nullopt;
}

std::optional<NotesSection> notes_section(const NotesNeeds& daemon) { return daemon.config->get()->notes; }

// The keys a pull went on without, for the sync's result: the first few by name.
std::string skipped_text(const SyncSkips& skipped) {
    // Seven skipped keys read "pull skipped 7 keys: ", then five entries parted by "; ", then ";
    // and 2 more".
    constexpr std::size_t shown = 5;
    std::string out = "pull skipped " + std::to_string(skipped.size()) + (skipped.size() == 1 ? " key: " : " keys: ");
    for (std::size_t i = 0; i < skipped.size() && i < shown; ++i) out += (i > 0 ? "; " : "") + skipped[i];
    if (skipped.size() > shown) out += "; and " + std::to_string(skipped.size() - shown) + " more";
    return out;
}

}  // namespace

// Builds the view that clients get. The two keys are reported only as flags, so their values do
// not leave through this reply.
wire::NotesSettings notes_settings_from_section(const NotesSection& s, bool configured) {
    wire::NotesSettings v;
    v.configured = configured;
    v.enabled = s.enabled;
    v.local_dir = non_empty(s.local_dir);
    v.user = non_empty(s.user);
    // The directory in effect, filled in even when local_dir is unset, so a client can show where
    // the notes are.
    v.resolved_dir = notes_vault_dir(s).string();
    v.bucket = non_empty(s.bucket);
    v.endpoint = non_empty(s.endpoint);
    v.region = non_empty(s.region);
    v.access_key_set = non_empty(s.access_key).has_value();
    v.secret_key_set = non_empty(s.secret_key).has_value();
    v.sync_interval_secs = s.sync_interval_secs;
    v.sync_enabled = s.enabled && v.bucket.has_value();
    return v;
}

// Leaves out local_dir and user, which describe this machine. The field list must stay in step
// with apply_shared_notes_config, or a setting would be sent and not taken over.
wire::SharedNotesConfig shared_notes_config(const NotesSection& s) {
    wire::SharedNotesConfig c;
    c.enabled = s.enabled;
    c.bucket = s.bucket;
    c.endpoint = s.endpoint;
    c.region = s.region;
    c.access_key = s.access_key;
    c.secret_key = s.secret_key;
    c.sync_interval_secs = s.sync_interval_secs;
    c.updated_at = s.updated_at;
    return c;
}

void apply_shared_notes_config(NotesSection& s, const wire::SharedNotesConfig& c) {
    s.enabled = c.enabled;
    s.bucket = c.bucket;
    s.endpoint = c.endpoint;
    s.region = c.region;
    s.access_key = c.access_key;
    s.secret_key = c.secret_key;
    // A peer's interval is raised to the minimum here too: 10 becomes 60.
    s.sync_interval_secs = std::max(c.sync_interval_secs, kMinSyncIntervalSecs);
    // Keeps the sender's time rather than the current one, so the same settings arriving again
    // compare as equal and are turned down.
    s.updated_at = c.updated_at;
}

bool adopt_shared_notes_config(const NotesNeeds& daemon, NotesRuntime& runtime, const wire::SharedNotesConfig& shared) {
    {
        // Held from the comparison to the save, so a client's save cannot land in between and be
        // overwritten by older settings.
        std::lock_guard lock(daemon.config->file_mutex());
        auto current = daemon.config->get()->notes;
        // A tie is turned down. A node without a section counts as 0, so any positive time wins
        // there.
        if (shared.updated_at <= (current ? current->updated_at : 0)) return false;
        // Starts from the current section so that this node's local_dir and user survive.
        NotesSection s = current.value_or(NotesSection{});
        apply_shared_notes_config(s, shared);
        try {
            daemon.config->update_and_save([&](DaemonConfig& c) { c.notes = s; });
        } catch (const std::exception& e) {
            throw Error::with_context("failed to persist synced notes config", e);
        }
    }
    // Raised only after the save, and outside the lock, so whoever wakes up reads the new
    // settings.
    runtime.raise_resync();
    runtime.raise_look();
    daemon.channels->notes_changed_tx.send(Signal{});
    return true;
}

wire::Answer<wire::ClientMessageKind::GetNotesSettings> get_notes_settings(const NotesNeeds& daemon) {
    auto section = notes_section(daemon);
    sm::NotesSettings r;
    r.settings = notes_settings_from_section(section.value_or(NotesSection{}), section.has_value());
    return r;
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::SetNotesSettings>> save_notes_settings_request(
    NotesNeeds daemon, std::shared_ptr<NotesRuntime> runtime, wire::client_message::SetNotesSettings req) {
    // Runs on the blocking pool with copies of the request and the config pointer. The section is
    // read inside the lock, so an adoption that finished earlier is built upon, not lost.
    auto job = [config = daemon.config, req]() -> std::optional<NotesSection> {
        require_path_without_nul(req.local_dir);
        std::lock_guard lock(config->file_mutex());
        NotesSection s = config->get()->notes.value_or(NotesSection{});
        auto text = [](const std::string& v) { return v.empty() ? std::nullopt : std::optional<std::string>(v); };
        s.enabled = req.enabled;
        s.local_dir = text(req.local_dir);
        s.user = text(req.user);
        s.bucket = text(req.bucket);
        s.endpoint = text(req.endpoint);
        s.region = text(req.region);
        // An absent key keeps the stored one, since clients see only whether it is set and cannot
        // send it back. A key that is present but empty clears it.
        if (req.access_key) s.access_key = text(*req.access_key);
        if (req.secret_key) s.secret_key = text(*req.secret_key);
        s.sync_interval_secs = std::max(req.sync_interval_secs, kMinSyncIntervalSecs);
        // The new time is what lets peers accept these settings over their own.
        s.updated_at = unix_millis_now();
        config->update_and_save([&](DaemonConfig& c) { c.notes = s; });
        return s;
    };
    NotesSection saved;
    try {
        // The job either returns a section or throws, so the optional has a value here.
        saved = *co_await run_blocking(std::move(job));
    } catch (const std::exception& e) {
        co_return sm::Error{std::string("failed to save notes settings: ") + e.what()};
    }
    sm::NotesSettings r;
    r.settings = notes_settings_from_section(saved, true);
    // Shared only once the save went through, so peers do not get settings this node failed to
    // keep.
    share_notes_settings(*daemon.cluster, shared_notes_config(saved));
    runtime->raise_resync();
    runtime->raise_look();
    co_return r;
}

// Tests the saved section, not values still being edited. It asks for a bucket but not for
// enabled, so a connection can be tried before sync is switched on.
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::TestNotesS3>> test_notes_s3_request(NotesNeeds daemon) {
    sm::NotesS3TestResult r;
    auto section = notes_section(daemon);
    if (!section) {
        r.message = "no [notes] section configured on this node";
        co_return r;
    }
    if (!non_empty(section->bucket)) {
        r.message = "no S3 bucket set - add one in settings and save first";
        co_return r;
    }
    auto job = [s = *section]() -> std::string {
        auto store = build_notes_store(s);
        std::size_t count = 0;
        try {
            // Lists the bucket, which exercises endpoint, credentials and read access together;
            // nothing is written.
            count = store->list().size();
        } catch (const std::exception& e) {
            throw Error::with_context("S3 list failed", e);
        }
        return "Connected. Bucket has " + std::to_string(count) + " object(s).";
    };
    try {
        r.message = co_await run_blocking(std::move(job));
        r.ok = true;
    } catch (const std::exception& e) {
        r.ok = false;
        r.message = e.what();
    }
    co_return r;
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::SyncNotes>> sync_notes_request(
    NotesNeeds daemon, std::shared_ptr<NotesRuntime> runtime, wire::NotesSyncDirection direction) {
    sm::NotesSyncResult r;
    r.direction = direction;
    auto section = notes_section(daemon);
    // Checked before waiting for a turn, so a request that cannot run is answered at once.
    if (!sync_configured(section)) {
        r.error = "notes S3 sync is not configured - enable it and set a bucket in settings";
        r.last_sync_unix = runtime->read_last_sync();
        co_return r;
    }
    using D = wire::NotesSyncDirection;
    // After a pass already running (the background one, or another client's): this one then
    // reports what it did itself.
    auto turn = co_await runtime->sync_turn();
    // Push and Pull each run one half; the remaining direction runs both, push first.
    if (direction != D::Pull) {
        auto job = [s = *section]() { return notes_push(s); };
        try {
            r.pushed = static_cast<std::uint32_t>(co_await run_blocking(std::move(job)));
        } catch (const std::exception& e) {
            r.pushed = 0;
            r.error = std::string("push failed: ") + e.what();
            r.last_sync_unix = runtime->read_last_sync();
            // A failed push ends the request before the pull, and the last sync time stays as it
            // was.
            co_return r;
        }
    }
    SyncSkips skipped;
    if (direction != D::Push) {
        struct Pulled {
            std::uint64_t count = 0;
            SyncSkips skipped;
        };
        // A one-way pull leaves the bucket as it finds it.
        const auto scope = direction == D::Pull ? PullScope::reads_only : PullScope::repairs;
        auto job = [s = *section, scope]() {
            // Count and skips travel back in one object, because notes_pull fills the skips
            // through a pointer.
            Pulled out;
            out.count = notes_pull(s, &out.skipped, scope);
            return out;
        };
        try {
            auto pulled = co_await run_blocking(std::move(job));
            r.pulled = static_cast<std::uint32_t>(pulled.count);
            skipped = std::move(pulled.skipped);
        } catch (const std::exception& e) {
            r.pulled = 0;
            r.error = std::string("pull failed: ") + e.what();
            r.last_sync_unix = runtime->read_last_sync();
            // The push count already in the reply is kept, so the client still learns what was
            // sent before the pull failed.
            co_return r;
        }
    }
    // Reached only when every requested half went through; skipped keys do not prevent the
    // recording.
    r.last_sync_unix = runtime->record_last_sync_now();
    // The sync went through: what it left out is told, and what it brought is announced.
    if (!skipped.empty()) r.error = skipped_text(skipped);
    if (r.pulled > 0) daemon.channels->notes_changed_tx.send(Signal{});
    co_return r;
}

}  // namespace velk::notes
