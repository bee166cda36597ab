// A real velkd with a temporary home directory and project, driven over /ws: documents and skill
// trees are saved, compared with the disk, applied, edited by hand, discovered, refused when a
// path leads out of the scope, and still there after a restart.
#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/db/database.hpp"
#include "daemon/db/projects.hpp"
#include "support/daemon_fixture.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;
namespace cm = wire::client_message;
namespace sm = wire::server_message;

// A fixed id lets every test name the user document in later requests without reading it back from
// the save reply. The dereference needs the text to parse, as it does here.
const Uuid kUserDoc = *Uuid::try_parse("11f70d0c-0a9e-4d0c-a9e4-d0ca9e4d0ca9");
// Far enough in the past that a stamp the daemon makes during the run cannot equal it.
const SystemTime kStamp = parse_rfc3339("2020-01-01T00:00:00Z");

// Writes `contents` to `path`, creating its parent directories.
void put(const fs::path& path, const std::string& contents) {
    // Does nothing when the directories are already there, so the same helper serves for new files
    // and for overwriting one.
    fs::create_directories(path.parent_path());
    velk::test::write_file(path, contents);
}

// A target with `enabled` false is still saved with the document and still shows in its status,
// but an apply of the document leaves it out.
wire::AgentDocTarget target(const std::string& key, const std::string& rel, const std::string& content,
                            bool enabled = true) {
    return wire::AgentDocTarget{key, rel, content, enabled};
}

const wire::AgentDocScope kUser{wire::agent_doc_scope::User{}};

// A document stamped as made long ago (the daemon stamps it anew).
cm::SaveAgentDoc doc(const Uuid& id, wire::AgentDocScope scope, std::vector<wire::AgentDocTarget> targets) {
    return cm::SaveAgentDoc{wire::AgentDocRecord{id, std::move(scope), std::move(targets), kStamp, kStamp}};
}

// Unlike a document, an asset is sent without an id: callers take it from the AgentAssetSaved
// reply. The kind is Skill whatever the path, also for a file under .claude/agents.
cm::SaveAgentAsset asset(wire::AgentDocScope scope, const std::string& rel, const std::string& content) {
    return cm::SaveAgentAsset{std::move(scope), wire::AgentAssetKind::Skill, rel, content};
}

// Each test gets its own daemon, directories and project id. The paths are built from `dir`, which
// the base class has constructed by the time these members are initialised. SetUp then creates the
// directories before the daemon starts and registers the project after.
class AgentDocsE2e : public DaemonTest {
protected:
    fs::path home = dir.path() / "home";
    fs::path project_dir = dir.path() / "project";
    // A sibling of `home`, so that "../outside" read from the home directory leads here. Tests
    // check that nothing gets written into it.
    fs::path outside = dir.path() / "outside";
    Uuid project = Uuid::new_v4();

    void SetUp() override {
        fs::create_directories(home);
        fs::create_directories(project_dir);
        fs::create_directories(outside);
        VelkdProcess::Options options;
        // The token has to stand before the [env] header, since in TOML a key after a table header
        // belongs to that table. HOME there points the user scope at the temporary home, so the
        // tests do not touch the real one.
        options.extra_config = "token = \"" + kTestToken + "\"\n\n[env]\nHOME = " + toml_quoted(home.string()) + "\n";
        // Ends SetUp when the daemon did not start; the lines below dereference `daemon`.
        ASSERT_NO_FATAL_FAILURE(start_daemon(options));
        // The project as this node's registry holds it.
        auto db = db::Database::open(daemon->data_dir() / "data.sqlite3");
        // The row is written through a second connection while the daemon is already running, so
        // the project tests rest on the daemon seeing a project that it did not register itself.
        db::ProjectRow row;
        row.id = project;
        row.name = "demo";
        row.working_dir = project_dir.string();
        row.created_at = row.updated_at = now_utc();
        db::db_save_project(*db, row);
    }
    wire::AgentDocScope project_scope() const { return wire::AgentDocScope(wire::agent_doc_scope::Project{project}); }

