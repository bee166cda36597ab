// A real velkd with a temporary home directory and project, driven over /ws: documents and skill
// trees are saved, compared with the disk, applied, edited by hand, discovered, refused when a
// path leads out of the scope, and still there after a restart.
#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/db/database.hpp"
#include "daemon/db/projects.hpp"
#include "support/daemon_fixture.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "wire/json/reader.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;

const std::string kUserDoc = "11f70d0c-0a9e-4d0c-a9e4-d0ca9e4d0ca9";
const std::string kStamp = R"("created_at":"2020-01-01T00:00:00Z","updated_at":"2020-01-01T00:00:00Z")";

// Writes `contents` to `path`, creating its parent directories.
void put(const fs::path& path, const std::string& contents) {
    fs::create_directories(path.parent_path());
    velk::test::write_file(path, contents);
}

std::string target(const std::string& key, const std::string& rel, const std::string& content, bool enabled = true) {
    return R"({"key":)" + toml_quoted(key) + R"(,"rel_path":)" + toml_quoted(rel) + R"(,"content":)" + toml_quoted(content) +
           R"(,"enabled":)" + (enabled ? "true" : "false") + "}";
}

class AgentDocsE2e : public DaemonTest {
protected:
    fs::path home = dir.path() / "home";
    fs::path project_dir = dir.path() / "project";
    fs::path outside = dir.path() / "outside";
    Uuid project = Uuid::new_v4();

    void SetUp() override {
        fs::create_directories(home);
        fs::create_directories(project_dir);
        fs::create_directories(outside);
        VelkdProcess::Options options;
        options.extra_config = "token = \"" + kTestToken + "\"\n\n[env]\nHOME = " + toml_quoted(home.string()) + "\n";
        ASSERT_NO_FATAL_FAILURE(start_daemon(options));
        // The project as this node's registry holds it.
        auto db = db::Database::open(daemon->data_dir() / "data.sqlite3");
        db::ProjectRow row;
        row.id = project;
        row.name = "demo";
        row.working_dir = project_dir.string();
        row.created_at = row.updated_at = now_utc();
        db::db_save_project(*db, row);
    }

    // Sends `request` and returns the reply of `type` parsed (failing on an error reply).
    json::Value ask(WsTestClient& c, const std::string& request, const std::string& type) {
        c.send_text(request);
        // Pushes (the session list after login) are not replies.
        auto frame = c.next(
            [&](const WsFrame& f) {
                if (f.binary) return false;
                auto t = json_field(f.data, "type").value_or("");
                return t == type || t == "agent_doc_error" || t == "agent_asset_error" || t == "error";
            },
            std::chrono::seconds(30));
        EXPECT_TRUE(frame) << "no reply to " << request;
        if (!frame) return {};
        auto v = json::parse(frame->data);
        EXPECT_EQ(v.find("type")->as_string(), type) << frame->data;
        if (v.find("type")->as_string() != type) throw std::runtime_error("unexpected reply " + frame->data);
        return v;
    }
    static std::vector<std::string> states(const json::Value& status) {
        std::vector<std::string> out;
        for (const auto& t : status.find("targets")->as_array()) out.push_back(t.find("state")->as_string());
        return out;
    }
};

