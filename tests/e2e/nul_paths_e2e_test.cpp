// A NUL byte in a path or a name from a client is refused by a real velkd, by every request that
// takes one, instead of the path being cut at the NUL ("new\u0000.txt" saved "new",
// "AGENTS.md\u0000x" would overwrite AGENTS.md).
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "support/daemon_fixture.hpp"
#include "support/git_repo.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"
#include "wire/json/reader.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace cm = wire::client_message;
namespace sm = wire::server_message;

constexpr const char* kNulRefusal = "invalid path: contains a NUL character";

// Whether a string in `v` (or in a value inside it) holds the refusal.
bool holds_refusal(const json::Value& v) {
    if (v.kind() == json::Kind::String) return v.as_string().find(kNulRefusal) != std::string::npos;
    for (const auto& element : v.as_array())
        if (holds_refusal(element)) return true;
    for (const auto& member : v.as_object())
        if (holds_refusal(member.value)) return true;
    return false;
}
// Whether `m` refuses a path for its NUL, whatever the reply's kind (an error, or the kind's own
// error reply): the refusal is the text of one of its members.
bool refuses_nul(const wire::ServerMessage& m) { return holds_refusal(json::parse(wire::serialize_server_message(m))); }

// The requests are written out as text: a NUL escape in a JSON string is what they are about.
// The replies are read through the codec.
class NulPaths : public DaemonTest {};

TEST_F(NulPaths, EveryRequestThatTakesAPathRefusesANul) {
    const fs::path project = dir.path() / "project";
    fs::create_directories(project);
    init_repo(project);
    commit_file(project, "AGENTS.md", "original\n", "first");
    VelkdProcess::Options opts;
    opts.extra_config =
        "token = \"nul-token\"\n[notes]\nenabled = true\nlocal_dir = " + toml_quoted((dir.path() / "vault").string()) +
        "\n";
    start_daemon(opts);
    TypedClient c(daemon->port(), "nul-token");

    cm::CreateProject project_request;
    project_request.name = "p";
    project_request.working_dir = project.string();
    c.send(project_request);
    auto created = c.next<sm::ProjectCreated>({}, 30s);
    ASSERT_TRUE(created);
    const std::string p = R"("project_id":")" + created->project.id.to_string() + "\"";
    c.send(cm::WriteNote{"AGENTS.md", "original"});
    ASSERT_TRUE(c.next<sm::NoteSaved>([](const sm::NoteSaved& n) { return n.path == "AGENTS.md"; }, 30s));

    const std::string dir_nul = project.string() + "\\u0000x";
    const std::vector<std::string> requests = {
        // project files
        R"({"type":"write_project_file",)" + p + R"(,"path":"new\u0000.txt","content":"x"})",
        R"({"type":"write_project_file",)" + p + R"(,"path":"AGENTS.md\u0000x","content":"overwritten"})",
        R"({"type":"create_project_file",)" + p + R"(,"path":"new\u0000.txt","request_id":"r"})",
        R"({"type":"create_project_directory",)" + p + R"(,"path":"new\u0000dir","request_id":"r"})",
        R"({"type":"upload_project_file",)" + p + R"(,"path":"new\u0000.txt","data":"eA==","request_id":"r"})",
        R"({"type":"read_project_file",)" + p + R"(,"path":"AGENTS.md\u0000x"})",
        R"({"type":"read_project_file_binary",)" + p + R"(,"path":"AGENTS.md\u0000x"})",
        R"({"type":"read_project_file_chunk","request_id":"r",)" + p +
            R"(,"path":"AGENTS.md\u0000x","offset":0,"len":4})",
        R"({"type":"list_project_files",)" + p + R"(,"path":"sub\u0000x"})",
        R"({"type":"move_project_entry",)" + p + R"(,"from":"AGENTS.md\u0000x","to":"moved","request_id":"r"})",
        R"({"type":"copy_project_entry",)" + p + R"(,"from":"AGENTS.md","to":"new\u0000.txt","request_id":"r"})",
        R"({"type":"delete_project_entry",)" + p + R"(,"path":"AGENTS.md\u0000x","request_id":"r"})",
        R"({"type":"git_diff",)" + p + R"(,"path":"AGENTS.md\u0000x"})",
        R"({"type":"git_stage",)" + p + R"(,"paths":["AGENTS.md\u0000x"]})",
        R"({"type":"create_project","name":"q","working_dir":")" + project.string() + R"(\u0000x"})",
        // notes
        R"({"type":"write_note","path":"AGENTS.md\u0000x","content":"overwritten"})",
        R"({"type":"create_note","path":"new\u0000.md","request_id":"r"})",
        R"({"type":"upload_note","path":"new\u0000.png","data":"eA==","request_id":"r"})",
        R"({"type":"read_note","path":"AGENTS.md\u0000x"})",
        R"({"type":"delete_note","path":"AGENTS.md\u0000x","request_id":"r"})",
        R"({"type":"rename_note","from":"AGENTS.md","to":"new\u0000.md","request_id":"r"})",
        R"({"type":"copy_note","from":"AGENTS.md\u0000x","to":"copy.md","request_id":"r"})",
        R"({"type":"create_folder","path":"new\u0000dir","request_id":"r"})",
        // chats and host files
        R"({"type":"read_chat_context_file","chat_id":"5d8a6c1e-2b3f-4a7d-9e0c-1f2a3b4c5d6e","path":"a\u0000b"})",
        R"({"type":"fs_write_text","path":")" + (project / "new").string() + R"(\u0000.txt","content":"x"})",
        R"({"type":"create_chat","title":"c","provider":"claude","workspace_kind":"dedicated","workspace_dir":")" +
            dir_nul + R"("})",
        R"({"type":"list_mcp_servers","working_dir":")" + dir_nul + R"("})",
        // folders programs run in
        R"({"type":"new_session","working_dir":")" + dir_nul + R"(","mode":"pty"})",
        R"({"type":"open_terminal","working_dir":")" + dir_nul + R"(","command":"true"})",
        R"({"type":"adopt_session","pid":1,"working_dir":")" + dir_nul + R"("})",
        R"({"type":"create_team","name":"t","working_dir":")" + dir_nul + R"("})",
        R"({"type":"create_task","name":"t","executor":{"kind":"shell","command_line":"true"},"working_dir":")" +
            dir_nul + R"(","schedule":{"type":"cron","expression":"0 0 0 1 1 *"}})",
        R"({"type":"set_notes_settings","enabled":false,"local_dir":")" + dir_nul +
            R"(","bucket":"b","endpoint":"http://127.0.0.1:9","region":"r","sync_interval_secs":60})",
    };
    for (const auto& request : requests) {
        c.frames().send_text(request);
        auto refused = c.next_matching(refuses_nul, 30s);
        EXPECT_TRUE(refused) << request;
        if (!refused)
            for (auto m = c.read(1s); m; m = c.read(1s)) std::cerr << wire::serialize_server_message(*m) << "\n";
    }

    EXPECT_EQ(read_file(project / "AGENTS.md"), "original\n");
    for (const auto& entry : fs::directory_iterator(project)) {
        const auto name = entry.path().filename().string();
        EXPECT_TRUE(name == "AGENTS.md" || name == ".git") << name;
    }
    c.send(cm::ReadNote{"AGENTS.md"});
    auto note = c.read_until<sm::NoteContent>(30s);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->content, "original");
}

}  // namespace
}  // namespace velk::test
