// A real velkd on loopback with a temporary project directory, driven over /ws: the project
// registry, file reads and writes with conflicts, entry operations, refused escapes, debounced
// change pushes and the host file browser's limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "support/daemon_fixture.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"
#include "util/base64.hpp"
#include "util/sha256.hpp"
#include "wire/json/reader.hpp"
#include "wire/json/writer.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;

std::string field(const std::string& frame, const std::string& key) {
    auto v = json::parse(frame);
    const json::Value* f = v.find(key);
    if (!f) return "<missing " + key + ">";
    if (f->kind() == json::Kind::String) return f->as_string();
    if (f->kind() == json::Kind::Bool) return f->as_bool() ? "true" : "false";
    if (f->kind() == json::Kind::U64) return std::to_string(f->as_u64());
    return "<other>";
}

class ProjectsE2e : public SuiteDaemonTest {
protected:
    static void SetUpTestSuite() {
        VelkdProcess::Options options;
        options.extra_config = "token = \"" + kTestToken + "\"\n";
        start_suite_daemon(options);
    }
    std::unique_ptr<WsTestClient> connect() { return std::make_unique<WsTestClient>(daemon_->port(), kTestToken); }

    // Creates (or finds) the project for `root` and returns its id.
    std::string create_project(WsTestClient& c, const fs::path& root, const std::string& name) {
        c.send_text(R"({"type":"create_project","name":)" + toml_quoted(name) + R"(,"working_dir":)" + toml_quoted(root.string()) +
                    R"(,"run_as_users":{}})");
        auto reply = c.next_of_type("project_created");
        EXPECT_TRUE(reply);
        if (!reply) return {};
        auto v = json::parse(*reply);
        return v.find("project")->find("id")->as_string();
    }
    std::string request(WsTestClient& c, const std::string& json, const std::string& reply_type) {
        c.send_text(json);
        auto reply = c.next_of_type(reply_type);
        EXPECT_TRUE(reply) << "no " << reply_type << " for " << json;
        return reply.value_or("{}");
    }
};

TEST_F(ProjectsE2e, RegistryIsSharedByClientsAndSurvivesUpdates) {
    const fs::path root = dir_->path() / "registry";
    fs::create_directories(root);
    auto a = connect();
    auto b = connect();
    const std::string id = create_project(*a, root, "registry");
    EXPECT_EQ(create_project(*b, root, "registry"), id);  // one project per name and directory
    auto list = request(*b, R"({"type":"list_projects"})", "project_list");
    EXPECT_NE(list.find(id), std::string::npos);

    auto updated = request(*a, R"({"type":"update_project","project_id":")" + id + R"(","default_shell":"  /bin/sh "})",
                           "project_updated");
    EXPECT_NE(updated.find(R"("default_shell":"/bin/sh")"), std::string::npos) << updated;

    auto missing = request(*a, R"({"type":"update_project","project_id":"00000000-0000-4000-8000-000000000000"})", "error");
    EXPECT_EQ(field(missing, "message"), "project 00000000-0000-4000-8000-000000000000 not found");

    auto deleted = request(*a, R"({"type":"delete_project","project_id":")" + id + "\"}", "project_deleted");
    EXPECT_EQ(field(deleted, "project_id"), id);
    auto after = request(*b, R"({"type":"list_projects"})", "project_list");
    EXPECT_EQ(after.find(id), std::string::npos);
}

TEST_F(ProjectsE2e, InputRefusedAsReadOnlyLeavesTheProjectAsItWas) {
    const fs::path root = dir_->path() / "typed";
    fs::create_directories(root);
    auto c = connect();
    const std::string project = create_project(*c, root, "typed");
    c->send_text(R"({"type":"new_session","mode":"pty","command":"/bin/sh","name":"typed-in","project_id":")" + project +
                 R"(","working_dir":)" + toml_quoted(root.string()) + "}");
    auto created = c->created_session("typed-in");
    ASSERT_TRUE(created);
    const std::string session = json::parse(*created).find("session")->find("id")->as_string();
    const std::string keys = R"({"type":"send_pty_input","data":"true\n","session_id":")" + session + "\"}";
    auto last_active = [&] {
        auto list = json::parse(request(*c, R"({"type":"list_projects"})", "project_list"));
        for (const auto& p : list.find("projects")->as_array())
            if (p.find("id")->as_string() == project) {
                const auto* at = p.find("last_active");
                return at && at->kind() == json::Kind::String ? at->as_string() : std::string();
            }
        return std::string("<no project>");
    };

    // Unclaimed, the session is read-only for this connection: refused, and nothing moves.
    EXPECT_EQ(field(request(*c, keys, "error"), "message"), "session is read-only for this connection");
    EXPECT_EQ(last_active(), "");
    EXPECT_EQ(c->count_of_type("project_updated"), 0u);

    // Typed by the claim holder, the input marks the project active.
    c->send_text(R"({"type":"claim_session","client_name":null,"reclaim_connection_ids":[],"session_id":")" + session + "\"}");
    ASSERT_TRUE(c->next_of_type("session_updated"));
    auto touched = request(*c, keys, "project_updated");
    EXPECT_NE(json::parse(touched).find("project")->find("last_active")->kind(), json::Kind::Null) << touched;
    EXPECT_NE(last_active(), "");
    c->send_text(R"({"type":"kill_session","session_id":")" + session + "\"}");
}