    // Sends `request` and returns its reply of type T (failing on an error reply).
    template <typename T>
    T ask(TypedClient& c, const wire::ClientMessage& request) {
        // One request is outstanding at a time: the wait below takes the first message of a
        // fitting kind as the answer, with nothing else to tie it to this request.
        c.send(request);
        // Pushes (the session list after login) are not replies.
        using K = wire::ServerMessage::Kind;
        auto reply = c.next_matching([](const wire::ServerMessage& m) {
            return m.kind() == T::kind_v || m.kind() == K::AgentDocError || m.kind() == K::AgentAssetError ||
                   m.kind() == K::Error;
        });
        // With no reply the failure is recorded and a default T returned, so the caller goes on.
        // Callers that index into a list therefore check its size or emptiness first.
        EXPECT_TRUE(reply) << "no reply to " << wire::serialize_client_message(request);
        if (!reply) return T{};
        // An error reply ends the wait at once and is thrown with its text, which fails the test.
        // To expect a refusal, ask for the error type itself, as in ask<sm::AgentDocError>; a
        // success reply is then not matched and shows up as no reply.
        if (reply->kind() != T::kind_v)
            throw std::runtime_error("unexpected reply " + wire::serialize_server_message(*reply));
        return std::move(*reply->template get_if<T>());
    }
    // Keeps the order of the targets, so comparing with a literal list checks both the states and
    // which target has which.
    static std::vector<wire::AgentDocTargetState> states(const sm::AgentDocStatus& status) {
        std::vector<wire::AgentDocTargetState> out;
        for (const auto& t : status.targets) out.push_back(t.state);
        return out;
    }
};

using State = wire::AgentDocTargetState;

