// The daemon runs as root and writes into directories another account owns: team skill files,
// the notes vault's instruction files, chat workspaces. That account's links lead nowhere: what
// they point to stays as it was, nothing appears outside, and what the daemon creates belongs to
// the directory's owner.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "e2e/teams_fixture.hpp"

namespace velk::test::teams {
namespace {

namespace cm = wire::client_message;
namespace sm = wire::server_message;
using Kind = wire::ServerMessage::Kind;

cm::CreateTeam team_in(const fs::path& where) {
    cm::CreateTeam m;
    m.name = "alpha";
    m.working_dir = where.string();
    return m;
}

uid_t owner_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

class PlantedLinks : public TeamsE2e {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the daemon must run as root";
        const passwd* pw = ::getpwnam("nobody");
        if (!pw) GTEST_SKIP() << "no account nobody";
        other_ = pw->pw_uid;
        other_gid_ = pw->pw_gid;
        TeamsE2e::SetUp();
        // The other account reaches its own directory.
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        // What only root may touch, and a directory that belongs to the other account.
        outside_ = dir.path() / "root-only";
        fs::create_directories(outside_ / "dir");
        write_file(outside_ / "secret", "root's own");
        fs::permissions(outside_, fs::perms::owner_all);
        theirs_ = dir.path() / "theirs";
        make_theirs(theirs_);
    }
    void make_theirs(const fs::path& p) {
        fs::create_directories(p);
        ASSERT_EQ(::chown(p.c_str(), other_, other_gid_), 0);
    }
    void link(const fs::path& target, const fs::path& at) {
        fs::create_symlink(target, at);
        ASSERT_EQ(::lchown(at.c_str(), other_, other_gid_), 0);
    }
    // Nothing outside changed.
    void expect_outside_untouched() {
        EXPECT_EQ(read_file(outside_ / "secret"), "root's own");
        EXPECT_EQ(entries(outside_), 2u);
        EXPECT_EQ(entries(outside_ / "dir"), 0u);
    }

    uid_t other_ = 0;
    gid_t other_gid_ = 0;
    fs::path outside_, theirs_;
};

TEST_F(PlantedLinks, TeamSkillFilesNeverFollowTheWorkingDirectorysLinks) {
    make_theirs(theirs_ / ".velk");
    link(outside_ / "secret", theirs_ / ".velk" / "team.tmp");
    link(outside_ / "dir", theirs_ / ".claude");
    start_daemon();
    auto c = connect_typed();
    auto created = request<sm::TeamCreated>(*c, team_in(theirs_));
    // The files are written before the leader's session is created, so before this reply.
    ASSERT_TRUE(created.leader_session);
    const std::string leader = created.leader_session->id.to_string();

    expect_outside_untouched();
    // The snapshot is written, as a file of the directory's owner; the skill, which would go
    // through the linked .claude, is refused and the agent starts without it.
    const fs::path snapshot = theirs_ / ".velk" / "team.json";
    ASSERT_FALSE(fs::is_symlink(fs::symlink_status(snapshot)));
    EXPECT_EQ(at(read_file(snapshot), "session_id"), leader);
    EXPECT_EQ(owner_of(snapshot), other_);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(theirs_ / ".claude")));
    EXPECT_TRUE(wait_until([&] {
        const auto log = daemon->stderr_text();
        return log.find("failed to materialise team skill; continuing without it") != std::string::npos &&
               log.find("a symbolic link on the path was not followed") != std::string::npos;
    })) << daemon->stderr_text();
}

TEST_F(PlantedLinks, NotesSeedingNeverCreatesWhatADanglingLinkNames) {
    link(outside_ / "made-by-root.md", theirs_ / "AGENTS.md");
    start_daemon({}, "[notes]\nlocal_dir = " + toml_quoted(theirs_.string()) + "\n");
    auto c = connect_typed();
    request<sm::NoteList>(*c, cm::ListNotes{});

    expect_outside_untouched();
    // The link is an entry of its own and stays; the other instruction file is the owner's.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(theirs_ / "AGENTS.md")));
    EXPECT_EQ(read_file(theirs_ / "CLAUDE.md"),
              "# Notes vault\n\nSee @AGENTS.md for how to assist with this notes vault.\n");
    EXPECT_EQ(owner_of(theirs_ / "CLAUDE.md"), other_);
}

// The vault is the account's to replace: its link in the vault's place leads the daemon nowhere
// it could not go itself (there, a pull would have written the bucket's notes).
TEST_F(PlantedLinks, AVaultReplacedByTheAccountsLinkIsNotWrittenThrough) {
    link(outside_ / "dir", theirs_ / "vault");
    start_daemon({}, "[notes]\nlocal_dir = " + toml_quoted((theirs_ / "vault").string()) + "\n");
    auto c = connect_typed();
    cm::WriteNote job;
    job.path = "cron.d/job";
    job.content = "* * * * * root true\n";
    c->send(job);
    ASSERT_TRUE(c->next_matching(
        [](const wire::ServerMessage& m) { return wire::server_message_tag(m.kind()).starts_with("note_"); },
        std::chrono::seconds(60)));
    // The account cannot reach where its link leads: nor, for it, can the daemon.
    auto refused = request<sm::NoteError>(*c, cm::ListNotes{});
    EXPECT_NE(refused.message.find("Permission denied"), std::string::npos) << refused.message;
    expect_outside_untouched();
}

