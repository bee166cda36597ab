#include "daemon/projects/projects_module.hpp"

#include "daemon/core/daemon_state.hpp"
#include "daemon/core/log.hpp"
#include "daemon/projects/project_registry.hpp"
#include "daemon/projects/project_requests.hpp"
#include "daemon/projects/project_service.hpp"
#include "daemon/rpc/handler_table.hpp"

namespace velk::projects {

namespace asio = boost::asio;
namespace cm = wire::client_message;
using K = wire::ClientMessage::Kind;

namespace {

class ProjectsModule final : public DaemonModule {
public:
    std::string_view name() const override { return "projects"; }

    void register_handlers(rpc::HandlerTable& table) override {
        table.add(K::ListProjects, [this](rpc::Request r) { return list(service_); });
        table.add(K::CreateProject, [this](rpc::Request r) { return service_->create_project(r.as<cm::CreateProject>()); });
        table.add(K::UpdateProject, [this](rpc::Request r) { return service_->update_project(r.as<cm::UpdateProject>()); });
        table.add(K::DeleteProject,
                  [this](rpc::Request r) { return service_->delete_project(r.as<cm::DeleteProject>().project_id); });
        table.add({K::ListProjectFiles, K::ReadProjectFile, K::ReadProjectFileBinary, K::ReadProjectFileChunk,
                   K::WriteProjectFile, K::CreateProjectFile, K::CreateProjectDirectory, K::UploadProjectFile,
                   K::MoveProjectEntry, K::CopyProjectEntry, K::DeleteProjectEntry},
                  [this](rpc::Request r) {
                      return handle_project_file_request(registry_, r.state->cluster, r.message);
                  });
        table.add({K::WatchProjectFiles, K::UnwatchProjectFiles}, [this](rpc::Request r) {
            return handle_project_watch_request(registry_, r.connection, r.message);
        });
    }

    asio::awaitable<void> start(std::shared_ptr<DaemonState> state) override {
        service_ = std::make_shared<ProjectService>(registry_, state->database, state->session_manager,
                                                              state->cluster);
        state->projects = service_;
        try {
            service_->restore();
        } catch (const std::exception& e) {
            log::warn("velk_daemon::projects", "failed to restore projects", {{"error", e.what()}});
        }
        co_return;
    }

private:
    static asio::awaitable<rpc::Replies> list(std::shared_ptr<ProjectService> service) {
        co_return service->list_projects();
    }

    std::shared_ptr<ProjectRegistry> registry_ = std::make_shared<ProjectRegistry>();
    std::shared_ptr<ProjectService> service_;
};

}  // namespace

std::unique_ptr<DaemonModule> make_projects_module() { return std::make_unique<ProjectsModule>(); }

}  // namespace velk::projects