// Walks one document through its whole life; each step builds on the files the step before left on
// disk, so the order matters.
TEST_F(AgentDocsE2e, DocumentsAreAppliedComparedDiscoveredAndKept) {
    TypedClient c(daemon->port(), kTestToken);
    // The texts end in two newlines, in none, and in none again, to show what apply does with the
    // end of a file. The fourth target is disabled.
    auto saved = ask<sm::AgentDocSaved>(c, doc(kUserDoc, kUser,
                                               {target("claude", ".claude/CLAUDE.md", "Be careful.\n\n"),
                                                target("codex", ".codex/AGENTS.md", "Codex rules"),
                                                target("opencode", ".config/opencode/AGENTS.md", "oc"),
                                                target("gemini", ".gemini/GEMINI.md", "off", false)}));
    EXPECT_NE(saved.doc.created_at, kStamp);

    const cm::GetAgentDocStatus status{kUserDoc};
    // The disabled target is reported like the others, so there are four states here but three
    // results from the apply below.
    EXPECT_EQ(states(ask<sm::AgentDocStatus>(c, status)),
              (std::vector<State>{State::Missing, State::Missing, State::Missing, State::Missing}));

    auto applied = ask<sm::AgentDocApplied>(c, cm::ApplyAgentDoc{kUserDoc});
    EXPECT_EQ(applied.node_id, "standalone");
    ASSERT_EQ(applied.results.size(), 3u);
    for (const auto& r : applied.results) EXPECT_TRUE(r.written);
    // Apply ends a document with exactly one newline: "Be careful.\n\n" loses one and "Codex
    // rules" gains one.
    EXPECT_EQ(read_file(home / ".claude/CLAUDE.md"), "Be careful.\n");
    EXPECT_EQ(read_file(home / ".codex/AGENTS.md"), "Codex rules\n");
    EXPECT_EQ(read_file(home / ".config/opencode/AGENTS.md"), "oc\n");
    // Not even the parent directory of the disabled target is made.
    EXPECT_FALSE(fs::exists(home / ".gemini"));
    // InSync although the saved texts and the files differ in their final newlines: the comparison
    // does not count that as a change.
    EXPECT_EQ(states(ask<sm::AgentDocStatus>(c, status)),
              (std::vector<State>{State::InSync, State::InSync, State::InSync, State::Missing}));

    put(home / ".codex/AGENTS.md", "Codex rules, edited by hand\n");
    EXPECT_EQ(states(ask<sm::AgentDocStatus>(c, status)),
              (std::vector<State>{State::InSync, State::Diverged, State::InSync, State::Missing}));
    // Discovery reads the disk, not the saved document: codex comes back with the text edited by
    // hand.
    auto found = ask<sm::AgentDocDiscovered>(c, cm::DiscoverAgentDocs{kUser});
    const auto& files = found.files;
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[1].key, "codex");
    EXPECT_EQ(files[1].content, "Codex rules, edited by hand\n");
    // A known location is listed even when no file is there, with `exists` false, which is why the
    // list has four entries for three files.
    EXPECT_FALSE(files[2].exists);

    // A project document lands in the project's directory, creating what is missing.
    ask<sm::AgentDocSaved>(
        c, doc(project, project_scope(), {target("copilot", ".github/copilot-instructions.md", "Be brief.")}));
    cm::ApplyAgentDoc copilot{project};
    // Limits the apply to the named keys. Left unset, as in the apply above, it covers every
    // enabled target.
    copilot.targets = std::vector<std::string>{"copilot"};
    ask<sm::AgentDocApplied>(c, copilot);
    EXPECT_EQ(read_file(project_dir / ".github/copilot-instructions.md"), "Be brief.\n");
    auto unknown = ask<sm::AgentDocError>(
        c, cm::DiscoverAgentDocs{wire::AgentDocScope(wire::agent_doc_scope::Project{Uuid::new_v4()})});
    EXPECT_EQ(unknown.message, "project not found on this node");

    // After a restart the stored documents are still there.
    c.frames().close();
    daemon->stop();
    ASSERT_NO_FATAL_FAILURE(restart_daemon());
    // The restart ended the old connection, so the stored documents are asked for on a new one.
    TypedClient again(daemon->port(), kTestToken);
    // Two: the user document, and the project document that was saved under the project's own id.
    EXPECT_EQ(ask<sm::AgentDocs>(again, wire::ClientMessage(wire::ClientMessage::Kind::ListAgentDocs)).docs.size(), 2u);
}

// The removal of a document or asset this node holds no copy of keeps its mark all the same (a
// copy held elsewhere is not taken back in); a database that cannot keep it refuses the removal.
TEST_F(AgentDocsE2e, ARemovalOfWhatIsNotStoredKeepsItsMarkOrIsRefused) {
    // Neither id was ever saved, so the removals below find nothing to delete, yet are answered as
    // done with the id that was asked for.
    const Uuid doc_id = Uuid::new_v4(), asset_id = Uuid::new_v4();
    {
        TypedClient c(daemon->port(), kTestToken);
        EXPECT_EQ(ask<sm::AgentDocDeleted>(c, cm::DeleteAgentDoc{doc_id}).id, doc_id);
        EXPECT_EQ(ask<sm::AgentAssetDeleted>(c, cm::DeleteAgentAsset{asset_id}).id, asset_id);
        c.frames().close();
    }
    // The daemon has to be gone, and cleanly, before the test opens its database file and changes
    // the schema.
    ASSERT_EQ(daemon->stop(), 0);
    {
        auto conn = db::Connection::open((daemon->data_dir() / "data.sqlite3").string());
        // Ordering by kind puts agent_asset before agent_doc, which is the order of the expected
        // list.
        auto marks = conn.prepare("SELECT kind || ' ' || id FROM removal_marks ORDER BY kind");
        std::vector<std::string> kept;
        while (marks.step()) kept.push_back(marks.text(0));
        EXPECT_EQ(kept,
                  (std::vector<std::string>{"agent_asset " + asset_id.to_string(), "agent_doc " + doc_id.to_string()}));
        // Lets go of the finished SELECT before the schema is changed on the same connection.
        marks = db::Statement();
        // From now on no mark can be written, as on a full disk.
        conn.execute_batch(
            "CREATE TRIGGER no_marks BEFORE INSERT ON removal_marks BEGIN "
            "SELECT RAISE(ABORT, 'database or disk is full'); END;");
    }
    // The trigger is stored in the database file, so the restarted daemon meets it: each insert
    // into removal_marks is aborted with the text given to RAISE.
    ASSERT_NO_FATAL_FAILURE(restart_daemon());
    TypedClient c(daemon->port(), kTestToken);
    // The reply says why, not the operation twice.
    auto refused = ask<sm::AgentDocError>(c, cm::DeleteAgentDoc{Uuid::new_v4()});
    // rfind with position 0 can match only at the start, so this checks a prefix.
    EXPECT_EQ(refused.message.rfind("failed to delete agent doc: ", 0), 0u) << refused.message;
    EXPECT_NE(refused.message.find("database or disk is full"), std::string::npos) << refused.message;
    auto asset_refused = ask<sm::AgentAssetError>(c, cm::DeleteAgentAsset{Uuid::new_v4()});
    EXPECT_EQ(asset_refused.message.rfind("failed to delete agent asset: ", 0), 0u) << asset_refused.message;
    EXPECT_NE(asset_refused.message.find("database or disk is full"), std::string::npos) << asset_refused.message;
}

