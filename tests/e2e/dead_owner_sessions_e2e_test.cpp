// Three real velkd processes, in a network namespace of the test's own so that nftables can keep
// what one member says from reaching another: a session's owner is killed with -9 while its last
// change of the session has not been read by one member yet, and comes back. That member hears
// from the owner's new run that the session died (by its snapshot, or by its removal of the
// session where the member passes that snapshot over), and only then reads the dead run's last
// change, as a member cut off when the owner died reads what the dead process sent once the cut
// heals. The session stays gone everywhere.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include "e2e/cluster_steps.hpp"
#include "support/cluster_fixture.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "support/velkd_process.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
namespace cm = wire::client_message;
namespace sm = wire::server_message;

class DeadOwnerSessionsE2e : public ::testing::Test {
protected:
    void SetUp() override {
        if (!enter_own_network() || !run_shell("nft list tables > /dev/null 2>&1"))
            GTEST_SKIP() << "needs a network namespace of its own with nftables";
        TestCluster::Options o;
        o.token = kTestToken;
        o.cluster_token = kTestClusterToken;
        o.binary = VELKD_TESTING_BINARY;
        cluster_.emplace(o);
        ASSERT_TRUE(cluster_->start_all());
        // The owner's id is below the member's: the member follows the connection the owner's new
        // run dials, and reads the old one to its end.
        std::array<int, 3> by_id{0, 1, 2};
        std::sort(by_id.begin(), by_id.end(),
                  [&](int x, int y) { return cluster_->node(x).id < cluster_->node(y).id; });
        owner_ = by_id[0];
        other_ = by_id[1];
        member_ = by_id[2];
        release();
    }

    // The member stores a change a peer sent only while the file exists; its log tells each
    // message it reads. Its links begin with the owner's snapshot of the moment.
    void restart_member() {
        ASSERT_TRUE(cluster_->restart(member_, {{"VELKD_TEST_PEER_CHANGE_WAITS_FOR", hold_.file.string()},
                                                {"SPDLOG_LEVEL",
                                                 "info,velk_daemon::cluster::node=debug,"
                                                 "velk_daemon::cluster::transport=trace"}}));
    }

    void hold() { std::filesystem::remove(hold_.file); }
    void release() { std::ofstream(hold_.file).put('\n'); }
    bool nft(const std::string& commands) {
        const auto file = scratch_.path() / "rules.nft";
        write_file(file, commands);
        return run_shell("nft -f " + file.string());
    }

