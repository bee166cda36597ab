// A new session's record as clients see it: a session created without a name has none (null on
// the wire, "session" in its export's file name, no "Name:" line, "-" in the audit log), one
// created with an empty name keeps it, and a new record was last active when it was created.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "e2e/session_e2e_fixture.hpp"

namespace velk::test {
namespace {

class SessionNamesE2e : public SessionDaemonTest {
protected:
    static void SetUpTestSuite() {
        start_daemon({}, [](const std::filesystem::path& dir) {
            return "audit_log_path = " + toml_quoted((dir / "audit.log").string()) + "\n";
        });
    }
    static std::filesystem::path audit_path() { return dir_->path() / "audit.log"; }

    // Creates a shell session with `name_field` (e.g. `,"name":""`, or nothing); its record.
    std::string create(WsTestClient& c, const std::string& name_field, const std::string& more = "") {
        c.send_text(R"({"type":"new_session","working_dir":")" + dir_->path().string() +
                    R"(","mode":"pty","command":"/bin/sh")" + name_field + more + "}");
        auto created = c.next_of_type("session_created", std::chrono::seconds(60));
        EXPECT_TRUE(created);
        return created ? json_member(*created, "session").value_or("") : "";
    }
    std::string exported(WsTestClient& c, const std::string& id) {
        c.send_text(R"({"type":"export_session","session_id":")" + id + R"("})");
        auto e = c.next_of_type("session_export");
        EXPECT_TRUE(e);
        return e.value_or("");
    }
};

TEST_F(SessionNamesE2e, AbsentAndEmptyNamesStayApart) {
    auto c = connect("names");
    const std::string date = R"(\d{4}-\d{2}-\d{2})";

    const auto nameless = create(*c, "");
    const auto nameless_id = json_string(nameless, "id").value_or("");
    EXPECT_EQ(json_member(nameless, "name"), "null") << nameless;
    auto e = exported(*c, nameless_id);
    EXPECT_TRUE(std::regex_match(json_field(e, "filename").value_or(""), std::regex("session_" + date + R"(\.txt)"))) << e;
    EXPECT_EQ(json_field(e, "content").value_or("").find("Name:"), std::string::npos) << e;

    const auto empty = create(*c, R"(,"name":"")");
    const auto empty_id = json_string(empty, "id").value_or("");
    EXPECT_EQ(json_member(empty, "name"), "\"\"") << empty;
    e = exported(*c, empty_id);
    EXPECT_TRUE(std::regex_match(json_field(e, "filename").value_or(""), std::regex("_" + date + R"(\.txt)"))) << e;
    EXPECT_NE(json_field(e, "content").value_or("").find("\nName: \nCreated: "), std::string::npos) << e;

    // The listing says the same as the creation.
    c->send_text(R"({"type":"list_sessions"})");
    auto list = c->next_of_type("session_list");
    ASSERT_TRUE(list);
    EXPECT_NE(list->find(R"({"id":")" + nameless_id + R"(","name":null,)"), std::string::npos) << *list;
    EXPECT_NE(list->find(R"({"id":")" + empty_id + R"(","name":"",)"), std::string::npos) << *list;

    // The audit log names the nameless creation "-" and the empty name as it is.
    std::string audit;
    ASSERT_TRUE(wait_until([&] {
        audit = read_file(audit_path());
        return audit.find("\"session_created\"") != std::string::npos &&
               audit.find("\"session_created\"", audit.find("\"session_created\"") + 1) != std::string::npos;
    })) << audit;
    EXPECT_NE(audit.find(R"("event":"session_created","detail":"-")"), std::string::npos) << audit;
    EXPECT_NE(audit.find(R"("event":"session_created","detail":"")"), std::string::npos) << audit;
    kill(*c, nameless_id);
    kill(*c, empty_id);
}

TEST_F(SessionNamesE2e, ANewSessionWasLastActiveWhenItWasCreated) {
    auto c = connect("times");
    for (const std::string more : {"", R"(,"tags":["one","two"])"}) {
        const auto record = create(*c, R"(,"name":"t")", more);
        EXPECT_EQ(json_string(record, "last_active"), json_string(record, "created_at")) << record;
        if (!more.empty()) EXPECT_EQ(json_member(record, "tags"), R"(["one","two"])") << record;
        kill(*c, json_string(record, "id").value_or(""));
    }
}

}  // namespace
}  // namespace velk::test
