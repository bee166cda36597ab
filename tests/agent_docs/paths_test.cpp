// Ids, the plain-component rule and the managed-scope check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "agent_docs/doc_fixtures.hpp"
#include "daemon/agent_docs/agent_doc_tables.hpp"
#include "daemon/agent_docs/scope_paths.hpp"
#include "support/test_support.hpp"

namespace velk::agent_docs {
namespace {

namespace fs = std::filesystem;
using velk::test::TempDir;

TEST(AgentDocIds, AssetIdsAreFixedByScopeAndPath) {
    EXPECT_EQ(derive_agent_asset_id(user_scope(), "abc").to_string(), "f1066300-5e56-8428-a842-802e8c58563e");
    EXPECT_EQ(derive_agent_asset_id(user_scope(), ".claude/skills/x.md").to_string(),
              "ab965388-23de-8109-b8e6-7b6bc6eb6d19");
    const Uuid p1 = Uuid::new_v4(), p2 = Uuid::new_v4();
    auto a = derive_agent_asset_id(project_scope(p1), "abc");
    EXPECT_NE(a, derive_agent_asset_id(user_scope(), "abc"));
    EXPECT_NE(a, derive_agent_asset_id(project_scope(p2), "abc"));
    EXPECT_EQ(a, derive_agent_asset_id(project_scope(p1), "abc"));
}

TEST(AgentDocIds, DocumentIdFollowsScope) {
    EXPECT_EQ(agent_doc_id_for_scope(user_scope()).to_string(), "11f70d0c-0a9e-4d0c-a9e4-d0ca9e4d0ca9");
    const Uuid p = Uuid::new_v4();
    EXPECT_EQ(agent_doc_id_for_scope(project_scope(p)), p);
    EXPECT_EQ(agent_doc_target_table(user_scope()).size(), 4u);
    EXPECT_EQ(agent_doc_target_table(project_scope(p)).front().key, "codex");
    EXPECT_EQ(agent_asset_provider_dirs(user_scope()).size(), 12u);
    EXPECT_EQ(agent_asset_provider_dirs(project_scope(p)).size(), 13u);
}

TEST(PlainComponents, RefusesRootsDotsAndParents) {
    struct Case {
        const char* path;
        bool safe;
    };
    const Case cases[] = {
        {"../x", false},
        {"a/../b", false},
        {"/x", false},
        {"./x", false},
        {".", false},
        {"\\x", false},
        {"a\\..\\b", false},
        {"..", false},
        {"a//b", true},
        {"a/./b", true},
        {".claude/agents/reviewer.md", true},
        {"", true},
        {"a/b/", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_safe_asset_rel_path(c.path), c.safe) << c.path;
    EXPECT_EQ(*plain_components("a//./b\\c/"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ManagedScope, ResolvesMissingPathsInsideAndLinksOutside) {
    TempDir tmp;
    const fs::path root = tmp.path() / "app";
    fs::create_directories(root / "sub");
    fs::create_directories(tmp.path() / "app2");

    auto inside = resolve_in_managed_scope(root.string(), join_scope_path(root.string(), "new/dir/file.md"));
    EXPECT_FALSE(inside.error) << *inside.error;
    EXPECT_EQ(*inside.location, (fs::canonical(root) / "new/dir/file.md").string());

    fs::create_symlink("../../elsewhere", root / "sub" / "link.md");
    auto link = resolve_in_managed_scope(root.string(), (root / "sub" / "link.md").string());
    EXPECT_EQ(link.error.value_or(""), "symbolic link target resolves outside the managed scope");

    fs::create_symlink(tmp.path() / "app2", root / "dirlink");
    auto through = resolve_in_managed_scope(root.string(), (root / "dirlink" / "x").string());
    EXPECT_EQ(through.error.value_or(""), "write destination resolves outside the managed scope");

    auto sibling = resolve_in_managed_scope(root.string(), (tmp.path() / "app2" / "x").string());
    EXPECT_EQ(sibling.error.value_or(""), "write destination resolves outside the managed scope");

    auto climbing = resolve_in_managed_scope(root.string(), (root / "missing/../../../etc/passwd").string());
    EXPECT_EQ(climbing.error.value_or(""), "write destination resolves outside the managed scope");

    auto no_root = resolve_in_managed_scope((tmp.path() / "nope").string(), (tmp.path() / "nope/x").string());
    EXPECT_EQ(no_root.error.value_or("").rfind("cannot safely resolve managed scope root: No such file", 0), 0u);
}

}  // namespace
}  // namespace velk::agent_docs