TEST_F(ProjectsE2e, ReadsWritesAndEntryOperations) {
    const fs::path root = dir_->path() / "files";
    fs::create_directories(root / "src");
    write_file(root / "src" / "main.c", "int main() { return 0; }\n");
    write_file(root / "logo.png", std::string("\x89PNG\0\1\2", 7));
    write_file(root / "huge.txt", std::string(1048577, 'x'));
    auto c = connect();
    const std::string id = create_project(*c, root, "files");
    const std::string pid = R"("project_id":")" + id + "\"";

    auto text = request(*c, R"({"type":"read_project_file",)" + pid + R"(,"path":"src/main.c"})", "project_file_content");
    EXPECT_EQ(field(text, "content"), "int main() { return 0; }\n");
    EXPECT_EQ(field(text, "sha256"), sha256_hex("int main() { return 0; }\n"));
    auto bin = request(*c, R"({"type":"read_project_file_binary",)" + pid + R"(,"path":"logo.png"})", "project_file_binary");
    EXPECT_EQ(field(bin, "mime"), "image/png");
    EXPECT_EQ(base64_decode(field(bin, "data")), std::string("\x89PNG\0\1\2", 7));
    auto big = request(*c, R"({"type":"read_project_file",)" + pid + R"(,"path":"huge.txt"})", "project_file_error");
    EXPECT_EQ(field(big, "message"), "file too large (1048577 bytes; max 1048576)");

    auto stale = request(*c, R"({"type":"write_project_file",)" + pid +
                                 R"(,"path":"src/main.c","content":"changed","base_sha256":")" + sha256_hex("old") + "\"}",
                         "project_file_write_conflict");
    EXPECT_EQ(field(stale, "current_sha256"), sha256_hex("int main() { return 0; }\n"));
    EXPECT_EQ(read_file(root / "src" / "main.c"), "int main() { return 0; }\n");
    auto saved = request(*c, R"({"type":"write_project_file",)" + pid + R"(,"path":"src/main.c","content":"changed","base_sha256":")" +
                                 sha256_hex("int main() { return 0; }\n") + "\"}",
                         "project_file_saved");
    EXPECT_EQ(field(saved, "sha256"), sha256_hex("changed"));
    EXPECT_EQ(read_file(root / "src" / "main.c"), "changed");

    auto action = [&](const std::string& body) {
        return request(*c, "{" + body + "," + pid + "}", "project_fs_action_result");
    };
    EXPECT_EQ(field(action(R"("type":"create_project_file","path":"src/new.h","request_id":"1")"), "path"), "src/new.h");
    EXPECT_EQ(field(action(R"("type":"create_project_directory","path":"docs","request_id":"2")"), "path"), "docs");
    EXPECT_EQ(field(action(R"("type":"move_project_entry","from":"src/new.h","to":"docs/renamed.h","request_id":"3")"), "path"),
              "docs/renamed.h");
    EXPECT_EQ(field(action(R"("type":"copy_project_entry","from":"src","to":"src-copy","request_id":"4")"), "path"), "src-copy");
    EXPECT_EQ(read_file(root / "src-copy" / "main.c"), "changed");
    EXPECT_EQ(field(action(R"("type":"delete_project_entry","path":"src-copy","request_id":"5")"), "path"), "src-copy");
    EXPECT_TRUE(fs::exists(root / "docs" / "renamed.h"));
    EXPECT_FALSE(fs::exists(root / "src" / "new.h"));
    EXPECT_FALSE(fs::exists(root / "src-copy"));
    auto upload = request(*c, R"({"type":"upload_project_file",)" + pid + R"(,"path":"docs/up.bin","data":")" +
                                  base64_encode("raw") + R"(","request_id":"6"})",
                          "project_fs_action_result");
    EXPECT_EQ(read_file(root / "docs" / "up.bin"), "raw");

    auto chunk = request(*c, R"({"type":"read_project_file_chunk","request_id":"c1",)" + pid +
                                 R"(,"path":"src/main.c","offset":2,"len":100})",
                         "project_file_chunk");
    EXPECT_EQ(base64_decode(field(chunk, "data")), "anged");
    EXPECT_EQ(field(chunk, "eof"), "true");
    auto listing = request(*c, R"({"type":"list_project_files",)" + pid + "}", "project_file_list");
    EXPECT_NE(listing.find(R"("path":"docs","kind":"dir")"), std::string::npos) << listing;
}