// A copied folder keeps a link that leads out of the vault as a link: a file only root may read
// never becomes a readable copy in the vault's owner's folder. One to a note of the vault is
// copied as that note.
TEST_F(PlantedLinks, CopiedNotesNeverCopyWhatALinkOutOfTheVaultShows) {
    make_theirs(theirs_ / "x");
    write_file(theirs_ / "x" / "plan.md", "plan");
    link("plan.md", theirs_ / "x" / "alias.md");
    link(outside_ / "secret", theirs_ / "x" / "secret.md");
    start_daemon({}, "[notes]\nlocal_dir = " + toml_quoted(theirs_.string()) + "\n");
    auto c = connect_typed();
    request<sm::NoteActionResult>(*c, cm::CopyNote{"x", "y", "c1", std::nullopt});
    EXPECT_EQ(read_file(theirs_ / "y" / "plan.md"), "plan");
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(theirs_ / "y" / "alias.md")));
    EXPECT_EQ(read_file(theirs_ / "y" / "alias.md"), "plan");
    ASSERT_TRUE(fs::is_symlink(fs::symlink_status(theirs_ / "y" / "secret.md")));
    EXPECT_EQ(fs::read_symlink(theirs_ / "y" / "secret.md"), outside_ / "secret");
    expect_outside_untouched();
}

TEST_F(PlantedLinks, ChatWorkspaceScaffoldsNeverFollowTheFoldersLinks) {
    link(outside_ / "dir", theirs_ / ".velk");
    link(outside_ / "made-by-root.md", theirs_ / "CLAUDE.md");
    start_daemon();
    auto c = connect_typed();
    auto refused = request<sm::Error>(*c, create_chat(theirs_));
    EXPECT_EQ(refused.message,
              "failed to create " + (theirs_ / ".velk").string() + ": a symbolic link on the path was not followed");
    expect_outside_untouched();

    // Without the linked folder the scaffold is written around the dangling link, as the owner's.
    fs::remove(theirs_ / ".velk");
    request<sm::ChatCreated>(*c, create_chat(theirs_));
    expect_outside_untouched();
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(theirs_ / "CLAUDE.md")));
    for (const char* p : {".velk", ".velk/instructions.md", ".claude/skills", "AGENTS.md"})
        EXPECT_EQ(owner_of(theirs_ / p), other_) << p;
}

// The workspace itself is the account's to replace: its link in the workspace's place leads
// the scaffold nowhere the account could not write.
TEST_F(PlantedLinks, AWorkspaceReplacedByTheAccountsLinkIsNotScaffoldedThrough) {
    link(outside_ / "dir", theirs_ / "ws");
    start_daemon();
    auto c = connect_typed();
    c->send(create_chat(theirs_ / "ws"));
    auto reply = c->next_matching(
        [](const wire::ServerMessage& m) { return m.kind() == Kind::ChatCreated || m.kind() == Kind::Error; },
        std::chrono::seconds(60));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind(), Kind::Error) << wire::serialize_server_message(*reply);
    expect_outside_untouched();
}

// What a workspace holds is read (to be stored, shown and replicated) with the rights of its
// account: its link put in the workspace's place once the chat runs shows nothing of a folder
// only root may read.
TEST_F(PlantedLinks, AWorkspaceIsCapturedWithItsAccountsRights) {
    const fs::path closed = dir.path() / "closed";
    fs::create_directories(closed / "design");
    write_file(closed / "design" / "leak.html", "root's own");
    fs::permissions(closed, fs::perms::owner_all);
    make_theirs(theirs_ / "ws");
    start_daemon();
    auto c = connect_typed();
    const Uuid id = request<sm::ChatCreated>(*c, create_chat(theirs_ / "ws")).chat.id;
    fs::rename(theirs_ / "ws", theirs_ / "ws-old");
    link(closed, theirs_ / "ws");
    write_file(theirs_ / "ws-old" / "touched.md", "a change for the watcher");
    auto mentions = [](const sm::ChatDesignScreens& s, const std::string& text) {
        return std::any_of(s.screens.begin(), s.screens.end(), [&](const wire::ChatDesignScreen& d) {
            return d.name.find(text) != std::string::npos || d.html.find(text) != std::string::npos;
        });
    };
    ASSERT_TRUE(wait_until(
        [&] {
            c->send(cm::GetChatDesignScreens{id});
            auto screens = c->read_until<sm::ChatDesignScreens>(std::chrono::seconds(30));
            return (screens && mentions(*screens, "leak.html")) ||
                   daemon->stderr_text().find("failed to replicate chat workspace change") != std::string::npos;
        },
        std::chrono::seconds(60)));
    c->send(cm::GetChatDesignScreens{id});
    auto screens = c->read_until<sm::ChatDesignScreens>(std::chrono::seconds(30));
    ASSERT_TRUE(screens);
    EXPECT_FALSE(mentions(*screens, "root's own")) << wire::serialize_server_message(*screens);
}