    struct Socket {
        int local = 0;
        int remote = 0;
        long unread = 0, unsent = 0;
        pid_t pid = 0;
    };
    std::vector<Socket> sockets() {
        const auto out = scratch_.path() / "ss.txt";
        if (!run_shell("ss -Htnp state established > " + out.string())) return {};
        const auto port = [](const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); };
        std::vector<Socket> found;
        std::istringstream in(read_file(out));
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string unread, unsent, local, remote;
            fields >> unread >> unsent >> local >> remote;
            const auto pid = line.find("pid=");
            if (pid == std::string::npos) continue;
            found.push_back(
                {port(local), port(remote), std::stol(unread), std::stol(unsent), std::stoi(line.substr(pid + 4))});
        }
        return found;
    }
    // A connection between the owner and the member: each end's port, what each has not read of
    // it yet, and what the owner has sent that the member has not acknowledged.
    struct Connection {
        int owner_port = 0, member_port = 0;
        long owner_unread = 0, member_unread = 0, owner_unsent = 0;
    };
    std::vector<Connection> owner_member_connections() {
        const pid_t owner = cluster_->process(owner_).pid(), member = cluster_->process(member_).pid();
        const auto all = sockets();
        std::vector<Connection> found;
        for (const auto& o : all)
            for (const auto& m : all)
                if (o.pid == owner && m.pid == member && o.local == m.remote && o.remote == m.local)
                    found.push_back({o.local, m.local, o.unread, m.unread, o.unsent});
        return found;
    }

    std::optional<wire::SessionInfo> record(int i, const Uuid& id) {
        auto list =
            ask_node<sm::SessionList>(*cluster_, i, wire::ClientMessage(wire::ClientMessage::Kind::ListSessions), 30s);
        if (!list) return std::nullopt;
        for (const auto& s : list->sessions)
            if (s.id == id) return s;
        return std::nullopt;
    }
    // The member's log lines that hold every one of `parts`.
    std::size_t member_lines(std::initializer_list<std::string> parts) {
        std::istringstream in(cluster_->process(member_).stderr_text());
        std::size_t n = 0;
        std::string line;
        while (std::getline(in, line))
            n += std::all_of(parts.begin(), parts.end(),
                             [&](const std::string& p) { return line.find(p) != std::string::npos; });
        return n;
    }

    // The version of the last snapshot the member took from the owner, by its log.
    std::uint64_t owner_snapshot_version() {
        std::istringstream in(cluster_->process(member_).stderr_text());
        const std::string from = "from=" + cluster_->node(owner_).id.to_string();
        std::uint64_t version = 0;
        std::string line;
        while (std::getline(in, line)) {
            const auto at = line.find("applying full state snapshot version=");
            if (at != std::string::npos && line.find(from) != std::string::npos)
                version =
                    std::stoull(line.substr(at + std::string_view("applying full state snapshot version=").size()));
        }
        return version;
    }

    // A shell on the owner that both others list; its id.
    Uuid doomed_session(TypedClient& on_owner) {
        const Uuid id = new_shell(on_owner, "/tmp", "doomed");
        if (id.is_nil()) return id;
        EXPECT_TRUE(wait_until([&] { return record(other_, id) && record(member_, id); }, 60s)) << cluster_->logs();
        return id;
    }

    std::size_t read_from_owner(const std::string& type) {
        return member_lines({"peer message received", "peer=" + cluster_->node(owner_).id.to_string(), "type=" + type});
    }
    std::size_t owner_snapshots_applied() {
        return member_lines({"applying full state snapshot", "from=" + cluster_->node(owner_).id.to_string()});
    }

    // The owner renames session `id` and is killed with -9 while the member has not read the
    // rename: on the owner's link the member stores a project, a request waits for it, and the
    // rename behind them waits unread. Once the rename is there nothing sent on those connections
    // arrives any more: no reset comes back to end them before the member has read them (the
    // owner dies having read all it was sent), nor does the close of the owner's end, so that the
    // old connection stands once the member has read the rename, as one across a cut does. Then
    // the owner starts again.
    void kill_owner_with_the_rename_unread(TypedClient& on_owner, const Uuid& id) {
        hold();
        const std::size_t projects = read_from_owner("project_upserted");
        cm::CreateProject project;
        project.name = "held-on-the-member";
        project.working_dir = "/tmp";
        on_owner.send(project);
        ASSERT_TRUE(on_owner.next<sm::ProjectCreated>({}, 60s));
        ASSERT_TRUE(wait_until([&] { return read_from_owner("project_upserted") > projects; }, 30s))
            << cluster_->logs();
        const std::size_t requests = read_from_owner("forwarded_request");
        on_owner.send(cm::ListOsUsers{cluster_->node(member_).id.to_string()});
        ASSERT_TRUE(wait_until([&] { return read_from_owner("forwarded_request") > requests; }, 30s))
            << cluster_->logs();
        const std::string last_name = "renamed-" + std::string(20000, 'r');
        on_owner.send(cm::RenameSession{id, last_name});
        ASSERT_TRUE(wait_until(
            [&] {
                const auto now = owner_member_connections();
                return std::any_of(now.begin(), now.end(), [&](const Connection& c) {
                    return c.member_unread >= 20000 && c.owner_unsent == 0;
                });
            },
            60s))
            << "the rename never reached the member\n"
            << cluster_->logs();

        std::string dropped = "table inet velk_dead_owner {\n  chain out {\n    type filter hook output priority 0;\n";
        for (const auto& c : owner_member_connections()) {
            const std::string member = std::to_string(c.member_port), owner = std::to_string(c.owner_port);
            dropped += "    tcp sport " + member + " tcp dport " + owner + " drop\n";
            dropped += "    tcp sport " + owner + " tcp dport " + member + " drop\n";
        }
        ASSERT_TRUE(nft(dropped + "  }\n}\n"));
        ASSERT_TRUE(wait_until(
            [&] {
                const auto now = owner_member_connections();
                return std::all_of(now.begin(), now.end(), [](const Connection& c) { return c.owner_unread == 0; });
            },
            30s));
        cluster_->process(owner_).signal(SIGKILL);
        ASSERT_TRUE(cluster_->process(owner_).wait_exit(30s));
        cluster_->start(owner_);
        ASSERT_TRUE(cluster_->wait_healthy(owner_));
    }

    // Lets the member read on, and waits until it has read the dead run's rename.
    void member_reads_the_rename(const Uuid& id) {
        const std::size_t changes = member_lines({"applying replicated session update", id.to_string()});
        release();
        ASSERT_TRUE(wait_until(
            [&] {
                return member_lines({"applying replicated session update", id.to_string()}) > changes;
            },
            30s))
            << "the member never read the rename\n"
            << cluster_->logs();
    }

    // Removed once the daemons have stopped.
    struct Release {
        std::filesystem::path file =
            std::filesystem::temp_directory_path() / ("velk-release-" + Uuid::new_v4().to_string());
        ~Release() { std::filesystem::remove(file); }
    } hold_;
    TempDir scratch_;
    std::optional<TestCluster> cluster_;
    int owner_ = 0, other_ = 1, member_ = 2;
};