// What clients send in other spellings: a backslash separates like '/', so the reply names the
// file written; a byte field is base64 text only, a list of numbers is refused in either form.
TEST_F(ProjectsE2e, BackslashPathsAndByteListsAsClientsSendThem) {
    const fs::path root = dir_->path() / "spellings";
    fs::create_directories(root / "sub");
    auto c = connect();
    const std::string id = create_project(*c, root, "spellings");
    const std::string pid = R"("project_id":")" + id + "\"";

    auto saved = request(*c, R"({"type":"write_project_file",)" + pid + R"(,"path":"sub\\w.txt","content":"w"})",
                         "project_file_saved");
    EXPECT_EQ(field(saved, "path"), "sub/w.txt");
    EXPECT_EQ(read_file(root / "sub" / "w.txt"), "w");
    EXPECT_FALSE(fs::exists(root / "sub\\w.txt"));
    auto escape = request(*c, R"({"type":"read_project_file",)" + pid + R"(,"path":"sub\\..\\..\\x"})", "project_file_error");
    EXPECT_EQ(field(escape, "message"), "path escapes project root");

    const std::string host = (root / "host.bin").string();
    for (const std::string& upload :
         {R"({"type":"upload_project_file",)" + pid + R"(,"path":"up.bin","data":[104,105],"request_id":"u"})",
          R"(["upload_project_file",")" + id + R"(","up.bin",[104,105],"u"])",
          R"({"type":"fs_upload","path":)" + toml_quoted(host) + R"(,"data":[104,105],"request_id":"f"})",
          R"(["fs_upload",)" + toml_quoted(host) + R"(,[104,105],"f"])"}) {
        auto refused = request(*c, upload, "error");
        EXPECT_EQ(field(refused, "message"), "invalid message: invalid type: sequence, expected a string") << upload;
    }
    EXPECT_FALSE(fs::exists(root / "up.bin"));
    EXPECT_FALSE(fs::exists(host));
}

// A backslash is an ordinary character of a file name here: the host browser's replies name the
// file as it is on disk, so the client can use the path it was given.
TEST_F(ProjectsE2e, HostBrowserPathsKeepTheirBackslashes) {
    const fs::path dir = dir_->path() / "back\\slash";
    fs::create_directories(dir);
    write_file(dir / "in\\name.txt", "listed");
    auto c = connect();
    const std::string written = (dir / "new\\file.txt").string();
    auto saved = request(*c, R"({"type":"fs_write_text","path":)" + toml_quoted(written) + R"(,"content":"w"})", "fs_saved");
    EXPECT_EQ(field(saved, "path"), written);
    EXPECT_EQ(read_file(written), "w");
    auto read = request(*c, R"({"type":"fs_read_text","path":)" + toml_quoted(written) + "}", "fs_text_content");
    EXPECT_EQ(field(read, "path"), written);
    auto made = request(*c, R"({"type":"fs_create_dir","path":)" + toml_quoted((dir / "d\\ir").string()) +
                                R"(,"request_id":"r"})",
                        "fs_action_result");
    EXPECT_EQ(field(made, "path"), (dir / "d\\ir").string());
    EXPECT_TRUE(fs::is_directory(dir / "d\\ir"));
    auto list = json::parse(request(*c, R"({"type":"fs_list","path":)" + toml_quoted(dir.string()) + "}", "fs_list_result"));
    EXPECT_EQ(list.find("path")->as_string(), dir.string());
    std::vector<std::string> paths;
    for (const auto& e : list.find("entries")->as_array()) paths.push_back(e.find("path")->as_string());
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{(dir / "d\\ir").string(), (dir / "in\\name.txt").string(), written}));
}

