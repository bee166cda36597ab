// The asset library: derived ids, discovery under provider directories, status and apply.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent_docs/doc_fixtures.hpp"
#include "daemon/agent_docs/agent_asset_service.hpp"
#include "daemon/agent_docs/agent_doc_store.hpp"
#include "daemon/agent_docs/agent_doc_tables.hpp"
#include "daemon/db/database.hpp"
#include "support/single_reply.hpp"
#include "support/test_support.hpp"

namespace velk::agent_docs {
namespace {

namespace fs = std::filesystem;
namespace sm = wire::server_message;
using velk::test::read_file;
using velk::test::TempDir;

wire::client_message::SaveAgentAsset save(wire::AgentDocScope scope, std::string rel, std::string content,
                                          wire::AgentAssetKind kind = wire::AgentAssetKind::Skill) {
    return {std::move(scope), kind, std::move(rel), std::move(content)};
}

// Folds a reply into one string so that a table can expect success and failure alike: an error
// gives its message, another reply its kind in angle brackets, as in "<AgentAssetSaved>".
std::string outcome(const auto& answer) {
    const wire::ServerMessage& m = test::single_reply(answer);
    if (const auto* e = m.get_if<sm::AgentAssetError>()) return e->message;
    return "<" + std::string(m.kind_name()) + ">";
}

class AssetServiceTest : public ::testing::Test {
protected:
    // Declared first, so it is destroyed last: the database file lies inside it and is closed
    // before the directory goes.
    TempDir tmp;
    std::shared_ptr<db::Database> db = db::Database::open(tmp.path() / "data.sqlite3");
    fs::path home = tmp.path() / "home";
    fs::path project_dir = tmp.path() / "project";
    Uuid project = Uuid::new_v4();
    // Knows a single project. Another project id gives nullopt, which apply reports as an error
    // for that asset, and the user scope resolves to home.
    ScopeRootFn roots = [this](const wire::AgentDocScope& scope) -> std::optional<std::string> {
        if (auto* p = scope.get_if<wire::agent_doc_scope::Project>())
            return p->project_id == project ? std::optional(project_dir.string()) : std::nullopt;
        return home.string();
    };
    void SetUp() override {
        fs::create_directories(home);
        fs::create_directories(project_dir);
    }
    // For saves that are bound to be accepted: the reply is dereferenced as AgentAssetSaved
    // without a check, so a refused save must go through outcome() instead.
    Uuid saved_id(const wire::client_message::SaveAgentAsset& r) {
        return handle_save_agent_asset(*db, r).get_if<sm::AgentAssetSaved>()->asset.id;
    }
};

TEST_F(AssetServiceTest, SaveRefusesLargeThenUnsafeAndUpdatesInPlace) {
    // One byte over the limit: 262145 against 262144. The last case below holds exactly 262144 and
    // is accepted.
    const std::string big(AGENT_ASSET_MAX_BYTES + 1, 'x');
    struct Case {
        std::string rel, content, expected;
    };
    // The first case breaks both rules and expects the size message, which fixes the order of the
    // checks. A ".." anywhere, a leading "/" and a leading "." component are refused, while an
    // empty path, a doubled slash and a "." in the middle are accepted.
    const Case cases[] = {
        {"../x", big, "asset exceeds 262144 bytes"},
        {"../x", "", "unsafe asset path '../x'"},
        {"a/../b", "", "unsafe asset path 'a/../b'"},
        {"/x", "", "unsafe asset path '/x'"},
        {"./x", "", "unsafe asset path './x'"},
        {".", "", "unsafe asset path '.'"},
        {"a//b", "", "<AgentAssetSaved>"},
        {"a/./b", "", "<AgentAssetSaved>"},
        {"", "", "<AgentAssetSaved>"},
        {".claude/agents/reviewer.md", std::string(AGENT_ASSET_MAX_BYTES, 'x'), "<AgentAssetSaved>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(handle_save_agent_asset(*db, save(user_scope(), c.rel, c.content))), c.expected) << c.rel;

    auto first = handle_save_agent_asset(*db, save(user_scope(), "abc", "one")).get_if<sm::AgentAssetSaved>()->asset;
    // The id is spelled out because it is derived, not random: the same scope and path must give
    // this value on every run. A change to the derivation shows up here.
    EXPECT_EQ(first.id.to_string(), "f1066300-5e56-8428-a842-802e8c58563e");
    auto second = handle_save_agent_asset(*db, save(user_scope(), "abc", "two", wire::AgentAssetKind::Command))
                      .get_if<sm::AgentAssetSaved>()
                      ->asset;
    // The second save changes content and kind but not scope or path, so it lands on the same row
    // and keeps its creation time. The kind is therefore no part of the id.
    EXPECT_EQ(second.id, first.id);
    EXPECT_EQ(second.created_at, first.created_at);
    EXPECT_EQ(db_load_agent_asset(*db, first.id)->content, "two");
    EXPECT_EQ(db_load_agent_asset(*db, first.id)->kind, wire::AgentAssetKind::Command);
    saved_id(save(project_scope(project), "abc", "p"));
    // Four accepted cases from the table, "abc" in the user scope and "abc" in the project make 6.
    // "a//b" and "a/./b" count separately, so paths are not normalised to one spelling, and the
    // same path in two scopes gives two assets.
    EXPECT_EQ(handle_list_agent_assets(*db).get_if<sm::AgentAssets>()->assets.size(), 6u);
    EXPECT_EQ(db_list_agent_assets_in_scope(*db, project_scope(project)).size(), 1u);
    // Deleting an id that was never stored still answers with success.
    EXPECT_TRUE(handle_delete_agent_asset(*db, Uuid::new_v4()).get_if<sm::AgentAssetDeleted>());
}

TEST_F(AssetServiceTest, DiscoveryReadsProviderTreesSortedAndCapped) {
    put(home / ".claude/skills/review/SKILL.md", "# review\n");
    put(home / ".claude/skills/review/empty.txt", "");
    // The length is passed because the bytes include a NUL, at which a plain literal would be cut
    // short. 0xff cannot occur in UTF-8, so the file counts as binary.
    put(home / ".claude/skills/review/blob.bin", std::string("\xff\xfe\x00", 3));
    put(home / ".claude/skills/big.md", std::string(AGENT_ASSET_MAX_BYTES + 1, 'x'));
    put(home / ".claude/skills/.DS_Store", "junk");
    put(home / ".claude/skills/.git/config", "junk");
    put(home / ".codex/prompts/fix.md", "fix");
    put(tmp.path() / "outside.md", "secret");
    fs::create_directories(home / ".claude/commands");
    // The link sits in a directory that discovery does read, yet it is missing from the expected
    // list: files behind links that lead out are not offered.
    fs::create_symlink(tmp.path() / "outside.md", home / ".claude/commands/linked.md");

    // The reply needs a name of its own, since get_if returns a pointer into it that is used for
    // the rest of the checks.
    auto found_reply = find_agent_asset_files("standalone", user_scope(), home.string());
    auto found = found_reply.get_if<sm::AgentAssetsDiscovered>();
    ASSERT_TRUE(found);
    std::vector<std::string> rels;
    for (const auto& a : found->assets) rels.push_back(a.rel_path);
    // Order is by the bytes of the relative path, so the capital S of SKILL.md comes before
    // blob.bin. The indexes used below rely on this order: 0 is the oversized file, 2 the binary
    // one, 3 the empty one and 4 the Codex prompt.
    EXPECT_EQ(rels, (std::vector<std::string>{".claude/skills/big.md", ".claude/skills/review/SKILL.md",
                                              ".claude/skills/review/blob.bin", ".claude/skills/review/empty.txt",
                                              ".codex/prompts/fix.md"}));
    // An oversized file is still listed, but without content and without being called binary.
    const auto& big = found->assets[0];
    EXPECT_TRUE(big.too_large);
    EXPECT_FALSE(big.binary);
    EXPECT_FALSE(big.content);
    EXPECT_TRUE(found->assets[2].binary);
    EXPECT_EQ(found->assets[3].content.value_or("<none>"), "");
    EXPECT_EQ(found->assets[4].kind, wire::AgentAssetKind::Command);
    EXPECT_EQ(found->assets[4].provider_label, "Codex");
    EXPECT_EQ(found->assets[1].abs_path, home.string() + "/.claude/skills/review/SKILL.md");

    // More files than the limit lets through. The names sort as text, with c10.md ahead of c2.md,
    // so creation order would not pass the sortedness check below.
    for (int i = 0; i < 1005; ++i) put(project_dir / ".cursor/commands" / ("c" + std::to_string(i) + ".md"), "x");
    auto many_reply = find_agent_asset_files("n", project_scope(project), project_dir.string());
    auto many = many_reply.get_if<sm::AgentAssetsDiscovered>();
    EXPECT_EQ(many->assets.size(), AGENT_ASSET_DISCOVERY_LIMIT);
    EXPECT_TRUE(std::is_sorted(many->assets.begin(), many->assets.end(),
                               [](const auto& a, const auto& b) { return a.rel_path < b.rel_path; }));
    // A root without provider directories gives an empty list, not an error.
    fs::create_directories(tmp.path() / "bare");
    EXPECT_TRUE(find_agent_asset_files("n", user_scope(), (tmp.path() / "bare").string())
                    .get_if<sm::AgentAssetsDiscovered>()
                    ->assets.empty());
}

TEST_F(AssetServiceTest, ApplyWritesEachAssetBeneathItsOwnScopeAndStatusCompares) {
    const Uuid skill = saved_id(save(user_scope(), ".claude/skills/review/SKILL.md", "skill body"));
    const Uuid command = saved_id(save(project_scope(project), ".claude/commands/go.md", "go"));
    // Saving does not ask whether the project exists; the unknown project is noticed when apply
    // looks up its root.
    const Uuid orphan = saved_id(save(project_scope(Uuid::new_v4()), "x.md", "x"));
    const Uuid unknown = Uuid::new_v4();

    auto status_of = [&] {
        return compute_agent_asset_status(*db, "n", user_scope(), home.string()).get_if<sm::AgentAssetStatus>()->items;
    };
    auto status = status_of();
    // Three assets are stored, but status covers just the scope asked for, and the user scope
    // holds one.
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].state, wire::AgentDocTargetState::Missing);

    // Results come one for each id, in the order of the request. The repeated skill is written
    // again and not merged, which makes five results, and the two failures in the middle do not
    // stop the last write.
    auto applied = apply_agent_assets(*db, "n", {skill, command, unknown, orphan, skill}, roots)
                       .get_if<sm::AgentAssetsApplied>()
                       ->results;
    ASSERT_EQ(applied.size(), 5u);
    EXPECT_TRUE(applied[0].written);
    EXPECT_TRUE(applied[1].written);
    EXPECT_EQ(applied[2].error.value_or(""), "asset not found");
    // There is no stored row to take a path from, so it stays empty.
    EXPECT_EQ(applied[2].rel_path, "");
    EXPECT_EQ(applied[3].error.value_or(""), "project not found on this node");
    EXPECT_TRUE(applied[4].written);
    EXPECT_EQ(read_file(home / ".claude/skills/review/SKILL.md"), "skill body");
    EXPECT_EQ(read_file(project_dir / ".claude/commands/go.md"), "go");
    EXPECT_FALSE(fs::exists(home / ".claude/commands/go.md"));

    status = status_of();
    EXPECT_EQ(status[0].state, wire::AgentDocTargetState::InSync);
    // Assets are compared byte for byte: an added CRLF is enough to diverge, and the disk content
    // comes back untouched in current.
    put(home / ".claude/skills/review/SKILL.md", "skill body\r\n");
    status = status_of();
    EXPECT_EQ(status[0].state, wire::AgentDocTargetState::Diverged);
    EXPECT_EQ(status[0].current.value_or(""), "skill body\r\n");
    // A file that is not valid UTF-8 is reported as Missing, although it exists on disk.
    put(home / ".claude/skills/review/SKILL.md", "\xff");
    status = status_of();
    EXPECT_EQ(status[0].state, wire::AgentDocTargetState::Missing);

    // A directory in place of the file, and a link leading out, are refused without writing.
    fs::remove_all(project_dir / ".claude/commands");
    // The target name itself is now a directory, so the failure comes from replacing the file and
    // not from creating its parents.
    fs::create_directories(project_dir / ".claude/commands/go.md");
    auto into_dir = apply_agent_assets(*db, "n", {command}, roots).get_if<sm::AgentAssetsApplied>()->results;
    EXPECT_EQ(into_dir[0].error.value_or(""), "Is a directory (os error 21)");
    fs::remove_all(home / ".claude");
    fs::create_directories(tmp.path() / "elsewhere");
    // Here a parent directory is the link. The write has to fail before anything is created on the
    // far side, which is why the link's target must still be empty.
    fs::create_symlink(tmp.path() / "elsewhere", home / ".claude");
    auto through = apply_agent_assets(*db, "n", {skill}, roots).get_if<sm::AgentAssetsApplied>()->results;
    EXPECT_FALSE(through[0].written);
    EXPECT_TRUE(fs::is_empty(tmp.path() / "elsewhere"));
}

}  // namespace
}  // namespace velk::agent_docs
