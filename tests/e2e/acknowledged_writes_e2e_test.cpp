// A bad day for the data directory: it fills up while the daemon runs. Every write a client makes
// then is either refused with one clear error or stored, and a restart shows exactly what was
// acknowledged.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "support/daemon_fixture.hpp"
#include "support/test_support.hpp"
#include "support/ws_test_client.hpp"
#include "wire/messages.hpp"

namespace velk::test::acknowledged_writes {
namespace {

namespace fs = std::filesystem;
namespace sm = wire::server_message;

// A reply decoded strictly: the one of the types asked for, or the error.
struct Answer {
    wire::ServerMessage message;
    std::string error() const {
        if (const auto* e = message.get_if<sm::Error>()) return e->message;
        if (const auto* e = message.get_if<sm::SshError>()) return e->message;
        return {};
    }
};

class Client {
public:
    explicit Client(int port) : ws_(port, kTestToken, "bad-day") {}

    // Sends `request` and waits for the reply of `kind` or an error.
    std::optional<Answer> ask(const std::string& request, wire::ServerMessage::Kind kind) {
        ws_.send_text(request);
        for (;;) {
            auto frame = ws_.next([](const WsFrame& f) { return !f.binary; }, std::chrono::seconds(60));
            if (!frame) return std::nullopt;
            wire::ServerMessage m = wire::deserialize_server_message(frame->data);
            if (m.kind() == kind || m.kind() == wire::ServerMessage::Kind::Error || m.kind() == wire::ServerMessage::Kind::SshError)
                return Answer{std::move(m)};
        }
    }

    std::map<std::string, std::string> projects() {  // id -> description
        std::map<std::string, std::string> out;
        auto list = ask(R"({"type":"list_projects"})", wire::ServerMessage::Kind::ProjectList);
        EXPECT_TRUE(list && list->message.get_if<sm::ProjectList>());
        if (list && list->message.get_if<sm::ProjectList>())
            for (const auto& p : list->message.get_if<sm::ProjectList>()->projects)
                out[p.id.to_string()] = p.description.value_or("");
        return out;
    }

    std::map<std::string, std::string> tasks() {  // id -> name
        std::map<std::string, std::string> out;
        auto list = ask(R"({"type":"list_tasks"})", wire::ServerMessage::Kind::TaskList);
        EXPECT_TRUE(list && list->message.get_if<sm::TaskList>());
        if (list && list->message.get_if<sm::TaskList>())
            for (const auto& t : list->message.get_if<sm::TaskList>()->tasks) out[t.id.to_string()] = t.name.value_or("");
        return out;
    }

    std::set<std::string> ssh_connections() {  // names
        std::set<std::string> out;
        auto list = ask(R"({"type":"list_ssh_connections"})", wire::ServerMessage::Kind::SshConnections);
        EXPECT_TRUE(list && list->message.get_if<sm::SshConnections>());
        if (list && list->message.get_if<sm::SshConnections>())
            for (const auto& c : list->message.get_if<sm::SshConnections>()->connections) out.insert(c.name);
        return out;
    }

private:
    WsTestClient ws_;
};

class AcknowledgedWrites : public DaemonTest {
protected:
    // The data directory on a small file system of this test's own, in a mount namespace of its
    // own (so nothing of it is seen outside, and it goes with the test's process).
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system for the data directory";
        if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "cannot make a mount namespace: " << std::strerror(errno);
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "cannot make mounts private: " << std::strerror(errno);
        data_ = dir.path() / "data";
        fs::create_directories(data_);
        if (::mount("velk-bad-day", data_.c_str(), "tmpfs", 0, "size=24m,mode=0700") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
        mounted_ = true;
    }
    void TearDown() override {
        DaemonTest::TearDown();
        if (mounted_) ::umount2(data_.c_str(), MNT_DETACH);
    }

    // Takes every free block of the file system.
    void fill() {
        std::ofstream f(data_ / "filler", std::ios::binary);
        const std::string block(1 << 16, 'x');
        while (f.write(block.data(), static_cast<std::streamsize>(block.size())) && f.flush()) {
        }
        ASSERT_EQ(fs::space(data_).available, 0u);
    }

    fs::path data_;
    bool mounted_ = false;
};

std::string ssh_request(const std::string& name) {
    return R"({"type":"save_ssh_connection","connection":{"id":")" + Uuid::new_v4().to_string() + R"(","name":")" + name +
           R"(","host":"127.0.0.1","username":"nobody","auth":{"method":"agent"},"created_at":"2026-03-01T10:00:00Z",)"
           R"("updated_at":"2026-03-01T10:00:00Z"}})";
}

