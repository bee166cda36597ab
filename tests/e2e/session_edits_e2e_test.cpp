// Edits of one session sent in bursts, each answered: the record clients list and the one stored
// for the next start are those the last edit left, however the work of the others went.
#include <gtest/gtest.h>

#include "daemon/db/database.hpp"
#include "daemon/db/sessions.hpp"
#include "e2e/edit_bursts.hpp"
#include "support/daemon_fixture.hpp"
#include "support/typed_client.hpp"
#include "wire/json_text.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

namespace cm = wire::client_message;
namespace sm = wire::server_message;
using namespace std::chrono_literals;

class SessionEditsE2e : public DaemonTest {
protected:
    void SetUp() override {
        VelkdProcess::Options options;
        options.extra_config = "token = \"" + kTestToken + "\"\n";
        start_daemon(options);
    }
    Uuid shell(TypedClient& c) {
        cm::NewSession m;
        m.working_dir = dir.path().string();
        m.mode = wire::SessionMode::Pty;
        m.command = "/bin/sh";
        m.name = "burst";
        c.send(m);
        auto created = c.next<sm::SessionCreated>({}, 60s);
        EXPECT_TRUE(created);
        return created ? created->session.id : Uuid{};
    }
    // The session's row in the stopped daemon's database, as the next start reads it.
    std::optional<db::SessionRow> stored(const Uuid& id) {
        auto db = db::Database::open(daemon->data_dir() / "data.sqlite3");
        for (auto& row : db::db_load_sessions(*db))
            if (row.id == id) return row;
        return std::nullopt;
    }
};

TEST_F(SessionEditsE2e, TheLastEditOfEachBurstIsListedAndStored) {
    auto c = std::make_unique<TypedClient>(daemon->port(), kTestToken, "editor");
    ASSERT_TRUE(c->next<sm::SessionList>());
    std::vector<std::pair<Uuid, EditedRecord>> sessions;
    for (int s = 0; s < 3; ++s) {
        const Uuid id = shell(*c);
        ASSERT_FALSE(id.is_nil());
        std::optional<EditedRecord> last;
        for (int burst = 0; burst < 4; ++burst) {
            SCOPED_TRACE("session " + std::to_string(s) + ", burst " + std::to_string(burst));
            // Here each rename is answered beside the record this node's clients are sent.
            last = edit_burst(*c, id, "s" + std::to_string(s) + "b" + std::to_string(burst), 4 + 2 * burst, 2);
            ASSERT_TRUE(last);
            auto listed = listed_record(*c, id);
            ASSERT_TRUE(listed);
            EXPECT_EQ(listed->name, last->name);
            EXPECT_EQ(listed->tags, last->tags);
        }
        sessions.emplace_back(id, *last);
    }
    c.reset();
    ASSERT_TRUE(daemon->stop());
    for (const auto& [id, last] : sessions) {
        auto row = stored(id);
        ASSERT_TRUE(row) << id.to_string();
        EXPECT_EQ(row->name, last.name) << id.to_string();
        EXPECT_EQ(wire::from_json_text<std::vector<std::string>>(row->tags), last.tags) << id.to_string();
    }
}

}  // namespace
}  // namespace velk::test
