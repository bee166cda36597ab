// Team skill files in a member's working directory: the snapshot, the layouts per provider, and
// managed files that are replaced only while they are still the daemon's own copy.
#include <gtest/gtest.h>

#include <fstream>

#include "daemon/agents/skills/managed_file.hpp"
#include "daemon/agents/skills/skill_documents.hpp"
#include "daemon/agents/skills/team_skill.hpp"
#include "support/test_support.hpp"
#include "util/sha256.hpp"
#include "wire/json/reader.hpp"

namespace velk::agents::skills {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps each byte as stored, since the tests compare digests and exact text. A path
// that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// The stream is a temporary, so it is flushed and closed at the end of the statement, and the next
// line of a test can already read the text.
void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// The steps share one directory and build on each other: each starts from the file and sidecar the
// step before it left. The sidecar sits under .velk at the same relative path, with .sha256 added
// to the file name.
TEST(ManagedFile, SidecarsDecideWhetherTheFileIsStillOurs) {
    test::TempDir dir;
    const fs::path w = dir.path();
    const WorkingDir wd(w);
    const platform::Components names{".claude", "settings.json"};
    const fs::path file = w / ".claude" / "settings.json";
    const fs::path sidecar = w / ".velk" / ".claude" / "settings.json.sha256";
    EXPECT_EQ(wd.at(sidecar_names(names)), sidecar);

    // Absent: file and sidecar written; the sidecar is the bare digest.
    write_managed_skill_file(wd, names, "v1");
    EXPECT_EQ(slurp(file), "v1");
    EXPECT_EQ(slurp(sidecar), sha256_hex("v1"));
    // The sidecar lives under .velk, so settings.json must be the only entry here.
    EXPECT_EQ(std::distance(fs::directory_iterator(w / ".claude"), fs::directory_iterator()), 1)
        << "a temporary file stayed";

    // The file holds "v1" in each case, so the sidecar is judged against the digest of "v1", not
    // of the "v2" being offered. Whitespace after the digest is ignored, while an empty, blank,
    // missing or different sidecar makes the file the user's.
    struct Case {
        std::string sidecar;  // "-" removes it
        bool replaced;
    } cases[] = {
        {sha256_hex("v1") + "\n  ", true}, {"", false}, {"   ", false}, {"-", false}, {"0000", false},
    };
    for (const auto& c : cases) {
        // File and sidecar are both put back each time, because the first case replaces the file
        // with "v2" and a write also renews the sidecar.
        put(file, "v1");
        if (c.sidecar == "-")
            fs::remove(sidecar);
        else
            put(sidecar, c.sidecar);
        write_managed_skill_file(wd, names, "v2");
        EXPECT_EQ(slurp(file), c.replaced ? "v2" : "v1") << c.sidecar;
    }
    // An upper-case digest is not the one we wrote.
    put(file, "v1");
    std::string upper = sha256_hex("v1");
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    put(sidecar, upper);
    write_managed_skill_file(wd, names, "v2");
    EXPECT_EQ(slurp(file), "v1");

    // The user deleted the file: it is ours again.
    fs::remove(file);
    write_managed_skill_file(wd, names, "v3");
    EXPECT_EQ(slurp(file), "v3");
    EXPECT_EQ(slurp(sidecar), sha256_hex("v3"));

    // A link the user put in its place is theirs, even when the sidecar matches what it shows.
    test::TempDir outside;
    // The text is "v3" on purpose: the last write left the digest of "v3" in the sidecar, so a
    // check by digest alone would allow the replacement.
    put(outside.path() / "theirs", "v3");
    fs::remove(file);
    fs::create_symlink(outside.path() / "theirs", file);
    write_managed_skill_file(wd, names, "v4");
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(slurp(outside.path() / "theirs"), "v3");
}

// Two kinds of link are tried: a directory on the way to the target, and a file lying beside the
// target.
TEST(ManagedFile, NoLinkInTheWorkingDirectoryIsFollowed) {
    test::TempDir dir, outside;
    const fs::path w = dir.path();
    fs::create_directories(w / ".velk");
    put(outside.path() / "root-only", "secret");
    fs::create_symlink(outside.path(), w / ".claude");
    // A writer that opened a temporary file of this name without refusing links would overwrite
    // root-only.
    fs::create_symlink(outside.path() / "root-only", w / ".velk" / "team.tmp");
    const WorkingDir wd(w);
    try {
        write_managed_skill_file(wd, {".claude", "skills", "velk-team", "SKILL.md"}, "x");
        // FAIL returns from the test, so the second half runs only if the first write was refused.
        FAIL() << "wrote through a linked directory";
    } catch (const Error& e) {
        // The refusal comes while the parent directories are being made, before SKILL.md is
        // touched. The message names the whole directory wanted, not the component that is the
        // link.
        EXPECT_EQ(std::string(e.what()), "create_dir_all " + (w / ".claude/skills/velk-team").string() +
                                             ": a symbolic link on the path was not followed");
    }
    write_file_atomic(wd, {".velk", "team.json"}, "{}");
    EXPECT_EQ(slurp(w / ".velk" / "team.json"), "{}");
    EXPECT_EQ(slurp(outside.path() / "root-only"), "secret");
    // Still just root-only: no skills directory was created through the .claude link before the
    // refusal.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
}

// The provider id is passed on exactly as given, because its letter case affects the layout
// chosen. The ids are fixed and differ from the session id used below.
TeamSkillContext context(std::string provider, bool leader) {
    TeamSkillContext c;
    c.team_name = "alpha";
    c.provider_id = std::move(provider);
    c.daemon_socket = "ws://127.0.0.1:7777/ws";
    c.team_id = Uuid::parse("11111111-2222-3333-4444-555555555555");
    c.leader_session_id = Uuid::parse("aaaaaaaa-2222-3333-4444-555555555555");
    c.leader = leader;
    return c;
}

TEST(TeamSkill, WritesSnapshotSkillAndClaudeSettings) {
    test::TempDir dir;
    const fs::path w = dir.path();
    // Differs from the leader's id in the context, so the check on session_id shows that the
    // snapshot takes the member's own id.
    auto session = Uuid::parse("bbbbbbbb-2222-3333-4444-555555555555");
    // The two branch variables disagree on purpose, and the index is given under one prefix only.
    // The snapshot must settle on "p" for both branch names and write the index "1" under both
    // prefixes.
    EnvMap env = {
        {"VELK_TEAM_ID", "t"}, {"VELK_WORKER_INDEX", "1"}, {"VELK_WORKER_BRANCH", "b"}, {"PELORA_WORKER_BRANCH", "p"}};
    materialise_team_skill(w, context("claude", false), session, env);

    std::string snapshot = slurp(w / ".velk" / "team.json");
    EXPECT_NE(snapshot.back(), '\n');
    auto v = json::parse(snapshot);
    EXPECT_EQ(v.find("role")->as_string(), "worker");
    EXPECT_EQ(v.find("session_id")->as_string(), "bbbbbbbb-2222-3333-4444-555555555555");
    // The time is in UTC with a numeric offset, not a trailing "Z".
    EXPECT_TRUE(v.find("created_at")->as_string().ends_with("+00:00"));
    // The match runs from the opening brace of the block to the end of the object, so it also
    // fixes the sorted keys, the two-space indent, the block's place at the end and the absence of
    // VELK_TEAM_ID.
    EXPECT_NE(
        snapshot.find("  \"workspace\": {\n    \"PELORA_WORKER_BRANCH\": \"p\",\n    \"PELORA_WORKER_INDEX\": \"1\",\n"
                      "    \"VELK_WORKER_BRANCH\": \"p\",\n    \"VELK_WORKER_INDEX\": \"1\"\n  }\n}"),
        std::string::npos)
        << snapshot;

    EXPECT_EQ(slurp(w / ".claude" / "skills" / "velk-team" / "SKILL.md"), skill_md());
    EXPECT_TRUE(skill_md().starts_with("---\nname: velk-team\n"));
    EXPECT_EQ(slurp(w / ".claude" / "skills" / "velk-team" / "coordinator.md"), coordinator_md());
    auto settings = json::parse(slurp(w / ".claude" / "settings.json"));
    const auto& hook = settings.find("hooks")->find("Stop")->as_array()[0].find("hooks")->as_array()[0];
    // The program's path is quoted, so no path can smuggle in a command of its own.
    EXPECT_TRUE(hook.find("command")->as_string().starts_with("'")) << hook.find("command")->as_string();
    // Only the path is inside the quotes; the arguments follow the closing quote, so the shell
    // still sees them as separate words.
    EXPECT_TRUE(hook.find("command")->as_string().ends_with("' internal stop"));

    // A leader in another layout; a user's own settings file stays, the team's settings going
    // into the local one beside it.
    test::TempDir other;
    put(other.path() / ".claude" / "settings.json", "{\"mine\":true}");
    // The mixed-case id gets the .claude layout, whereas "openrouter" in the loop below gets
    // .velk/skills: the id is matched by exact case.
    materialise_team_skill(other.path(), context("OpenRouter", true), session, {});
    EXPECT_EQ(slurp(other.path() / ".claude" / "settings.json"), "{\"mine\":true}");
    // The first directory belongs to a worker and this one to a leader under another provider id,
    // so equal text means the settings depend on neither.
    EXPECT_EQ(slurp(other.path() / ".claude" / "settings.local.json"), slurp(w / ".claude" / "settings.json"));
    EXPECT_TRUE(fs::exists(other.path() / ".claude" / "skills" / "velk-team" / "SKILL.md"));
    // Without worker variables the block is still written, as an empty object.
    EXPECT_NE(slurp(other.path() / ".velk" / "team.json").find("\"workspace\": {}"), std::string::npos);
    for (auto [provider, dir_name] :
         std::vector<std::pair<std::string, std::string>>{{"openrouter", ".velk/skills/velk-team"},
                                                          {"opencode", ".opencode/skills/velk-team"},
                                                          {"codex", ".codex/skills/velk-team"}}) {
        // A fresh directory for each provider, so a .claude found afterwards could only come from
        // this call.
        test::TempDir d;
        materialise_team_skill(d.path(), context(provider, true), session, {});
        EXPECT_TRUE(fs::exists(d.path() / dir_name / "coordinator.md")) << provider;
        EXPECT_FALSE(fs::exists(d.path() / ".claude")) << provider;
    }
}

}  // namespace
}  // namespace velk::agents::skills