// Covers both guards: a path that is bad as text is refused when saved, while a path that only a
// link on disk leads outside is saved and then refused when applied.
TEST_F(AgentDocsE2e, PathsLeadingOutOfTheScopeWriteNothingOutside) {
    TypedClient c(daemon->port(), kTestToken);
    fs::create_symlink(outside, home / ".claude");  // a directory that leads out of the home
    // A file that is not the daemon's, at the very place where the claude target leads. It must
    // keep its text.
    put(outside / "CLAUDE.md", "not yours\n");
    ask<sm::AgentDocSaved>(
        c, doc(kUserDoc, kUser,
               {target("claude", ".claude/CLAUDE.md", "mine"), target("codex", ".codex/AGENTS.md", "ok")}));
    auto applied = ask<sm::AgentDocApplied>(c, cm::ApplyAgentDoc{kUserDoc});
    const auto& results = applied.results;
    // One blocked target does not fail the request or hold up the others: there is a result for
    // each, in the order they were saved.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_FALSE(results[0].written);
    // An absent error becomes an empty string, so a missing reason fails this check and does not
    // dereference an empty optional.
    EXPECT_EQ(results[0].error.value_or("").rfind(
                  "write destination is outside the managed scope or cannot be opened safely: ", 0),
              0u);
    EXPECT_TRUE(results[1].written);
    EXPECT_EQ(read_file(outside / "CLAUDE.md"), "not yours\n");

    auto status = ask<sm::AgentDocStatus>(c, cm::GetAgentDocStatus{kUserDoc});
    ASSERT_FALSE(status.targets.empty());
    // Status tells of the block without trying to write, in wording of its own.
    EXPECT_EQ(status.targets[0].apply_blocked_reason, "write destination resolves outside the managed scope");

    // The last one climbs out step by step: "a" goes down, the first ".." comes back to the scope
    // and the second leaves it. "./x" would stay inside, but is refused as well.
    for (const std::string bad : {"../escape.md", "/tmp/escape.md", "./x", "a/../../b"}) {
        auto refused = ask<sm::AgentAssetError>(c, asset(kUser, bad, "x"));
        EXPECT_EQ(refused.message, "unsafe asset path '" + bad + "'");
    }
    // Nothing is wrong with this path as text, so it is saved; that .claude leads outside matters
    // only once it is applied.
    auto linked = ask<sm::AgentAssetSaved>(c, asset(kUser, ".claude/skills/x.md", "x"));
    // The id is the same on every run, with a new home and a new daemon, so it cannot be a random
    // one.
    const Uuid linked_id = *Uuid::try_parse("ab965388-23de-8109-b8e6-7b6bc6eb6d19");
    EXPECT_EQ(linked.asset.id, linked_id);
    auto written = ask<sm::AgentAssetsApplied>(c, cm::ApplyAgentAssets{{linked_id}});
    ASSERT_FALSE(written.results.empty());
    EXPECT_FALSE(written.results[0].written);
    EXPECT_FALSE(fs::exists(outside / "skills"));
    // The one entry is the CLAUDE.md put there above.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

// A link that stays inside the scope is followed, by status and apply alike: the document lands
// in the file the link leads to, and the link stays a link.
TEST_F(AgentDocsE2e, LinksThatStayInsideTheScopeAreFollowed) {
    TypedClient c(daemon->port(), kTestToken);
    put(home / "docs/real.md", "old\n");
    fs::create_directories(home / ".claude");
    // A relative target is read from the directory that holds the link: ".claude/../docs/real.md"
    // is home/docs/real.md.
    fs::create_symlink("../docs/real.md", home / ".claude/CLAUDE.md");
    fs::create_directories(home / "shared/codex");
    fs::create_symlink("shared/codex", home / ".codex");  // a folder behind a link
    ask<sm::AgentDocSaved>(c, doc(kUserDoc, kUser,
                                  {target("claude", ".claude/CLAUDE.md", "through the link"),
                                   target("codex", ".codex/AGENTS.md", "in the folder")}));
    const cm::GetAgentDocStatus status{kUserDoc};
    const auto before = ask<sm::AgentDocStatus>(c, status);
    for (const auto& t : before.targets) EXPECT_FALSE(t.apply_blocked_reason) << t.key;
    auto applied = ask<sm::AgentDocApplied>(c, cm::ApplyAgentDoc{kUserDoc});
    for (const auto& r : applied.results) EXPECT_TRUE(r.written) << r.error.value_or("");
    EXPECT_EQ(read_file(home / "docs/real.md"), "through the link\n");
    // is_symlink looks at the link itself. A write that replaced the link with a regular file
    // would leave the right text at this path but fail here.
    EXPECT_TRUE(fs::is_symlink(home / ".claude/CLAUDE.md"));
    EXPECT_EQ(read_file(home / "shared/codex/AGENTS.md"), "in the folder\n");
    EXPECT_EQ(states(ask<sm::AgentDocStatus>(c, status)), (std::vector<State>{State::InSync, State::InSync}));
}

// A document and an asset go through the same links: those that stay inside the home (a
// ~/.claude kept among dotfiles) are followed to where they lead, by either; one that leaves the
// home, at any link of a chain, has neither written, nor anything made outside.
TEST_F(AgentDocsE2e, DocumentsAndAssetsFollowTheSameLinks) {
    TypedClient c(daemon->port(), kTestToken);
    ask<sm::AgentDocSaved>(c, doc(kUserDoc, kUser, {target("claude", ".claude/CLAUDE.md", "mine")}));
    // The document and the skill are saved once, before any link exists. The cases below change
    // only the disk and apply these same two again.
    const Uuid skill = ask<sm::AgentAssetSaved>(c, asset(kUser, ".claude/skills/x/SKILL.md", "skill")).asset.id;
    const std::string doc_file = ".claude/CLAUDE.md", skill_file = ".claude/skills/x/SKILL.md";
    struct Link {
        std::string at;      // beneath the home
        std::string target;  // "{home}" and "{outside}" stand for those folders
    };
    struct Case {
        std::string shape;
        std::vector<std::string> dirs;  // made beneath the home first
        std::vector<Link> links;
        // Expected landing places, given as the real path behind the links. An empty value means
        // the write must be refused.
        std::optional<std::string> doc_lands, skill_lands;  // beneath the home; none: refused
    } cases[] = {
        {"folder link, relative, inside",
         {"dotfiles/claude"},
         {{".claude", "dotfiles/claude"}},
         "dotfiles/claude/CLAUDE.md",
         "dotfiles/claude/skills/x/SKILL.md"},
        {"folder link, absolute, inside",
         {"dotfiles/claude"},
         {{".claude", "{home}/dotfiles/claude"}},
         "dotfiles/claude/CLAUDE.md",
         "dotfiles/claude/skills/x/SKILL.md"},
        {"folder link, chain inside to inside",
         {"dotfiles/claude"},
         {{".claude", "hop"}, {"hop", "{home}/dotfiles/claude"}},
         "dotfiles/claude/CLAUDE.md",
         "dotfiles/claude/skills/x/SKILL.md"},
        {"folder link, absolute, outside", {}, {{".claude", "{outside}"}}, std::nullopt, std::nullopt},
        {"folder link, relative, climbing out", {}, {{".claude", "../outside"}}, std::nullopt, std::nullopt},
        {"folder link, chain inside to inside to outside",
         {},
         {{".claude", "hop"}, {"hop", "hop2"}, {"hop2", "{outside}"}},
         std::nullopt,
         std::nullopt},
        {"folder link, dangling", {}, {{".claude", "dotfiles/missing"}}, std::nullopt, std::nullopt},
        {"file link, dangling, inside",
         {"notes", ".claude/skills/x"},
         {{doc_file, "../notes/claude.md"}, {skill_file, "../../../notes/skill.md"}},
         "notes/claude.md",
         "notes/skill.md"},
        {"file link, dangling, outside",
         {".claude/skills/x"},
         {{doc_file, "{outside}/claude.md"}, {skill_file, "{outside}/skill.md"}},
         std::nullopt,
         std::nullopt},
        {"file link, chain inside to outside",
         {".claude/skills/x"},
         {{doc_file, "../hop"}, {skill_file, "../../../hop"}, {"hop", "{outside}/both.md"}},
         std::nullopt,
         std::nullopt},
    };
    // Replaces at most one occurrence of each placeholder, in a copy. "{home}/dotfiles/claude"
    // becomes an absolute path; a target without a placeholder stays relative.
    auto expand = [&](std::string text) {
        for (auto [key, value] : {std::pair{"{home}", home.string()}, std::pair{"{outside}", outside.string()}})
            if (auto at = text.find(key); at != std::string::npos) text.replace(at, std::string(key).size(), value);
        return text;
    };
    cm::ApplyAgentDoc apply_doc{kUserDoc};
    apply_doc.targets = std::vector<std::string>{"claude"};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.shape);
        // Takes away whatever an earlier case or its apply may have left; a new case that plants
        // another name must add it here. remove_all deletes a link itself and not what it leads
        // to, so `outside` is emptied separately.
        for (const char* planted : {".claude", "dotfiles", "hop", "hop2", "notes"}) fs::remove_all(home / planted);
        fs::remove_all(outside);
        fs::create_directories(outside);
        // Directories come before links, as a link's parent must exist. A dangling file link works
        // only because "notes" is made here: apply creates the missing file, but not the missing
        // folder behind a folder link.
        for (const auto& d : k.dirs) fs::create_directories(home / d);
        for (const auto& l : k.links) fs::create_symlink(expand(l.target), home / l.at);

        auto doc_result = ask<sm::AgentDocApplied>(c, apply_doc).results;
        auto skill_result = ask<sm::AgentAssetsApplied>(c, cm::ApplyAgentAssets{{skill}}).results;
        ASSERT_EQ(doc_result.size(), 1u);
        ASSERT_EQ(skill_result.size(), 1u);
        EXPECT_EQ(doc_result[0].written, k.doc_lands.has_value()) << doc_result[0].error.value_or("");
        EXPECT_EQ(skill_result[0].written, k.skill_lands.has_value()) << skill_result[0].error.value_or("");
        // The document gains a final newline, whereas the asset is written byte for byte, as
        // "skill" without one.
        if (k.doc_lands) EXPECT_EQ(read_file(home / *k.doc_lands), "mine\n");
        if (k.skill_lands) EXPECT_EQ(read_file(home / *k.skill_lands), "skill");
        // Checked for the cases that stay inside too, and after both applies, so a file or folder
        // made on the way to a refusal is caught.
        EXPECT_TRUE(fs::is_empty(outside));
        // The links stay links.
        for (const auto& l : k.links) EXPECT_TRUE(fs::is_symlink(fs::symlink_status(home / l.at))) << l.at;
    }
}

