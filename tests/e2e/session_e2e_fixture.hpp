#pragma once
// One real velkd on loopback for a test suite, and the client steps its session tests share:
// create a shell session, subscribe, claim, type, wait for output, read the whole history.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/daemon_fixture.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"

namespace velk::test {

class SessionDaemonTest : public SuiteDaemonTest {
protected:
    static void SetUpTestSuite() { start_daemon({}); }
    // A suite of its own options defines its SetUpTestSuite with this; `config_in` adds settings
    // that name places in the installation's directory.
    static void start_daemon(VelkdProcess::Options options,
                             const std::function<std::string(const std::filesystem::path&)>& config_in = {}) {
        options.extra_config = "token = \"" + kTestToken + "\"\n" + options.extra_config;
        start_suite_daemon(std::move(options), config_in);
    }

    // A client past the session list every connection is sent first, so a list it asks for is
    // the next one it takes.
    std::unique_ptr<WsTestClient> connect(const std::string& name = "test") {
        auto c = std::make_unique<WsTestClient>(daemon_->port(), kTestToken, name, name == "slow" ? 4096 : 0);
        EXPECT_TRUE(c->next_of_type("session_list")) << "no session list on connecting";
        return c;
    }

    // Creates a shell session through `c` (in `project`'s folder when given) and returns its id
    // (from c's session_created push).
    std::string new_shell(WsTestClient& c, const std::string& name,
                          const std::optional<std::pair<std::string, std::filesystem::path>>& project = {}) {
        const auto dir = project ? project->second : dir_->path();
        const std::string in_project = project ? R"(,"project_id":")" + project->first + "\"" : "";
        c.send_text(R"({"type":"new_session","working_dir":")" + dir.string() + R"(","mode":"pty","name":")" + name +
                    R"(","command":"/bin/sh")" + in_project + "}");
        auto created = c.created_session(name);
        EXPECT_TRUE(created) << "no session_created";
        if (!created) return {};
        return json_field(*created, "id").value_or("");
    }

    // Waits until the session's binary output (received by `c`) contains `needle`.
    bool output_contains(WsTestClient& c, const std::string& id, const std::string& needle,
                         std::uint64_t* last_seq = nullptr, std::chrono::seconds deadline = std::chrono::seconds(30)) {
        std::string seen;
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < until) {
            auto f = c.next([&](const WsFrame& f) { return f.binary; }, std::chrono::seconds(1));
            if (!f) continue;
            auto out = parse_output_frame(*f);
            if (!out || out->session_id != id) continue;
            if (last_seq) {
                EXPECT_GT(out->seq, *last_seq);
                *last_seq = out->seq;
            }
            seen += out->bytes;
            if (seen.find(needle) != std::string::npos) return true;
            if (seen.size() > 4 * needle.size()) seen.erase(0, seen.size() - 2 * needle.size());
        }
        return false;
    }

    void claim(WsTestClient& c, const std::string& id) {
        c.send_text(R"({"type":"claim_session","session_id":")" + id +
                    R"(","client_name":null,"reclaim_connection_ids":[],"force":false})");
        ASSERT_TRUE(c.next_of_type("session_updated"));
    }
    void type(WsTestClient& c, const std::string& id, const std::string& text) {
        c.send_text(R"({"type":"send_pty_input","session_id":")" + id + R"(","data":")" + text + R"("})");
    }
    void subscribe(WsTestClient& c, const std::string& id, std::optional<std::uint64_t> from_seq) {
        std::string from = from_seq ? R"(,"from_seq":)" + std::to_string(*from_seq) : "";
        c.send_text(R"({"type":"subscribe_output","session_id":")" + id + "\"" + from + "}");
        ASSERT_TRUE(c.next_of_type("attached"));
    }
    void kill(WsTestClient& c, const std::string& id) {
        c.send_text(R"({"type":"kill_session","session_id":")" + id + R"("})");
    }

    // The same steps for a client that speaks through the codec.
    std::unique_ptr<TypedClient> connect_typed(const std::string& name = "test") {
        auto c = std::make_unique<TypedClient>(daemon_->port(), kTestToken, name, name == "slow" ? 4096 : 0);
        EXPECT_TRUE(c->next<wire::server_message::SessionList>()) << "no session list on connecting";
        return c;
    }
    Uuid new_shell(TypedClient& c, const std::string& name,
                   const std::optional<std::pair<Uuid, std::filesystem::path>>& project = {}) {
        wire::client_message::NewSession m;
        m.working_dir = project ? project->second.string() : dir_->path().string();
        if (project) m.project_id = project->first;
        m.mode = wire::SessionMode::Pty;
        m.name = name;
        m.command = "/bin/sh";
        c.send(m);
        auto created = c.next<wire::server_message::SessionCreated>(
            [&](const wire::server_message::SessionCreated& s) { return s.session.name == name; },
            std::chrono::seconds(60));
        EXPECT_TRUE(created) << "no session_created";
        return created ? created->session.id : Uuid::nil();
    }
    void subscribe(TypedClient& c, const Uuid& id, std::optional<std::uint64_t> from_seq) {
        c.send(wire::client_message::SubscribeOutput{id, from_seq});
        ASSERT_TRUE(c.next<wire::server_message::Attached>());
    }
    void claim(TypedClient& c, const Uuid& id) {
        wire::client_message::ClaimSession m;
        m.session_id = id;
        c.send(m);
        ASSERT_TRUE(c.next<wire::server_message::SessionUpdated>());
    }
    // `text` as typed: no JSON escapes.
    void type(TypedClient& c, const Uuid& id, const std::string& text) {
        wire::client_message::SendPtyInput m;
        m.session_id = id;
        m.data = text;
        c.send(m);
    }
    void kill(TypedClient& c, const Uuid& id) { c.send(wire::client_message::KillSession{id}); }
    bool output_contains(TypedClient& c, const Uuid& id, const std::string& needle, std::uint64_t* last_seq = nullptr,
                         std::chrono::seconds deadline = std::chrono::seconds(30)) {
        return output_contains(c.frames(), id.to_string(), needle, last_seq, deadline);
    }
    // Whether the newest `limit` history lines hold `needle`. Read together: a history line is a
    // piece of what the terminal gave at once, and a program's line may come in more than one.
    bool history_holds(TypedClient& c, const Uuid& id, const std::string& needle, std::uint64_t limit) {
        wire::client_message::GetSessionHistory m;
        m.session_id = id;
        m.limit = limit;
        std::string newest;
        for (const auto& line : history_lines(c, m)) newest += line;
        return newest.find(needle) != std::string::npos;
    }

    // Every line of the session's history replies to `request`, in order.
    std::vector<std::string> history_lines(TypedClient& c, const wire::client_message::GetSessionHistory& request) {
        c.send(request);
        std::vector<std::string> lines;
        for (;;) {
            auto h = c.next<wire::server_message::SessionHistory>();
            EXPECT_TRUE(h) << "history reply missing";
            if (!h) return lines;
            for (auto& line : h->lines) lines.push_back(std::move(line));
            if (!h->more) return lines;
        }
    }
    // The same for a client that reads frames as text (`request` a get_session_history).
    std::vector<std::string> history_lines(WsTestClient& c, const std::string& request) {
        c.send_text(request);
        std::vector<std::string> lines;
        for (;;) {
            auto h = c.next_of_type("session_history");
            EXPECT_TRUE(h) << "history reply missing";
            if (!h) return lines;
            for (auto& line : json_strings(*h, "lines")) lines.push_back(std::move(line));
            if (json_field(*h, "more") != "true") return lines;
        }
    }
};

}  // namespace velk::test