std::string task_request(const std::string& name) {
    return R"({"type":"create_task","name":")" + name +
           R"(","executor":{"kind":"shell","command_line":"true"},"working_dir":"/tmp","schedule":{"type":"cron","expression":"@yearly"}})";
}

TEST_F(AcknowledgedWrites, AFullDataDirectoryRefusesWritesAndARestartShowsWhatWasAcknowledged) {
    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kTestToken + "\"\n";
    start_daemon(options);
    using K = wire::ServerMessage::Kind;
    std::map<std::string, std::string> projects, tasks;  // what the daemon acknowledged
    std::set<std::string> ssh;

    auto c = std::make_unique<Client>(daemon->port());
    for (const char* name : {"kept", "doomed"}) {
        const fs::path root = dir.path() / name;
        fs::create_directories(root);
        auto made = c->ask(R"({"type":"create_project","name":")" + std::string(name) + R"(","working_dir":")" +
                               root.string() + R"(","run_as_users":{}})",
                           K::ProjectCreated);
        ASSERT_TRUE(made && made->error().empty()) << (made ? made->error() : "no reply");
        projects[made->message.get_if<sm::ProjectCreated>()->project.id.to_string()] = "";
    }
    const std::string kept = projects.begin()->first, doomed = std::next(projects.begin())->first;
    for (const char* name : {"steady", "gone"}) {
        auto made = c->ask(task_request(name), K::TaskCreated);
        ASSERT_TRUE(made && made->error().empty()) << (made ? made->error() : "no reply");
        tasks[made->message.get_if<sm::TaskCreated>()->task.id.to_string()] = name;
    }
    auto saved = c->ask(ssh_request("before"), K::SshConnectionSaved);
    ASSERT_TRUE(saved && saved->error().empty()) << (saved ? saved->error() : "no reply");
    ssh.insert("before");
    std::string gone;
    for (const auto& [id, name] : tasks)
        if (name == "gone") gone = id;

    fill();
    // Each write family once: what is answered as done is what is kept.
    const struct {
        std::string request;
        K done;
        std::function<void(const wire::ServerMessage&)> acknowledged;
    } writes[] = {
        {R"({"type":"create_project","name":"new","working_dir":")" + dir.path().string() + R"(","run_as_users":{}})",
         K::ProjectCreated, [&](const wire::ServerMessage& m) { projects[m.get_if<sm::ProjectCreated>()->project.id.to_string()] = ""; }},
        {R"({"type":"update_project","project_id":")" + kept + R"(","description":"changed"})", K::ProjectUpdated,
         [&](const wire::ServerMessage&) { projects[kept] = "changed"; }},
        {R"({"type":"delete_project","project_id":")" + doomed + R"("})", K::ProjectDeleted,
         [&](const wire::ServerMessage&) { projects.erase(doomed); }},
        {task_request("new"), K::TaskCreated,
         [&](const wire::ServerMessage& m) { tasks[m.get_if<sm::TaskCreated>()->task.id.to_string()] = "new"; }},
        {R"({"type":"update_task","task_id":")" + gone + R"(","name":"renamed"})", K::TaskUpdated,
         [&](const wire::ServerMessage&) { tasks[gone] = "renamed"; }},
        {R"({"type":"delete_task","task_id":")" + gone + R"("})", K::TaskDeleted,
         [&](const wire::ServerMessage&) { tasks.erase(gone); }},
        {ssh_request("during"), K::SshConnectionSaved, [&](const wire::ServerMessage&) { ssh.insert("during"); }},
    };
    std::size_t refused = 0;
    for (const auto& w : writes) {
        auto answer = c->ask(w.request, w.done);
        ASSERT_TRUE(answer) << "no answer to " << w.request;
        if (answer->message.kind() == w.done) {
            w.acknowledged(answer->message);
            continue;
        }
        ++refused;
        EXPECT_EQ(answer->error().rfind("failed to ", 0), 0u) << w.request << ": " << answer->error();
    }
    EXPECT_GT(refused, 0u) << "the full file system refused nothing";
    // Memory holds what the disk holds.
    EXPECT_EQ(c->projects(), projects);
    EXPECT_EQ(c->tasks(), tasks);
    EXPECT_EQ(c->ssh_connections(), ssh);

    fs::remove(data_ / "filler");
    c.reset();
    restart_daemon();
    c = std::make_unique<Client>(daemon->port());
    EXPECT_EQ(c->projects(), projects);
    EXPECT_EQ(c->tasks(), tasks);
    EXPECT_EQ(c->ssh_connections(), ssh);
}

}  // namespace
}  // namespace velk::test::acknowledged_writes