// Follows a skill of two files and an agent file through save, status, apply, discovery and a
// restart, in the project scope.
TEST_F(AgentDocsE2e, SkillTreesAreSavedAppliedAndDiscovered) {
    TypedClient c(daemon->port(), kTestToken);
    std::vector<Uuid> ids;
    for (const auto& [rel, body] : std::vector<std::pair<std::string, std::string>>{
             {".claude/skills/review/SKILL.md", "---\nname: review\n---\nReview the diff.\n"},
             {".claude/skills/review/reference/checklist.md", "- tests\n- names\n"},
             {".claude/agents/reviewer.md", "You review."}}) {
        ids.push_back(ask<sm::AgentAssetSaved>(c, asset(project_scope(), rel, body)).asset.id);
    }
    // Assets are asked for by scope, with no ids, so the three items also show that each save made
    // an asset of its own.
    const cm::GetAgentAssetStatus asked{project_scope()};
    auto status = ask<sm::AgentAssetStatus>(c, asked);
    ASSERT_EQ(status.items.size(), 3u);
    for (const auto& i : status.items) EXPECT_EQ(i.state, State::Missing);

    auto applied = ask<sm::AgentAssetsApplied>(c, cm::ApplyAgentAssets{ids});
    for (const auto& r : applied.results) EXPECT_TRUE(r.written);
    EXPECT_EQ(read_file(project_dir / ".claude/skills/review/SKILL.md"), "---\nname: review\n---\nReview the diff.\n");
    EXPECT_EQ(read_file(project_dir / ".claude/skills/review/reference/checklist.md"), "- tests\n- names\n");
    // This text has no final newline, and none is added.
    EXPECT_EQ(read_file(project_dir / ".claude/agents/reviewer.md"), "You review.");

    status = ask<sm::AgentAssetStatus>(c, asked);
    for (const auto& i : status.items) EXPECT_EQ(i.state, State::InSync);

    // A stray file inside the skill's folder: discovery must still list three assets.
    put(project_dir / ".claude/skills/review/.DS_Store", "junk");
    auto found = ask<sm::AgentAssetsDiscovered>(c, cm::DiscoverAgentAssets{project_scope()});
    const auto& assets = found.assets;
    ASSERT_EQ(assets.size(), 3u);
    // The indexes rely on path order: "agents" comes before "skills", and "SKILL.md" before
    // "reference" because capitals sort first in byte order.
    EXPECT_EQ(assets[0].rel_path, ".claude/agents/reviewer.md");
    // It was saved as a Skill by the asset helper, yet is discovered as an Agent.
    EXPECT_EQ(assets[0].kind, wire::AgentAssetKind::Agent);
    EXPECT_EQ(assets[2].rel_path, ".claude/skills/review/reference/checklist.md");

    c.frames().close();
    daemon->stop();
    ASSERT_NO_FATAL_FAILURE(restart_daemon());
    TypedClient again(daemon->port(), kTestToken);
    EXPECT_EQ(
        ask<sm::AgentAssets>(again, wire::ClientMessage(wire::ClientMessage::Kind::ListAgentAssets)).assets.size(), 3u);
}

}  // namespace
}  // namespace velk::test
