// A new session's record as clients see it: a session created without a name has none (null on
// the wire, "session" in its export's file name, no "Name:" line, "-" in the audit log), one
// created with an empty name keeps it, and a new record was last active when it was created.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include "e2e/session_e2e_fixture.hpp"
#include "support/typed_client.hpp"

namespace velk::test {
namespace {

namespace cm = wire::client_message;
namespace sm = wire::server_message;

class SessionNamesE2e : public SessionDaemonTest {
protected:
    static void SetUpTestSuite() {
        start_daemon({}, [](const std::filesystem::path& dir) {
            return "audit_log_path = " + toml_quoted((dir / "audit.log").string()) + "\n";
        });
    }
    static std::filesystem::path audit_path() { return dir_->path() / "audit.log"; }

    // A client past the session list every connection is sent first.
    std::unique_ptr<TypedClient> connect_typed(const std::string& name) {
        auto c = std::make_unique<TypedClient>(daemon_->port(), kTestToken, name);
        EXPECT_TRUE(c->next<sm::SessionList>()) << "no session list on connecting";
        return c;
    }

    // Creates a shell session named `name` (none: no name); its record.
    wire::SessionInfo create(TypedClient& c, std::optional<std::string> name, std::vector<std::string> tags = {}) {
        cm::NewSession m;
        m.working_dir = dir_->path().string();
        m.mode = wire::SessionMode::Pty;
        m.command = "/bin/sh";
        m.name = std::move(name);
        m.tags = std::move(tags);
        c.send(m);
        auto created = c.next<sm::SessionCreated>({}, std::chrono::seconds(60));
        EXPECT_TRUE(created);
        return created ? created->session : wire::SessionInfo{};
    }
    sm::SessionExport exported(TypedClient& c, const Uuid& id) {
        c.send(cm::ExportSession{id});
        auto e = c.next<sm::SessionExport>();
        EXPECT_TRUE(e);
        return e.value_or(sm::SessionExport{});
    }
    void kill(TypedClient& c, const Uuid& id) { c.send(cm::KillSession{id}); }
};

TEST_F(SessionNamesE2e, AbsentAndEmptyNamesStayApart) {
    auto c = connect_typed("names");
    const std::string date = R"(\d{4}-\d{2}-\d{2})";

    const auto nameless = create(*c, std::nullopt);
    EXPECT_FALSE(nameless.name);
    auto e = exported(*c, nameless.id);
    EXPECT_TRUE(std::regex_match(e.filename, std::regex("session_" + date + R"(\.txt)"))) << e.filename;
    EXPECT_EQ(e.content.find("Name:"), std::string::npos) << e.content;

    const auto empty = create(*c, "");
    EXPECT_EQ(empty.name, "");
    e = exported(*c, empty.id);
    EXPECT_TRUE(std::regex_match(e.filename, std::regex("_" + date + R"(\.txt)"))) << e.filename;
    EXPECT_NE(e.content.find("\nName: \nCreated: "), std::string::npos) << e.content;

    // The listing says the same as the creation.
    c->send(wire::ClientMessage(wire::ClientMessage::Kind::ListSessions));
    auto list = c->next<sm::SessionList>();
    ASSERT_TRUE(list);
    std::map<Uuid, std::optional<std::string>> names;
    for (const auto& s : list->sessions) names[s.id] = s.name;
    ASSERT_TRUE(names.contains(nameless.id));
    ASSERT_TRUE(names.contains(empty.id));
    EXPECT_FALSE(names[nameless.id]);
    EXPECT_EQ(names[empty.id], "");

    // The audit log names the nameless creation "-" and the empty name as it is.
    std::string audit;
    ASSERT_TRUE(wait_until([&] {
        audit = read_file(audit_path());
        return audit.find("\"session_created\"") != std::string::npos &&
               audit.find("\"session_created\"", audit.find("\"session_created\"") + 1) != std::string::npos;
    })) << audit;
    EXPECT_NE(audit.find(R"("event":"session_created","detail":"-")"), std::string::npos) << audit;
    EXPECT_NE(audit.find(R"("event":"session_created","detail":"")"), std::string::npos) << audit;
    kill(*c, nameless.id);
    kill(*c, empty.id);
}

TEST_F(SessionNamesE2e, ANewSessionWasLastActiveWhenItWasCreated) {
    auto c = connect_typed("times");
    for (const std::vector<std::string>& tags : {std::vector<std::string>{}, std::vector<std::string>{"one", "two"}}) {
        const auto record = create(*c, "t", tags);
        EXPECT_EQ(record.last_active, record.created_at);
        EXPECT_EQ(record.tags, tags);
        kill(*c, record.id);
    }
}

}  // namespace
}  // namespace velk::test