TEST_F(ProjectsE2e, EscapesAreRefusedAndChangeNothing) {
    const fs::path root = dir_->path() / "jail";
    const fs::path outside = dir_->path() / "outside";
    fs::create_directories(root);
    fs::create_directories(outside);
    write_file(outside / "secret", "keep");
    fs::create_directory_symlink(outside, root / "door");
    auto c = connect();
    const std::string id = create_project(*c, root, "jail");
    const std::string pid = R"("project_id":")" + id + "\"";
    for (const std::string path : {"../outside/secret", "door/secret"}) {
        auto read = request(*c, R"({"type":"read_project_file",)" + pid + R"(,"path":)" + toml_quoted(path) + "}",
                            "project_file_error");
        EXPECT_EQ(field(read, "message"), "path escapes project root") << path;
        auto write = request(*c, R"({"type":"write_project_file",)" + pid + R"(,"path":)" + toml_quoted(path) + R"(,"content":"x"})",
                             "project_file_error");
        EXPECT_EQ(field(write, "message"), "path escapes project root") << path;
        auto del = request(*c, R"({"type":"delete_project_entry",)" + pid + R"(,"path":)" + toml_quoted(path) + R"(,"request_id":"d"})",
                           "project_fs_action_error");
        EXPECT_EQ(field(del, "message"), "path escapes project root") << path;
        auto move = request(*c, R"({"type":"move_project_entry",)" + pid + R"(,"from":)" + toml_quoted(path) +
                                    R"(,"to":"stolen","request_id":"m"})",
                            "project_fs_action_error");
        EXPECT_EQ(field(move, "message"), "path escapes project root") << path;
    }
    EXPECT_EQ(read_file(outside / "secret"), "keep");
    EXPECT_FALSE(fs::exists(root / "stolen"));
}

TEST_F(ProjectsE2e, OneChangePushPerBurstOfOutsideEdits) {
    const fs::path root = dir_->path() / "watched";
    fs::create_directories(root / "src");
    auto c = connect();
    const std::string id = create_project(*c, root, "watched");
    c->send_text(R"({"type":"watch_project_files","project_id":")" + id + "\"}");
    // The watch is in place once a request sent after it is answered (one lane, in order).
    request(*c, R"({"type":"list_project_files","project_id":")" + id + "\"}", "project_file_list");
    for (int i = 0; i < 20; ++i) write_file(root / "src" / ("f" + std::to_string(i) + ".txt"), "edit");
    auto changed = c->next_of_type("project_files_changed", std::chrono::seconds(20));
    ASSERT_TRUE(changed);
    EXPECT_EQ(field(*changed, "project_id"), id);
    EXPECT_FALSE(c->next_of_type("project_files_changed", std::chrono::milliseconds(1500)));

    c->send_text(R"({"type":"unwatch_project_files","project_id":")" + id + "\"}");
    request(*c, R"({"type":"list_project_files","project_id":")" + id + "\"}", "project_file_list");
    write_file(root / "src" / "after.txt", "edit");
    EXPECT_FALSE(c->next_of_type("project_files_changed", std::chrono::milliseconds(1500)));
}

TEST_F(ProjectsE2e, HostBrowserListingAndTreeLimits) {
    const fs::path many = dir_->path() / "many";
    fs::create_directories(many);
    for (int i = 0; i < 6000; ++i) write_file(many / ("e" + std::to_string(i)), "");
    auto c = connect();
    auto list = request(*c, R"({"type":"fs_list","path":)" + toml_quoted(many.string()) + "}", "fs_list_result");
    auto v = json::parse(list);
    EXPECT_EQ(v.find("entries")->as_array().size(), 5000u);
    EXPECT_TRUE(v.find("truncated")->as_bool());

    const fs::path deep_root = dir_->path() / "deep";
    fs::path deep = deep_root;
    for (int i = 0; i < 15; ++i) deep /= "d" + std::to_string(i);
    fs::create_directories(deep);
    write_file(deep / "bottom.txt", "x");
    write_file(deep_root / "top.txt", "x");
    auto tree = request(*c, R"({"type":"fs_tree","path":)" + toml_quoted(deep_root.string()) + "}", "fs_tree_result");
    auto t = json::parse(tree);
    EXPECT_TRUE(t.find("truncated")->as_bool());
    ASSERT_EQ(t.find("files")->as_array().size(), 1u);
    auto wide = request(*c, R"({"type":"fs_tree","path":)" + toml_quoted(many.string()) + "}", "fs_tree_result");
    auto w = json::parse(wide);
    EXPECT_EQ(w.find("files")->as_array().size(), 4000u);
    EXPECT_TRUE(w.find("truncated")->as_bool());

    auto saved = request(*c, R"({"type":"fs_write_text","path":)" + toml_quoted((many / "e1").string()) +
                                 R"(,"content":"hi","base_sha256":"nope"})",
                         "fs_write_conflict");
    EXPECT_EQ(field(saved, "current_sha256"), sha256_hex(""));
    auto rel = request(*c, R"({"type":"fs_read_text","path":"relative/x"})", "fs_error");
    EXPECT_EQ(field(rel, "message"), "path must be absolute");
}

}  // namespace
}  // namespace velk::test