TEST_F(AgentDocsE2e, DocumentsAreAppliedComparedDiscoveredAndKept) {
    WsTestClient c(daemon->port(), kTestToken);
    const std::string save = R"({"type":"save_agent_doc","doc":{"id":")" + kUserDoc + R"(","scope":{"kind":"user"},"targets":[)" +
                             target("claude", ".claude/CLAUDE.md", "Be careful.\n\n") + "," +
                             target("codex", ".codex/AGENTS.md", "Codex rules") + "," +
                             target("opencode", ".config/opencode/AGENTS.md", "oc") + "," +
                             target("gemini", ".gemini/GEMINI.md", "off", false) + "]," + kStamp + "}}";
    auto saved = ask(c, save, "agent_doc_saved");
    EXPECT_NE(saved.find("doc")->find("created_at")->as_string(), "2020-01-01T00:00:00Z");

    const std::string status = R"({"type":"get_agent_doc_status","doc_id":")" + kUserDoc + R"("})";
    EXPECT_EQ(states(ask(c, status, "agent_doc_status")),
              (std::vector<std::string>{"missing", "missing", "missing", "missing"}));

    auto applied = ask(c, R"({"type":"apply_agent_doc","doc_id":")" + kUserDoc + R"("})", "agent_doc_applied");
    EXPECT_EQ(applied.find("node_id")->as_string(), "standalone");
    ASSERT_EQ(applied.find("results")->as_array().size(), 3u);
    for (const auto& r : applied.find("results")->as_array()) EXPECT_TRUE(r.find("written")->as_bool());
    EXPECT_EQ(read_file(home / ".claude/CLAUDE.md"), "Be careful.\n");
    EXPECT_EQ(read_file(home / ".codex/AGENTS.md"), "Codex rules\n");
    EXPECT_EQ(read_file(home / ".config/opencode/AGENTS.md"), "oc\n");
    EXPECT_FALSE(fs::exists(home / ".gemini"));
    EXPECT_EQ(states(ask(c, status, "agent_doc_status")),
              (std::vector<std::string>{"insync", "insync", "insync", "missing"}));

    put(home / ".codex/AGENTS.md", "Codex rules, edited by hand\n");
    EXPECT_EQ(states(ask(c, status, "agent_doc_status")),
              (std::vector<std::string>{"insync", "diverged", "insync", "missing"}));
    auto found = ask(c, R"({"type":"discover_agent_docs","scope":{"kind":"user"}})", "agent_doc_discovered");
    const auto& files = found.find("files")->as_array();
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[1].find("key")->as_string(), "codex");
    EXPECT_EQ(files[1].find("content")->as_string(), "Codex rules, edited by hand\n");
    EXPECT_FALSE(files[2].find("exists")->as_bool());

    // A project document lands in the project's directory, creating what is missing.
    const std::string pid = project.to_string();
    ask(c, R"({"type":"save_agent_doc","doc":{"id":")" + pid + R"(","scope":{"kind":"project","project_id":")" + pid +
               R"("},"targets":[)" + target("copilot", ".github/copilot-instructions.md", "Be brief.") + "]," + kStamp + "}}",
        "agent_doc_saved");
    ask(c, R"({"type":"apply_agent_doc","doc_id":")" + pid + R"(","targets":["copilot"]})", "agent_doc_applied");
    EXPECT_EQ(read_file(project_dir / ".github/copilot-instructions.md"), "Be brief.\n");
    auto unknown = ask(c, R"({"type":"discover_agent_docs","scope":{"kind":"project","project_id":")" +
                              Uuid::new_v4().to_string() + R"("}})",
                       "agent_doc_error");
    EXPECT_EQ(unknown.find("message")->as_string(), "project not found on this node");

    // After a restart the stored documents are still there.
    c.close();
    daemon->stop();
    daemon->start();
    ASSERT_TRUE(daemon->wait_healthy());
    WsTestClient again(daemon->port(), kTestToken);
    auto listed = ask(again, R"({"type":"list_agent_docs"})", "agent_docs");
    EXPECT_EQ(listed.find("docs")->as_array().size(), 2u);
}