TEST_F(DeadOwnerSessionsE2e, ASessionThatDiedWithItsOwnerStaysGoneWhenTheDeadRunsLastChangeArrivesLate) {
    ASSERT_NO_FATAL_FAILURE(restart_member());
    auto on_owner = cluster_->typed_client(owner_, "owner");
    const Uuid id = doomed_session(*on_owner);
    ASSERT_FALSE(id.is_nil());
    // The owner's new run counts a change for each session of the old one it marks removed: with
    // more of them than the old run's last snapshot to the member counted changes, the new run's
    // snapshot is the later one even while the old run's connection stands.
    const std::uint64_t old_version = owner_snapshot_version();
    for (std::uint64_t i = 0; i <= old_version; ++i) {
        const std::string name = "also-doomed-" + std::to_string(i);
        ASSERT_FALSE(new_shell(*on_owner, "/tmp", name).is_nil()) << name;
    }
    const std::size_t snapshots = owner_snapshots_applied();
    ASSERT_NO_FATAL_FAILURE(kill_owner_with_the_rename_unread(*on_owner, id));

    // Its new run tells the others at once that the sessions died with the old one.
    ASSERT_TRUE(wait_until([&] { return owner_snapshots_applied() > snapshots; }, 60s)) << cluster_->logs();
    ASSERT_TRUE(wait_until([&] { return !record(other_, id) && !record(member_, id); }, 30s)) << cluster_->logs();

    ASSERT_NO_FATAL_FAILURE(member_reads_the_rename(id));
    EXPECT_TRUE(wait_until([&] { return !record(owner_, id) && !record(other_, id) && !record(member_, id); }, 10s))
        << "listed: owner " << record(owner_, id).has_value() << ", other " << record(other_, id).has_value()
        << ", member " << record(member_, id).has_value() << "\n"
        << cluster_->logs();
}

// The same, but the old run's last snapshot to the member counted more changes than the new
// run's: the member passes the new run's snapshot over while the old run's connection stands, and
// hears of the death from the new run's removal of the session alone. The dead run's rename, read
// after that, does not bring the session back to the member's clients, not even until the old
// connection ends and the member links to the new run again.
TEST_F(DeadOwnerSessionsE2e, ASessionThatDiedWithItsOwnerStaysGoneWhereTheNewRunsSnapshotIsPassedOver) {
    auto on_owner = cluster_->typed_client(owner_, "owner");
    const Uuid id = doomed_session(*on_owner);
    ASSERT_FALSE(id.is_nil());
    // Each rename counts a change in the owner's state, which the member's next link brings.
    for (int i = 0; i < 40; ++i) {
        const std::string name = "doomed-" + std::to_string(i);
        on_owner->send(cm::RenameSession{id, name});
        ASSERT_TRUE(on_owner->next<sm::SessionUpdated>(
            [&](const sm::SessionUpdated& m) { return m.session.name == name; }, 30s))
            << i;
    }
    ASSERT_NO_FATAL_FAILURE(restart_member());
    ASSERT_TRUE(wait_until([&] { return record(member_, id).has_value(); }, 60s)) << cluster_->logs();
    // The record can come first in the other node's snapshot: wait for the owner's own.
    ASSERT_TRUE(wait_until([&] { return owner_snapshot_version() >= 40u; }, 60s))
        << "owner's last snapshot to the member: version " << owner_snapshot_version() << "\n"
        << cluster_->logs();
    const auto passed_over = [&] {
        return member_lines({"passing over a state snapshot", "from=" + cluster_->node(owner_).id.to_string()});
    };
    const std::size_t passed = passed_over(), removals = read_from_owner("session_removed");
    ASSERT_NO_FATAL_FAILURE(kill_owner_with_the_rename_unread(*on_owner, id));
    ASSERT_TRUE(wait_until([&] { return passed_over() > passed; }, 60s)) << cluster_->logs();
    ASSERT_TRUE(wait_until([&] { return read_from_owner("session_removed") > removals; }, 60s)) << cluster_->logs();

    auto watcher = cluster_->typed_client(member_, "watcher");
    watcher->send(wire::ClientMessage(wire::ClientMessage::Kind::ListSessions));
    ASSERT_TRUE(watcher->next<sm::SessionList>({}, 30s));
    const std::size_t snapshots = owner_snapshots_applied();
    ASSERT_NO_FATAL_FAILURE(member_reads_the_rename(id));
    // Once the old connection has ended the member links to the new run again and takes its state.
    ASSERT_TRUE(wait_until([&] { return owner_snapshots_applied() > snapshots; }, 60s)) << cluster_->logs();
    watcher->send(wire::ClientMessage(wire::ClientMessage::Kind::ListSessions));
    ASSERT_TRUE(watcher->next<sm::SessionList>({}, 30s));
    const auto told = watcher->next_matching(
        [&](const wire::ServerMessage& m) {
            if (const auto* c = m.get_if<sm::SessionCreated>()) return c->session.id == id;
            if (const auto* u = m.get_if<sm::SessionUpdated>()) return u->session.id == id;
            return false;
        },
        0ms);
    EXPECT_FALSE(told) << "the member told its client the dead session again: "
                       << wire::serialize_server_message(*told).substr(0, 300);
    EXPECT_TRUE(wait_until([&] { return !record(owner_, id) && !record(other_, id) && !record(member_, id); }, 10s))
        << "listed: owner " << record(owner_, id).has_value() << ", other " << record(other_, id).has_value()
        << ", member " << record(member_, id).has_value() << "\n"
        << cluster_->logs();
}

}  // namespace
}  // namespace velk::test