TEST_F(PlantedLinks, PastedFilesNeverFollowTheWorkspacesLinks) {
    start_daemon();
    auto c = connect_typed();
    const Uuid chat = request<sm::ChatCreated>(*c, create_chat(theirs_)).chat.id;
    const std::string id = chat.to_string();
    const std::string pasted_text = "pasted";
    const cm::SendChatMessage send{
        chat,
        "see attached",
        {},
        {wire::ChatFileUpload{"notes.txt", wire::Bytes(pasted_text.begin(), pasted_text.end())}}};
    link(outside_ / "dir", theirs_ / "attachments");
    auto refused = request<sm::Error>(*c, send);
    EXPECT_EQ(refused.message, "chat attachment directory resolves outside the chat workspace");
    expect_outside_untouched();

    // Without the link the file lands in the workspace, as the owner's.
    fs::remove(theirs_ / "attachments");
    c->send(send);
    // The user's line is pushed once its files are written; the file exists a moment earlier.
    ASSERT_TRUE(c->next<sm::ChatHistory>(
        [&](const sm::ChatHistory& h) {
            return h.chat.id == chat && std::any_of(h.lines.begin(), h.lines.end(), [](const std::string& l) {
                       return l.find("notes.txt") != std::string::npos;
                   });
        },
        std::chrono::seconds(60)))
        << daemon->stderr_text();
    const fs::path pasted = theirs_ / "attachments" / "chats" / id / "notes.txt";
    EXPECT_EQ(read_file(pasted), "pasted");
    for (const fs::path& p : {theirs_ / "attachments", pasted}) EXPECT_EQ(owner_of(p), other_) << p;
}

TEST_F(PlantedLinks, WorkerSandboxesNeverFollowTheLeadersLinks) {
    make_theirs(theirs_ / ".velk");
    link(outside_ / "dir", theirs_ / ".velk" / "sandboxes");
    start_daemon();
    auto c = connect_typed();
    const Uuid team = request<sm::TeamCreated>(*c, team_in(theirs_)).team.id;
    // The worker starts in the leader's directory instead, as when any checkout fails.
    request<sm::WorkerAssigned>(*c, assignment(team, "task"));
    EXPECT_TRUE(wait_until([&] {
        return daemon->stderr_text().find("worker worktree provisioning failed; falling back to leader cwd") !=
               std::string::npos;
    }));
    const std::string log = daemon->stderr_text();
    EXPECT_NE(log.find("create sandbox dir " + (theirs_ / ".velk" / "sandboxes").string()), std::string::npos) << log;
    EXPECT_NE(log.find("a symbolic link on the path was not followed"), std::string::npos) << log;
    expect_outside_untouched();
}

// A chat whose agent runs as an account with a home moves its workspace there: a link that
// account put in place of its chats folder leads the move nowhere.
class PlantedLinksInAHome : public PlantedLinks {
protected:
    void SetUp() override {
        PlantedLinks::SetUp();
        if (IsSkipped()) return;
        home_ = dir.path() / "home";
        std::string why;
        account_ = LocalAccount::create("pl", why, LocalAccount::Home::at(home_, true));
        ASSERT_TRUE(account_) << why;
        user_ = account_->name();
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    }
    void TearDown() override {
        PlantedLinks::TearDown();
        daemon.reset();
        account_.reset();
    }
    std::unique_ptr<LocalAccount> account_;
    std::string user_;
    fs::path home_;
};

TEST_F(PlantedLinksInAHome, AWorkspaceMovedIntoTheHomeNeverFollowsItsLinks) {
    fs::create_symlink(outside_ / "dir", home_ / "velk-chats");
    ASSERT_EQ(::lchown((home_ / "velk-chats").c_str(), account_->uid(), account_->gid()), 0);
    start_daemon({}, "default_session_user = " + toml_quoted(user_) + "\n");
    auto c = connect_typed();
    const auto ws = daemon->data_dir() / "chat-workspaces" / "plan-ws";
    auto refused = request<sm::Error>(*c, create_chat(ws));
    EXPECT_NE(refused.message.find("failed to create " + (home_ / "velk-chats").string() +
                                   ": a symbolic link on the path was not followed"),
              std::string::npos)
        << refused.message;
    expect_outside_untouched();
    EXPECT_TRUE(fs::exists(ws / ".velk" / "instructions.md"));
}

}  // namespace
}  // namespace velk::test::teams
