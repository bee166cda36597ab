// Session lifecycle and input handlers: new, open, adopt, kill, claim, resize, input, labels,
// attention and the session list.
#include "daemon/sessions/session_handlers.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "daemon/core/cluster_link.hpp"
#include "daemon/core/cluster_sessions.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/db/notifications.hpp"
#include "daemon/db/sessions.hpp"
#include "daemon/projects/project_service.hpp"
#include "daemon/rpc/audit.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "daemon/sessions/peer_session_messages.hpp"
#include "daemon/sessions/session_manager.hpp"
#include "daemon/sessions/session_needs.hpp"
#include "platform/os_users.hpp"
#include "util/error.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "wire/messages.hpp"

namespace velk::sessions {

namespace asio = boost::asio;
namespace sm = wire::server_message;
namespace cm = wire::client_message;

namespace {

constexpr std::size_t kRunAsExcerpt = 2048;

std::string opt_text(const std::optional<std::string>& v) { return v.value_or(""); }
std::string opt_uuid(const std::optional<Uuid>& v) { return v ? v->to_string() : ""; }

// Cuts at the last UTF-8 boundary at or below `pos`.
std::size_t boundary_at_or_below(const std::string& s, std::size_t pos) {
    pos = std::min(pos, s.size());
    while (pos > 0 && pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
    return pos;
}
std::size_t boundary_at_or_above(const std::string& s, std::size_t pos) {
    while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
    return pos;
}

std::string run_as_output_text(SessionManager& manager, const Uuid& id) {
    SessionPtr s;
    try {
        s = manager.lookups().get_session(id);
    } catch (const std::exception&) {
        return {};
    }
    std::vector<std::string> lines;
    s->read([&](const SessionState& st) {
        lines = st.history_lines;
        if (const auto& history = s->line_history())
            history->read(
                [&](const CapturedLines& held) { lines.insert(lines.end(), held.lines.begin(), held.lines.end()); });
    });
    std::string text;
    for (const auto& l : lines)
        if (!l.starts_with(kResizePrefix)) text += l;
    return text;
}

sm::PtyResizeResult resize_result(const Uuid& id, const Uuid& request, wire::PtyResizeStatus status, std::uint16_t cols,
                                  std::uint16_t rows, std::optional<std::string> message = {}) {
    return sm::PtyResizeResult{id, request, status, cols, rows, std::move(message)};
}

}  // namespace

std::string error_text(const std::exception& e) { return e.what(); }

std::string run_as_failure_message(const std::string& user, const std::string& host, const std::string& output) {
    std::string excerpt = output;
    if (excerpt.size() > kRunAsExcerpt) {
        const auto head_end = boundary_at_or_below(excerpt, kRunAsExcerpt / 4);
        const auto tail_start = boundary_at_or_above(excerpt, excerpt.size() - kRunAsExcerpt * 3 / 4);
        excerpt = excerpt.substr(0, head_end) + "\n\u2026\n" + excerpt.substr(tail_start);
    }
    excerpt = std::string(trim_unicode_space(excerpt));
    if (!excerpt.empty()) return "run-as-user `" + user + "` failed to start the session on " + host + ": " + excerpt;
    return "the run-as-user wrapper for `" + user + "` exited immediately on " + host +
           " - the session could not start";
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::NewSession>> new_session(
    SessionNeeds state, cm::NewSession req, std::optional<std::string> default_session_user,
    std::optional<std::string> client_name, std::string connection_id) {
    auto& manager = *state.session_manager;
    auto node = manager.ownership().link();
    log::info(log_target::server_session_handlers, "new_session: received request",
              {{"mode", std::string(wire::wire_name(req.mode))},
               {"name", opt_text(req.name)},
               {"project_id", opt_uuid(req.project_id)},
               {"node_id", opt_uuid(req.node_id)}});

    std::optional<wire::Project> project;
    if (req.project_id) {
        if (auto project_svc = state.project_service->get()) project = project_svc->registry()->find(*req.project_id);
        if (!project) co_return rpc::error_message("project " + req.project_id->to_string() + " not found");
    }

    std::optional<std::string> run_as = req.run_as_user;
    if (!run_as && project) {
        std::optional<std::string> node_key;
        if (node) node_key = node->node_id().to_string();
        run_as = projects::project_run_as_user(*project, node_key);
    }
    if (!run_as) run_as = default_session_user;
    if (!req.command && project && project->default_shell) req.command = project->default_shell;
    // The first tags are part of the new record (stored, replicated and announced with it), so
    // the record is never seen without them and its last_active stays its created_at.
    wire::SessionInfo info;
    try {
        SpawnRequest spawn;
        spawn.working_dir = req.working_dir;
        spawn.name = req.name;
        spawn.arguments = req.arguments;
        spawn.command = req.command;
        spawn.run_as_user = run_as;
        spawn.resume_id = req.resume_id;
        spawn.cols = req.cols;
        spawn.rows = req.rows;
        spawn.hidden = req.hidden;
        spawn.tags = req.tags;
        spawn.project_id = req.project_id;
        spawn.mode = req.mode;
        spawn.provider = req.provider;
        spawn.client_name = std::move(client_name);
        if (!connection_id.empty()) spawn.connection_id = std::move(connection_id);
        info = co_await manager.spawner().spawn_session(std::move(spawn));
    } catch (const std::exception& e) {
        co_return rpc::error_message(error_text(e));
    }

    if (req.mode == wire::SessionMode::Pty && run_as) {
        co_await sleep_for(std::chrono::milliseconds(400));
        if (!manager.lookups().is_local_live_session(info.id)) {
            auto message =
                run_as_failure_message(*run_as, platform::local_host_name(), run_as_output_text(manager, info.id));
            log::warn(log_target::server_session_handlers, message,
                      {{"session_id", info.id.to_string()}, {"run_as_user", *run_as}});
            co_return rpc::error_message(std::move(message));
        }
    }
    if (node) info.node_id = node->node_id();
    log::info(log_target::server_session_handlers, "session created",
              {{"session_id", info.id.to_string()},
               {"mode", std::string(wire::wire_name(info.mode))},
               {"name", opt_text(info.name)},
               {"project_id", opt_uuid(info.project_id)},
               {"node_id", opt_uuid(info.node_id)}});
    rpc::audit_session_created(*state.audit, info.name);
    co_return sm::SessionCreated{std::move(info)};
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::OpenTerminal>> open_terminal(SessionNeeds state,
                                                                                          cm::OpenTerminal req) {
    SpawnRequest spawn;
    spawn.working_dir = req.working_dir;
    spawn.name = req.name;
    if (req.args && !req.args->empty()) spawn.arguments = req.args;
    spawn.command = req.command;
    // A terminal opened without arguments is recorded with an empty list of them, not none.
    spawn.kind =
        wire::TerminalKind(wire::terminal_kind::Shell{req.command, req.args.value_or(std::vector<std::string>{})});
    wire::SessionInfo info;
    try {
        info = co_await state.session_manager->spawner().spawn_session(std::move(spawn));
    } catch (const std::exception& e) {
        co_return rpc::error_message(error_text(e));
    }
    co_return sm::TerminalOpened{std::move(info)};
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::AdoptSession>> adopt_session(SessionNeeds state,
                                                                                          cm::AdoptSession req,
                                                                                          bool write_audit) {
    log::info(log_target::server_session_handlers, "adopt_session: received request",
              {{"pid", req.pid}, {"name", opt_text(req.name)}});
    if (!platform::process_is_running(req.pid))
        co_return rpc::error_message("no process with PID " + std::to_string(req.pid) + " found");
    wire::SessionInfo info;
    try {
        info = co_await state.session_manager->spawner().adopt_process(req.pid, req.name, req.working_dir);
    } catch (const std::exception& e) {
        co_return rpc::error_message(error_text(e));
    }
    log::info(log_target::server_session_handlers, "adopt_session: session adopted successfully",
              {{"session_id", info.id.to_string()}, {"pid", req.pid}});
    if (write_audit) rpc::audit_session_adopted(*state.audit, req.pid);
    co_return sm::SessionCreated{std::move(info)};
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::AdoptSession>> adopt_session(SessionNeeds state,
                                                                                          cm::AdoptSession request) {
    if (!state.session_manager) co_return rpc::error_message("AdoptSession is not available on this daemon");
    co_return co_await adopt_session(state, std::move(request), true);
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::KillSession>> kill_session(SessionNeeds state, Uuid id,
                                                                                        bool audited) {
    co_await state.session_manager->lifecycle().kill(id);
    log::info(log_target::server_session_handlers, "session killed", {{"session_id", id.to_string()}});
    if (audited) rpc::audit_session_killed(*state.audit, id.to_string());
    co_return sm::SessionKilled{id};
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::ClaimSession>> claim_session(
    SessionNeeds state, Uuid id, std::string client_name, std::string connection_id,
    std::vector<std::string> reclaim_ids, bool force) {
    auto& manager = *state.session_manager;
    log::debug(log_target::server_session_handlers, "claim_session: received request",
               {{"session_id", id.to_string()}, {"client_name", client_name}});
    SessionRecordEdits::RecordChange change;
    wire::SessionInfo refused;
    change.edit = [&](SessionState& s) {
        const auto& holder = s.claimed_by_connection;
        bool granted = force || !holder || *holder == connection_id;
        for (const auto& r : reclaim_ids) granted = granted || (holder && *holder == r);
        if (!granted) {
            refused = s.info;
            return false;
        }
        s.claimed_by_name = client_name;
        s.claimed_by_connection = connection_id;
        s.info.claimed_by = client_name;
        s.info.claim_id = connection_id;
        s.info.last_active = now_utc();
        return true;
    };
    change.announce = SessionRecordEdits::Announce::claim;
    std::optional<wire::SessionInfo> claimed;
    std::string failure;
    try {
        claimed = co_await manager.records().change_record(id, std::move(change));
    } catch (const SessionNotFound&) {
        failure = "session not found: " + id.to_string();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // The router tries again while the session may still arrive, then asks the peers.
    if (!failure.empty()) throw rpc::NotHere(failure);
    if (!claimed) {
        log::debug(
            log_target::server_session_handlers,
            "claim_session: refusing automatic claim; another connection holds the session",
            {{"session_id", id.to_string()}, {"client_name", client_name}, {"holder", opt_text(refused.claim_id)}});
        co_return sm::SessionUpdated{std::move(refused)};
    }
    log::info(log_target::server_session_handlers, "claim_session: session claimed successfully",
              {{"session_id", id.to_string()}, {"client_name", client_name}});
    if (auto node = manager.ownership().link()) tell_session_claimed(*node, id, client_name, connection_id);
    co_return sm::SessionUpdated{std::move(*claimed)};
}

namespace {

struct ResizeOutcome {
    wire::PtyResizeStatus status;
    std::optional<wire::SessionInfo> updated;
    std::optional<wire::SessionSnapshot> record{};  // what the other nodes list, with the new size
};

ResizeOutcome resize_here(SessionManager& manager, const Uuid& id, const Uuid& request_id, std::uint16_t rows,
                          std::uint16_t cols, const std::string& connection_id) {
    if (rows == 0 || cols == 0) throw Error("PTY dimensions must be non-zero");
    auto session = manager.lookups().get_session(id);
    const auto& output = session->output();
    return session->change([&](SessionState& st) -> ResizeOutcome {
        if (!st.claimed_by_connection || *st.claimed_by_connection != connection_id)
            return {wire::PtyResizeStatus::NotOwner, std::nullopt};
        // A terminal whose program has ended is not resized, as it is not typed into.
        if (st.ended_here()) throw Error("session " + id.to_string() + " has no active PTY process");
        auto boundary = sessions::format_resize_marker(cols, rows) + "@" + request_id.to_string();
        if (st.cols == cols && st.rows == rows && st.info.pty_cols == cols && st.info.pty_rows == rows) {
            if (st.pty) output->publish_control(std::move(boundary));
            return {wire::PtyResizeStatus::Unchanged, std::nullopt};
        }
        if (!st.pty) {
            log::debug(log_target::server_session_handlers, "resize_pty: no local PTY process (replicated session)",
                       {{"session_id", id.to_string()}});
        } else {
            output->publish_control(std::move(boundary));
            try {
                st.pty->resize(rows, cols);
            } catch (const std::exception&) {
                output->publish_control(sessions::format_resize_marker(std::max<std::uint16_t>(st.cols, 1),
                                                                       std::max<std::uint16_t>(st.rows, 1)));
                throw;
            }
        }
        st.cols = cols;
        st.rows = rows;
        st.info.pty_cols = cols;
        st.info.pty_rows = rows;
        if (!st.pty) return {wire::PtyResizeStatus::Applied, st.info, std::nullopt};
        return {wire::PtyResizeStatus::Applied, st.info, st.record_snapshot()};
    });
}

}  // namespace

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::ResizePty>> handle_resize_pty(
    SessionNeeds state, Uuid id, Uuid request_id, std::uint16_t rows, std::uint16_t cols, std::string connection_id) {
    auto& manager = *state.session_manager;
    ResizeOutcome outcome;
    try {
        outcome = resize_here(manager, id, request_id, rows, cols, connection_id);
    } catch (const std::exception& e) {
        bool not_found = true;
        try {
            manager.lookups().get_session(id);
            not_found = false;
        } catch (const std::exception&) {
        }
        log::warn(log_target::server_session_handlers, "resize_pty failed",
                  {{"session_id", id.to_string()},
                   {"request_id", request_id.to_string()},
                   {"error", e.what()},
                   {"not_found", not_found}});
        wire::Answer<wire::ClientMessageKind::ResizePty> out =
            resize_result(id, request_id, not_found ? wire::PtyResizeStatus::NotFound : wire::PtyResizeStatus::Failed,
                          cols, rows, error_text(e));
        if (not_found) out.send(sm::SessionUnknown{id});
        co_return out;
    }
    log::debug(log_target::server_session_handlers, "resize_pty handled locally",
               {{"session_id", id.to_string()},
                {"request_id", request_id.to_string()},
                {"status", std::string(wire::wire_name(outcome.status))},
                {"rows", rows},
                {"cols", cols}});
    if (outcome.updated) {
        auto record = std::make_shared<const wire::SessionInfo>(*outcome.updated);
        manager.broadcasts().session_updated.send(record);
        const auto node = manager.ownership().link();
        if (node && record->pty_cols.value_or(0) != 0 && record->pty_rows.value_or(0) != 0)
            tell_session_resized(*node, id, *record->pty_cols, *record->pty_rows);
        // The resize push is lossy and changes only the copies other nodes hold: their listings
        // and a client that connects there later read the replicated record.
        if (outcome.record) {
            wire::StateMutation mutation(wire::state_mutation::SessionUpdated{std::move(*outcome.record)});
            co_await manager.records().replicate_session_info(std::move(mutation));
        }
    }
    co_return resize_result(id, request_id, outcome.status, cols, rows);
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::SendInput>> send_input(SessionNeeds state, Uuid id,
                                                                                    std::string input,
                                                                                    std::string connection_id) {
    // Checked first: the fields cost more than the keystroke's own write.
    if (log::enabled(log::Level::debug, log_target::server_session_handlers))
        log::debug(log_target::server_session_handlers, "send_input: received request",
                   {{"session_id", id.to_string()}, {"input_len", input.size()}});
    try {
        co_await state.session_manager->turns().send_input(id, std::move(input), connection_id);
        co_return wire::no_reply;
    } catch (const std::exception& e) {
        co_return rpc::error_message(error_text(e));
    }
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::SendPtyInput>> send_pty_input(SessionNeeds state, Uuid id,
                                                                                           std::string data,
                                                                                           std::string connection_id) {
    if (log::enabled(log::Level::debug, log_target::server_session_handlers))
        log::debug(log_target::server_session_handlers, "send_pty_input: received request",
                   {{"session_id", id.to_string()}, {"data_len", data.size()}});
    try {
        co_await state.session_manager->input().send_pty_input(id, std::move(data), connection_id);
        co_return wire::no_reply;
    } catch (const std::exception& e) {
        co_return rpc::error_message(error_text(e));
    }
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::RenameSession>> rename_session(SessionNeeds state, Uuid id,
                                                                                            std::string name) {
    log::info(log_target::server_session_handlers, "rename_session: received request",
              {{"session_id", id.to_string()}, {"new_name", name}});
    SessionRecordEdits::RecordChange change;
    change.edit = [&](SessionState& s) {
        s.info.name = name;
        s.info.last_active = now_utc();
        return true;
    };
    change.persist = [](db::Database& db, const wire::SessionInfo& info) {
        db::db_update_session_name(db, info.id, info.name, info.last_active);
    };
    change.persist_failure = "failed to persist session name";
    change.undo = [](SessionState& s, const wire::SessionInfo& before, const wire::SessionInfo& edited) {
        if (s.info.name == edited.name) s.info.name = before.name;
    };
    std::optional<wire::SessionInfo> renamed;
    try {
        renamed = co_await state.session_manager->records().change_record(id, std::move(change));
    } catch (const std::exception& e) {
        co_return rpc::error_message(error_text(e));
    }
    log::info(log_target::server_session_handlers, "rename_session: session renamed successfully",
              {{"session_id", id.to_string()}, {"new_name", name}});
    co_return sm::SessionUpdated{std::move(*renamed)};
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::TagSession>> tag_session(SessionNeeds state, Uuid id,
                                                                                      std::vector<std::string> tags) {
    std::string list;
    for (const auto& t : tags) list += (list.empty() ? "" : ", ") + t;
    list = "[" + list + "]";
    log::info(log_target::server_session_handlers, "tag_session: received request",
              {{"session_id", id.to_string()}, {"tags", list}});
    try {
        auto info = co_await state.session_manager->records().set_tags(id, std::move(tags));
        log::info(log_target::server_session_handlers, "tag_session: tags updated successfully",
                  {{"session_id", id.to_string()}, {"tags", list}});
        co_return sm::SessionTagsUpdated{info.id, info.tags};
    } catch (const Error& e) {
        co_return rpc::error_message("failed to set tags: " + e.message());
    } catch (const std::exception& e) {
        co_return rpc::error_message(std::string("failed to set tags: ") + e.what());
    }
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::SetSessionAttention>> set_session_attention(
    SessionNeeds state, Uuid id, bool waiting, std::optional<std::string> reason, std::optional<std::string> prompt) {
    auto& manager = *state.session_manager;
    auto db = manager.database();
    auto node = manager.ownership().link();
    // Every request is answered: a session this node does not hold gets the lookup's error, and
    // no notification is raised for it.
    try {
        manager.lookups().get_session(id);
    } catch (const std::exception& e) {
        log::debug(log_target::server_session_handlers, "set_session_attention failed",
                   {{"session_id", id.to_string()}, {"error", e.what()}});
        co_return rpc::error_message(error_text(e));
    }
    if (waiting) {
        const std::string label = reason == std::optional<std::string>("permission") ? "needs permission" : "is asking";
        std::string body = prompt ? std::string(trim_unicode_space(*prompt)) : std::string();
        if (body.empty()) body = "Waiting for your answer";
        if (db) {
            db::NotificationRow row;
            row.id = Uuid::new_v4().to_string();
            row.created_at_ms = unix_millis(now_utc());
            row.kind = "attention";
            row.session_id = id.to_string();
            if (node) row.node_id = node->node_id().to_string();
            row.title = "Session " + label;
            row.body = std::move(body);
            auto job = [db, row = std::move(row)]() -> std::string {
                try {
                    db::db_save_notification(*db, row);
                    return {};
                } catch (const std::exception& e) {
                    return e.what();
                }
            };
            auto err = co_await run_blocking(std::move(job));
            if (!err.empty())
                log::debug(log_target::server_session_handlers, "failed to record durable notification",
                           {{"error", err}});
        }
    } else if (db) {
        asio::post(blocking_pool().get_executor(), [db, text = id.to_string()] {
            try {
                db::db_delete_attention_notifications(*db, text);
            } catch (const std::exception& e) {
                log::warn(log_target::server_session_handlers, "failed to clear attention notifications",
                          {{"error", e.what()}});
            }
        });
    }
    if (!waiting) {
        reason.reset();
        prompt.reset();
    }
    SessionRecordEdits::RecordChange change;
    change.edit = [&](SessionState& s) {
        auto& info = s.info;
        if (info.awaiting_input == waiting && info.attention_reason == reason && info.attention_prompt == prompt)
            return false;
        info.awaiting_input = waiting;
        info.attention_reason = std::move(reason);
        info.attention_prompt = std::move(prompt);
        return true;
    };
    try {
        co_await manager.records().change_record(id, std::move(change));
    } catch (const std::exception& e) {
        log::debug(log_target::server_session_handlers, "set_session_attention failed",
                   {{"session_id", id.to_string()}, {"error", e.what()}});
        co_return rpc::error_message(error_text(e));
    }
    co_return wire::no_reply;
}

std::string session_list_text(const SessionManager& manager, std::size_t size) {
    const auto listed = manager.lookups().listed_sessions();
    const auto node = manager.ownership().link();
    std::vector<std::optional<Uuid>> owners;
    std::vector<wire::SessionInfo> others;
    if (node) {
        std::vector<Uuid> ids;
        ids.reserve(listed.size());
        for (const auto& entry : listed) ids.push_back(entry.first);
        cluster_sessions(*node).merge_cluster_sessions(ids, owners, others);
    }
    std::string out = R"({"type":"session_list","sessions":[)";
    out.reserve(std::max(size, out.size() + 512 * (listed.size() + others.size()) + 2));
    bool first = true;
    auto add = [&](const wire::SessionInfo& info) {
        if (!first) out += ',';
        first = false;
        wire::write(out, info);
    };
    for (std::size_t i = 0; i < listed.size(); ++i) {
        listed[i].second->change([&](SessionState& session) {
            if (!node) {
                add(session.info);
                return;
            }
            // Written as it stands, with the node the listing gives it in place for that moment:
            // every reader of the record holds this lock.
            std::optional<Uuid> shown =
                node_to_name(owners[i], session.info.node_id, session.is_local, node->node_id());
            if (!shown) return;
            std::swap(session.info.node_id, shown);
            add(session.info);
            std::swap(session.info.node_id, shown);
        });
    }
    for (auto& info : others)
        if (info.node_id) add(info);
    out += "]}";
    return out;
}

std::vector<wire::SessionInfo> session_list(const SessionManager& manager) {
    std::vector<wire::SessionInfo> sessions = manager.lookups().list_records();
    // Merged with the cluster's view: the sessions other nodes run, and the owner of each
    // session the replicated state lists.
    if (auto node = manager.ownership().link()) {
        std::vector<Uuid> ids;
        ids.reserve(sessions.size());
        for (const auto& info : sessions) ids.push_back(info.id);
        std::vector<std::optional<Uuid>> owners;
        std::vector<wire::SessionInfo> others;
        cluster_sessions(*node).merge_cluster_sessions(ids, owners, others);
        std::vector<wire::SessionInfo> named;
        named.reserve(sessions.size() + others.size());
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            auto& info = sessions[i];
            const bool own = !owners[i] && !info.node_id && manager.lookups().is_own_session(info.id);
            info.node_id = node_to_name(owners[i], info.node_id, own, node->node_id());
            if (info.node_id) named.push_back(std::move(info));
        }
        for (auto& info : others)
            if (info.node_id) named.push_back(std::move(info));
        return named;
    }
    return sessions;
}

sm::SessionList session_list_reply(const SessionManager& manager) {
    log::debug(log_target::server_session_handlers, "list_sessions: received request");
    auto sessions = session_list(manager);
    log::debug(log_target::server_session_handlers, "list_sessions: returning session list",
               {{"count", sessions.size()}});
    return sm::SessionList{std::move(sessions)};
}

}  // namespace velk::sessions
