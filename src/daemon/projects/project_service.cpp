#include "daemon/projects/project_service.hpp"

#include "daemon/projects/project_sessions.hpp"
#include "util/path_text.hpp"

#include <algorithm>

#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/core/test_hold.hpp"
#include "daemon/db/database.hpp"
#include "daemon/db/projects.hpp"
#include "daemon/projects/project_store.hpp"
#include "daemon/projects/replicated_project.hpp"
#include "daemon/rpc/node_routing.hpp"
#include "util/test_hooks.hpp"
#include "util/time.hpp"
#include "wire/project.hpp"
#include "wire/state_mutation.hpp"

namespace velk::projects {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
namespace mut = wire::state_mutation;

namespace {

constexpr auto kTouchInterval = std::chrono::seconds(30);

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 character at `i` (a byte that does not start one counts as itself).
char32_t decode_at(const std::string& s, std::size_t i, std::size_t& len) {
    auto b = static_cast<unsigned char>(s[i]);
    len = 1;
    if (b < 0x80) return b;
    int n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (n == 1 || i + n > s.size()) return b;
    char32_t c = b & (0x7F >> n);
    for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    len = static_cast<std::size_t>(n);
    return c;
}

std::string trim_unicode(const std::string& s) {
    std::size_t start = 0, len = 0;
    while (start < s.size() && is_unicode_space(decode_at(s, start, len))) start += len;
    std::size_t end = start;
    for (std::size_t i = start; i < s.size(); i += len)
        if (!is_unicode_space(decode_at(s, i, len))) end = i + len;
    return s.substr(start, end - start);
}

// Stores what the registry holds of `id` when the row is written (removes the row when it holds
// nothing), under one lock: of two racing stores the later one writes the newer record.
void store_registered(db::Database& db, const ProjectRegistry& registry, std::mutex& mutex, const Uuid& id,
                      const char* failure_message) {
    std::lock_guard lock(mutex);
    const auto current = registry.find(id);
    try {
        if (current)
            save_project(db, *current);
        else
            db::db_delete_project(db, id);
    } catch (const std::exception& e) {
        log::warn(log_target::projects, failure_message, {{"project_id", id.to_string()}, {"error", e.what()}});
    }
}

// The same for many projects, in one transaction; one by one when that fails (so that a record
// the database refuses keeps none of the others out) or when the registry dropped one meanwhile.
void store_registered(db::Database& db, const ProjectRegistry& registry, std::mutex& mutex,
                      const std::vector<Uuid>& ids, const char* failure_message) {
    {
        std::lock_guard lock(mutex);
        std::vector<wire::Project> kept;
        for (const auto& id : ids)
            if (auto current = registry.find(id)) kept.push_back(std::move(*current));
        if (kept.size() == ids.size()) try {
                save_projects(db, kept);
                return;
            } catch (const std::exception&) {
            }
    }
    for (const auto& id : ids) store_registered(db, registry, mutex, id, failure_message);
}

bool same_record(const std::optional<wire::Project>& a, const std::optional<wire::Project>& b) {
    if (!a || !b) return a.has_value() == b.has_value();
    std::string x, y;
    wire::write(x, *a);
    wire::write(y, *b);
    return x == y;
}

}  // namespace

ProjectService::ProjectService(std::shared_ptr<ProjectRegistry> registry, std::shared_ptr<db::Database> database,
                               std::shared_ptr<ProjectSessions> sessions, std::shared_ptr<ClusterLink> cluster,
                               ProjectRoots roots, std::function<Uuid()> own_node,
                               std::function<bool(const Uuid&)> remembered)
    : registry_(std::move(registry)),
      database_(std::move(database)),
      sessions_(std::move(sessions)),
      cluster_(std::move(cluster)),
      roots_(std::move(roots)),
      own_node_(std::move(own_node)),
      remembered_(std::move(remembered)) {}

asio::awaitable<void> ProjectService::restore() {
    if (!database_) co_return;
    std::vector<wire::Project> projects;
    try {
        projects = load_projects(*database_);
    } catch (const std::exception& e) {
        log::warn(log_target::daemon, "failed to load projects from database", {{"error", e.what()}});
    }
    if (!projects.empty())
        log::info(log_target::daemon, "restored projects from database", {{"count", projects.size()}});
    co_await hold_for_test(test_hooks::project_restore_waits_for_file());
    try {
        auto keeper = database_root_keeper(database_);
        roots_.keep_with(std::move(keeper), load_project_roots(*database_));
    } catch (const std::exception& e) {
        log::warn(log_target::projects, "failed to load the folders projects were made with", {{"error", e.what()}});
    }
    // A folder put in a project's place while the daemon was stopped is not taken for it.
    for (const auto& p : projects)
        if (!roots_.recall(p.id, p.working_dir))
            log::warn(log_target::projects,
                      "project directory does not belong to the account it was made with; its files are refused",
                      {{"project_id", p.id.to_string()}, {"dir", p.working_dir}});
    registry_->restore(std::move(projects));
}

asio::awaitable<std::optional<wire::Project>> ProjectService::commit(wire::StateMutation change, Uuid id,
                                                                     std::optional<wire::Project> own) {
    co_await hold_for_test(test_hooks::project_store_waits_for_file());
    // Stored before anything else hears of it: a change the database refuses is answered as the
    // failure it is, and no peer or restart ever sees it. The row is stored as a later write than
    // the copy the other nodes hold: one that outlives its change (this node killed before the
    // state took it and told them) comes back with it as such, where a row under the old time
    // would tie with their copy, and a tie between two snapshots' copies settles nothing.
    if (own && cluster_ && cluster_->keeps_replicated_state())
        if (const auto stored = registry_->find(id))
            own->updated_at = std::max(now_utc(), stored->updated_at + std::chrono::nanoseconds(1));
    if (database_) {
        auto store = [db = database_, mutex = store_mutex_, id, own] {
            std::lock_guard lock(*mutex);
            if (own)
                save_project(*db, *own);
            else
                db::db_delete_project(*db, id);
        };
        co_await run_blocking(std::move(store));
    }
    co_await hold_for_test(test_hooks::project_stored_waits_for_file());
    // Recorded even before any peer is known, so the first snapshot a peer gets carries it.
    if (cluster_) change = co_await cluster_->apply_local_mutation(std::move(change));
    auto settled = co_await follow(id, std::move(own));
    if (cluster_) co_await cluster_->gossip_mutation(std::move(change));
    co_return settled;
}

asio::awaitable<ProjectService::Committed> ProjectService::try_commit(wire::StateMutation change, Uuid id,
                                                                      std::optional<wire::Project> own) {
    Committed out;
    try {
        out.settled = co_await commit(std::move(change), id, std::move(own));
    } catch (const std::exception& e) {
        out.refused = e.what();
    }
    co_return out;
}

asio::awaitable<std::optional<std::shared_ptr<const wire::Project>>> ProjectService::apply_replicated(
    wire::StateMutation change) {
    std::optional<Uuid> id;
    std::optional<wire::Project> carried;
    if (const auto* c = change.get_if<mut::ProjectCreated>()) carried = c->project;
    if (const auto* u = change.get_if<mut::ProjectUpdated>()) carried = u->project;
    if (const auto* d = change.get_if<mut::ProjectDeleted>()) id = d->project_id;
    if (carried) id = carried->id;
    if (!id) co_return std::nullopt;
    auto before = registry_->find(*id);
    auto settled = co_await follow(*id, std::move(carried));
    if (before && !settled) roots_.forget(*id);
    if (same_record(before, settled)) co_return std::nullopt;
    co_return settled ? std::make_shared<const wire::Project>(std::move(*settled)) : nullptr;
}

std::optional<wire::Project> ProjectService::settle(const Uuid& id, std::optional<wire::Project> own) {
    std::lock_guard lock(settle_mutex_);
    // Read and taken in one step, so two settles cannot leave the older record behind.
    if (cluster_ && cluster_->keeps_replicated_state()) own = replicated_project(*cluster_, id);
    if (own)
        registry_->apply(wire::StateMutation(mut::ProjectUpdated{*own}));
    else
        registry_->apply(wire::StateMutation(mut::ProjectDeleted{id}));
    return own;
}

asio::awaitable<std::vector<Uuid>> ProjectService::apply_replicated_snapshot(std::vector<wire::Project> projects) {
    std::vector<Uuid> changed;
    for (auto& project : projects) {
        const Uuid id = project.id;
        auto before = registry_->find(id);
        // A snapshot repeats what this node mostly holds already: only what changed is written.
        if (!same_record(before, settle(id, std::move(project)))) changed.push_back(id);
    }
    if (changed.empty() || !database_) co_return changed;
    auto job = [db = database_, registry = registry_, mutex = store_mutex_, changed] {
        store_registered(*db, *registry, *mutex, changed, "failed to persist project");
    };
    co_await run_blocking(std::move(job));
    co_return changed;
}

std::vector<std::pair<Uuid, std::string>> ProjectService::registered_among(const std::map<Uuid, SystemTime>& marks) {
    std::vector<std::pair<Uuid, std::string>> found;
    std::lock_guard lock(settle_mutex_);
    for (const auto& p : registry_->all())
        if (marks.contains(p.id)) found.emplace_back(p.id, p.name);
    return found;
}

asio::awaitable<std::optional<wire::Project>> ProjectService::follow(Uuid id, std::optional<wire::Project> own) {
    auto settled = settle(id, std::move(own));
    if (!database_) co_return settled;
    auto job = [db = database_, registry = registry_, mutex = store_mutex_, id] {
        store_registered(*db, *registry, *mutex, id, "failed to persist project");
    };
    co_await run_blocking(std::move(job));
    co_return settled;
}

wire::Answer<wire::ClientMessageKind::ListProjects> ProjectService::list_projects() const {
    log::info(log_target::projects, "list_projects: received request");
    auto projects = registry_->all();
    log::info(log_target::projects, "list_projects: returning project list", {{"count", projects.size()}});
    return sm::ProjectList{std::move(projects)};
}

bool ProjectService::is_orphan(const wire::Project& project) const {
    if (!cluster_ || !cluster_->is_clustered() || !project.node_id) return false;
    if (project.node_id == cluster_->own_node_id()) return false;
    auto peers = cluster_->connected_peers();
    return std::find(peers.begin(), peers.end(), *project.node_id) == peers.end();
}

// Every request about a project on a node no member has would be forwarded, with nowhere to go.
std::optional<std::string> ProjectService::unreachable(const std::optional<Uuid>& node) const {
    if (!node || *node == (own_node_ ? own_node_() : Uuid())) return std::nullopt;
    if (!cluster_ || !cluster_->is_clustered()) return std::string(rpc::kProjectElsewhereWhileStandalone);
    if (cluster_->own_node_id() == node) return std::nullopt;
    const auto members = cluster_->known_members();
    if (std::find(members.begin(), members.end(), *node) != members.end()) return std::nullopt;
    if (remembered_ && remembered_(*node)) return std::nullopt;
    // A member whose projects this node holds is one, though it never linked here.
    const auto projects = registry_->all();
    if (std::any_of(projects.begin(), projects.end(), [&](const wire::Project& p) { return p.node_id == node; }))
        return std::nullopt;
    return "no member of this cluster has node id " + node->to_string();
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::CreateProject>> ProjectService::create_project(
    cm::CreateProject req) {
    log::info(log_target::projects, "create_project: received request", {{"name", req.name}, {"dir", req.working_dir}});
    if (has_nul(req.working_dir)) co_return sm::Error{std::string(kPathWithNul)};
    std::optional<Uuid> node;
    if (req.node_id) node = Uuid::try_parse(*req.node_id);
    if (!node && cluster_ && cluster_->is_clustered()) node = cluster_->own_node_id();

    for (int attempt = 0;; ++attempt) {
        std::optional<wire::Project> orphan;
        std::optional<wire::Project> created;
        {
            std::lock_guard lock(create_mutex_);
            if (auto existing = registry_->find_by_name_dir(req.name, req.working_dir)) {
                if (attempt > 2 || !is_orphan(*existing)) {
                    log::info(log_target::projects, "create_project: returning existing project (dedup)",
                              {{"project_id", existing->id.to_string()}});
                    co_return sm::ProjectCreated{std::move(*existing)};
                }
                orphan = std::move(existing);
            } else {
                if (auto refusal = unreachable(node)) co_return sm::Error{std::move(*refusal)};
                wire::Project p;
                p.id = Uuid::new_v4();
                p.name = req.name;
                p.working_dir = req.working_dir;
                p.description = req.description;
                p.created_at = now_utc();
                p.updated_at = p.created_at;
                p.node_id = node;
                p.run_as_users = req.run_as_users;
                if (req.default_shell && !trim_unicode(*req.default_shell).empty()) p.default_shell = req.default_shell;
                roots_.learn(p.id, p.working_dir);
                registry_->apply(wire::StateMutation(mut::ProjectCreated{p}));
                created = std::move(p);
            }
        }
        if (created) {
            wire::StateMutation change(mut::ProjectCreated{*created});
            auto [settled, refused] = co_await try_commit(std::move(change), created->id, *created);
            if (refused) {
                // Listed by none: what was not stored was not made.
                registry_->apply(wire::StateMutation(mut::ProjectDeleted{created->id}));
                log::warn(log_target::projects, "create_project: failed to store the project",
                          {{"project_id", created->id.to_string()}, {"error", *refused}});
                co_return sm::Error{std::move(*refused)};
            }
            log::info(log_target::projects, "create_project: project created successfully",
                      {{"project_id", created->id.to_string()}});
            co_return sm::ProjectCreated{settled.value_or(std::move(*created))};
        }
        log::info(log_target::projects,
                  "create_project: existing project is an orphan from a removed node - deleting before creating fresh",
                  {{"project_id", orphan->id.to_string()}, {"stale_node_id", orphan->node_id->to_string()}});
        co_await delete_project(orphan->id);
    }
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::UpdateProject>> ProjectService::update_project(
    cm::UpdateProject req) {
    const std::string id = req.project_id.to_string();
    log::info(log_target::projects, "update_project: received request",
              {{"project_id", id},
               {"update_name", req.name.has_value()},
               {"update_description", req.description.has_value()},
               {"update_working_dir", req.working_dir.has_value()},
               {"update_node_id", req.node_id.has_value()},
               {"update_run_as_users", req.run_as_users.has_value()},
               {"update_default_shell", req.default_shell.has_value()}});
    if (req.working_dir && has_nul(*req.working_dir)) co_return sm::Error{std::string(kPathWithNul)};
    auto project = registry_->find(req.project_id);
    if (!project) co_return sm::Error{"project " + id + " not found"};
    if (req.name) project->name = *req.name;
    if (req.description) project->description = *req.description;
    if (req.working_dir) {
        // The operator names the folder again: the directory there now is the project's.
        project->working_dir = *req.working_dir;
        roots_.learn(project->id, project->working_dir);
    }
    if (req.node_id) {
        project->node_id = Uuid::try_parse(*req.node_id);
        if (auto refusal = unreachable(project->node_id)) co_return sm::Error{std::move(*refusal)};
    }
    if (req.run_as_users) project->run_as_users = *req.run_as_users;
    if (req.default_shell) {
        std::string trimmed = trim_unicode(*req.default_shell);
        if (trimmed.empty())
            project->default_shell.reset();
        else
            project->default_shell = std::move(trimmed);
    }
    wire::StateMutation change(mut::ProjectUpdated{*project});
    auto [settled, refused] = co_await try_commit(std::move(change), project->id, *project);
    if (refused) {
        log::warn(log_target::projects, "update_project: failed to store the project",
                  {{"project_id", id}, {"error", *refused}});
        co_return sm::Error{std::move(*refused)};
    }
    log::info(log_target::projects, "update_project: project updated successfully", {{"project_id", id}});
    co_return sm::ProjectUpdated{settled.value_or(std::move(*project))};
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::DeleteProject>> ProjectService::delete_project(
    Uuid project_id) {
    const std::string id = project_id.to_string();
    log::info(log_target::projects, "delete_project: received request", {{"project_id", id}});
    wire::Answer<wire::ClientMessageKind::DeleteProject> replies;
    std::vector<Uuid> live;
    if (sessions_) live = sessions_->sessions_of(project_id);
    for (const auto& sid : live) {
        try {
            co_await sessions_->kill(sid);
        } catch (const std::exception& e) {
            log::warn(log_target::projects, "failed to kill project session",
                      {{"session_id", sid.to_string()}, {"error", e.what()}});
        }
        replies.send(sm::SessionKilled{sid});
    }
    if (database_) {
        auto job = [db = database_, id]() -> std::vector<std::string> {
            try {
                return db::session_ids_for_project(*db, id);
            } catch (const std::exception&) {
                return {};
            }
        };
        const auto texts = co_await run_blocking(std::move(job));
        for (const auto& text : texts) {
            auto sid = Uuid::try_parse(text);
            if (!sid || std::find(live.begin(), live.end(), *sid) != live.end()) continue;
            replies.send(sm::SessionKilled{*sid});
        }
    }
    // The database's delete takes the project's session rows with it.
    wire::StateMutation removal(mut::ProjectDeleted{project_id});
    auto refused = (co_await try_commit(std::move(removal), project_id, std::nullopt)).refused;
    if (refused) {
        // The project stays, here and on disk; the sessions killed on the way are gone all the same.
        log::warn(log_target::projects, "delete_project: failed to delete the project",
                  {{"project_id", id}, {"error", *refused}});
        replies.send(sm::Error{std::move(*refused)});
        co_return replies;
    }
    roots_.forget(project_id);
    co_await hold_for_test(test_hooks::project_delete_waits_for_file());
    log::info(log_target::projects, "delete_project: project deleted successfully",
              {{"project_id", id}, {"sessions_killed", replies.size()}});
    replies.send(sm::ProjectDeleted{project_id});
    co_return replies;
}

// Asked twice for every keystroke: the record is not copied.
std::optional<Uuid> ProjectService::project_to_touch(const Uuid& session_id, SystemTime now) {
    if (!sessions_) return std::nullopt;
    auto project_id = sessions_->live_session_project(session_id);
    if (!project_id || !registry_->idle_since(*project_id, now - kTouchInterval)) return std::nullopt;
    return project_id;
}

bool ProjectService::project_touch_due(const Uuid& project_id) const {
    return sessions_ && registry_->idle_since(project_id, now_utc() - kTouchInterval);
}

std::optional<wire::server_message::ProjectUpdated> ProjectService::touch_project_last_active(const Uuid& session_id) {
    const auto now = now_utc();
    auto project = project_to_touch(session_id, now);
    if (!project) return std::nullopt;
    auto touched = registry_->set_last_active(*project, now);
    if (!touched) return std::nullopt;
    if (database_)
        store_registered(*database_, *registry_, *store_mutex_, touched->id, "failed to persist project last_active");
    return sm::ProjectUpdated{std::move(*touched)};
}

}  // namespace velk::projects