TEST_F(AgentDocsE2e, PathsLeadingOutOfTheScopeWriteNothingOutside) {
    WsTestClient c(daemon->port(), kTestToken);
    fs::create_symlink(outside, home / ".claude");  // a directory that leads out of the home
    put(outside / "CLAUDE.md", "not yours\n");
    ask(c, R"({"type":"save_agent_doc","doc":{"id":")" + kUserDoc + R"(","scope":{"kind":"user"},"targets":[)" +
               target("claude", ".claude/CLAUDE.md", "mine") + "," + target("codex", ".codex/AGENTS.md", "ok") + "]," +
               kStamp + "}}",
        "agent_doc_saved");
    auto applied = ask(c, R"({"type":"apply_agent_doc","doc_id":")" + kUserDoc + R"("})", "agent_doc_applied");
    const auto& results = applied.find("results")->as_array();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_FALSE(results[0].find("written")->as_bool());
    EXPECT_EQ(results[0].find("error")->as_string().rfind(
                  "write destination is outside the managed scope or cannot be opened safely: ", 0),
              0u);
    EXPECT_TRUE(results[1].find("written")->as_bool());
    EXPECT_EQ(read_file(outside / "CLAUDE.md"), "not yours\n");

    auto status = ask(c, R"({"type":"get_agent_doc_status","doc_id":")" + kUserDoc + R"("})", "agent_doc_status");
    EXPECT_EQ(status.find("targets")->as_array()[0].find("apply_blocked_reason")->as_string(),
              "write destination resolves outside the managed scope");

    for (const std::string bad : {"../escape.md", "/tmp/escape.md", "./x", "a/../../b"}) {
        auto refused = ask(c, R"({"type":"save_agent_asset","scope":{"kind":"user"},"kind":"skill","rel_path":)" + toml_quoted(bad) +
                                  R"(,"content":"x"})",
                           "agent_asset_error");
        EXPECT_EQ(refused.find("message")->as_string(), "unsafe asset path '" + bad + "'");
    }
    auto linked = ask(c, R"({"type":"save_agent_asset","scope":{"kind":"user"},"kind":"skill","rel_path":".claude/skills/x.md","content":"x"})",
                      "agent_asset_saved");
    EXPECT_EQ(linked.find("asset")->find("id")->as_string(), "ab965388-23de-8109-b8e6-7b6bc6eb6d19");
    auto written = ask(c, R"({"type":"apply_agent_assets","ids":["ab965388-23de-8109-b8e6-7b6bc6eb6d19"]})",
                       "agent_assets_applied");
    EXPECT_FALSE(written.find("results")->as_array()[0].find("written")->as_bool());
    EXPECT_FALSE(fs::exists(outside / "skills"));
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

// A link that stays inside the scope is followed, by status and apply alike: the document lands
// in the file the link leads to, and the link stays a link.
TEST_F(AgentDocsE2e, LinksThatStayInsideTheScopeAreFollowed) {
    WsTestClient c(daemon->port(), kTestToken);
    put(home / "docs/real.md", "old\n");
    fs::create_directories(home / ".claude");
    fs::create_symlink("../docs/real.md", home / ".claude/CLAUDE.md");
    fs::create_directories(home / "shared/codex");
    fs::create_symlink("shared/codex", home / ".codex");  // a folder behind a link
    ask(c, R"({"type":"save_agent_doc","doc":{"id":")" + kUserDoc + R"(","scope":{"kind":"user"},"targets":[)" +
               target("claude", ".claude/CLAUDE.md", "through the link") + "," + target("codex", ".codex/AGENTS.md", "in the folder") +
               "]," + kStamp + "}}",
        "agent_doc_saved");
    const std::string status = R"({"type":"get_agent_doc_status","doc_id":")" + kUserDoc + R"("})";
    const auto before = ask(c, status, "agent_doc_status");
    for (const auto& t : before.find("targets")->as_array()) {
        const auto* reason = t.find("apply_blocked_reason");
        EXPECT_TRUE(!reason || reason->kind() == json::Kind::Null) << t.find("key")->as_string();
    }
    auto applied = ask(c, R"({"type":"apply_agent_doc","doc_id":")" + kUserDoc + R"("})", "agent_doc_applied");
    for (const auto& r : applied.find("results")->as_array()) {
        const auto* error = r.find("error");
        EXPECT_TRUE(r.find("written")->as_bool()) << (error && error->kind() == json::Kind::String ? error->as_string() : "");
    }
    EXPECT_EQ(read_file(home / "docs/real.md"), "through the link\n");
    EXPECT_TRUE(fs::is_symlink(home / ".claude/CLAUDE.md"));
    EXPECT_EQ(read_file(home / "shared/codex/AGENTS.md"), "in the folder\n");
    EXPECT_EQ(states(ask(c, status, "agent_doc_status")), (std::vector<std::string>{"insync", "insync"}));
}

TEST_F(AgentDocsE2e, SkillTreesAreSavedAppliedAndDiscovered) {
    WsTestClient c(daemon->port(), kTestToken);
    const std::string scope = R"({"kind":"project","project_id":")" + project.to_string() + R"("})";
    std::vector<std::string> ids;
    for (const auto& [rel, body] : std::vector<std::pair<std::string, std::string>>{
             {".claude/skills/review/SKILL.md", "---\nname: review\n---\nReview the diff.\n"},
             {".claude/skills/review/reference/checklist.md", "- tests\n- names\n"},
             {".claude/agents/reviewer.md", "You review."}}) {
        auto saved = ask(c, R"({"type":"save_agent_asset","scope":)" + scope + R"(,"kind":"skill","rel_path":)" + toml_quoted(rel) +
                                R"(,"content":)" + toml_quoted(body) + "}",
                         "agent_asset_saved");
        ids.push_back(saved.find("asset")->find("id")->as_string());
    }
    auto status = ask(c, R"({"type":"get_agent_asset_status","scope":)" + scope + "}", "agent_asset_status");
    ASSERT_EQ(status.find("items")->as_array().size(), 3u);
    for (const auto& i : status.find("items")->as_array()) EXPECT_EQ(i.find("state")->as_string(), "missing");

    auto applied = ask(c, R"({"type":"apply_agent_assets","ids":[")" + ids[0] + R"(",")" + ids[1] + R"(",")" + ids[2] + R"("]})",
                       "agent_assets_applied");
    for (const auto& r : applied.find("results")->as_array()) EXPECT_TRUE(r.find("written")->as_bool());
    EXPECT_EQ(read_file(project_dir / ".claude/skills/review/SKILL.md"), "---\nname: review\n---\nReview the diff.\n");
    EXPECT_EQ(read_file(project_dir / ".claude/skills/review/reference/checklist.md"), "- tests\n- names\n");
    EXPECT_EQ(read_file(project_dir / ".claude/agents/reviewer.md"), "You review.");

    status = ask(c, R"({"type":"get_agent_asset_status","scope":)" + scope + "}", "agent_asset_status");
    for (const auto& i : status.find("items")->as_array()) EXPECT_EQ(i.find("state")->as_string(), "insync");

    put(project_dir / ".claude/skills/review/.DS_Store", "junk");
    auto found = ask(c, R"({"type":"discover_agent_assets","scope":)" + scope + "}", "agent_assets_discovered");
    const auto& assets = found.find("assets")->as_array();
    ASSERT_EQ(assets.size(), 3u);
    EXPECT_EQ(assets[0].find("rel_path")->as_string(), ".claude/agents/reviewer.md");
    EXPECT_EQ(assets[0].find("kind")->as_string(), "agent");
    EXPECT_EQ(assets[2].find("rel_path")->as_string(), ".claude/skills/review/reference/checklist.md");

    c.close();
    daemon->stop();
    daemon->start();
    ASSERT_TRUE(daemon->wait_healthy());
    WsTestClient again(daemon->port(), kTestToken);
    EXPECT_EQ(ask(again, R"({"type":"list_agent_assets"})", "agent_assets").find("assets")->as_array().size(), 3u);
}

}  // namespace
}  // namespace velk::test
