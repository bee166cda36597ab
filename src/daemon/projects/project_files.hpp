#pragma once
// The project file requests, each served synchronously on this node given the project's stored
// working directory (nothing when no project has the id). Each returns exactly one reply.
#include <optional>
#include <string>

#include "daemon/core/project_roots.hpp"

#include "wire/answer.hpp"
#include "wire/client_message.hpp"
#include "wire/server_message.hpp"

namespace velk::projects {

// A project's stored working directory and who owned its folder when it was recorded: every
// request opens the folder without following another account's link on the way and finds a
// folder of another owner refused ("project root ... is not the directory the project was made
// with"), and nothing is read, created, changed or removed through a link put on the way.
struct ProjectRoot {
    ProjectRoot(std::string dir, RecordedOwner owner = {}) : dir(std::move(dir)), owner(owner) {}
    std::string dir;
    RecordedOwner owner;
};
using Root = std::optional<ProjectRoot>;

wire::AnswerTo<wire::client_message::ReadProjectFile> read_project_file(
    const Root& root, const wire::client_message::ReadProjectFile& req);
wire::AnswerTo<wire::client_message::ReadProjectFileBinary> read_project_file_binary(
    const Root& root, const wire::client_message::ReadProjectFileBinary& req);
wire::AnswerTo<wire::client_message::ReadProjectFileChunk> read_project_file_chunk(
    const Root& root, const wire::client_message::ReadProjectFileChunk& req);
wire::AnswerTo<wire::client_message::ListProjectFiles> list_project_files(
    const Root& root, const wire::client_message::ListProjectFiles& req);

wire::AnswerTo<wire::client_message::WriteProjectFile> write_project_file(
    const Root& root, const wire::client_message::WriteProjectFile& req);
wire::AnswerTo<wire::client_message::CreateProjectFile> create_project_file(
    const Root& root, const wire::client_message::CreateProjectFile& req);
wire::AnswerTo<wire::client_message::CreateProjectDirectory> create_project_directory(
    const Root& root, const wire::client_message::CreateProjectDirectory& req);
wire::AnswerTo<wire::client_message::UploadProjectFile> upload_project_file(
    const Root& root, const wire::client_message::UploadProjectFile& req);
wire::AnswerTo<wire::client_message::MoveProjectEntry> move_project_entry(
    const Root& root, const wire::client_message::MoveProjectEntry& req);
wire::AnswerTo<wire::client_message::CopyProjectEntry> copy_project_entry(
    const Root& root, const wire::client_message::CopyProjectEntry& req);
wire::AnswerTo<wire::client_message::DeleteProjectEntry> delete_project_entry(
    const Root& root, const wire::client_message::DeleteProjectEntry& req);

// "project <id> not found"
std::string project_not_found(const Uuid& id);

}  // namespace velk::projects
