// Removal marks on disk: a deleted row leaves its mark in the deleting transaction, and saving the
// cluster's marks writes what changed without dropping marks it never knew.
#include <gtest/gtest.h>

#include "daemon/cluster/state/removal_mark_store.hpp"
#include "daemon/db/connection.hpp"
#include "daemon/db/db_time.hpp"
#include "daemon/db/projects.hpp"
#include "daemon/db/removal_marks.hpp"
#include "db_fixture.hpp"
#include "wire/cluster.hpp"

namespace velk::db::test::marks {
namespace {

constexpr const char* kP1 = "11111111-1111-4111-8111-111111111111";
constexpr const char* kP2 = "22222222-2222-4222-8222-222222222222";
constexpr const char* kP3 = "33333333-3333-4333-8333-333333333333";

SystemTime at(const char* text) { return parse_rfc3339(text); }

class RemovalMarksTest : public DbTest {
protected:
    void save_project(const char* id, const char* updated_at) {
        ProjectRow p;
        p.id = Uuid::parse(id);
        p.name = id;
        p.working_dir = "/src";
        p.created_at = at("2024-01-01T00:00:00Z");
        p.updated_at = at(updated_at);
        db_save_project(db(), p);
    }
    std::optional<SystemTime> mark(const char* id) {
        auto marks = cluster::db_load_removal_marks(db());
        auto it = marks.projects.find(Uuid::parse(id));
        if (it == marks.projects.end()) return std::nullopt;
        return it->second;
    }
};

TEST_F(RemovalMarksTest, ADeletedRowLeavesAMarkCoveringTheCopyDeletedUnlessALaterOneIsKept) {
    save_project(kP1, "2024-03-01T00:00:00.5Z");
    db_delete_project(db(), Uuid::parse(kP1));
    EXPECT_EQ(count("projects"), 0);
    EXPECT_EQ(mark(kP1), at("2024-03-01T00:00:00.5Z"));

    // Made again, then removed again under a later mark already kept: that mark stays.
    exec(std::string("INSERT INTO removal_marks (kind, id, removed_at) VALUES ('project', '") + kP2 +
         "', '2025-01-01T00:00:00+00:00')");
    save_project(kP2, "2024-06-01T00:00:00Z");
    db_delete_project(db(), Uuid::parse(kP2));
    EXPECT_EQ(mark(kP2), at("2025-01-01T00:00:00Z"));

    // No row, no mark.
    db_delete_project(db(), Uuid::parse(kP3));
    EXPECT_FALSE(mark(kP3));
}

// The time the cluster gave the removal covers a copy the peers hold that is later than the row.
TEST_F(RemovalMarksTest, ADeletionGivenTheRemovalsTimeKeepsTheLaterOfItAndTheRow) {
    auto remove = [&](const char* id, SystemTime removed_at) {
        db().with([&](Connection& c) { delete_marked_row(c, MarkedTable::projects, id, removed_at); });
    };
    save_project(kP1, "2024-03-01T00:00:00Z");
    remove(kP1, at("2026-01-01T00:00:00Z"));
    EXPECT_EQ(count("projects"), 0);
    EXPECT_EQ(mark(kP1), at("2026-01-01T00:00:00Z"));

    save_project(kP2, "2024-03-01T00:00:00Z");
    remove(kP2, at("2023-01-01T00:00:00Z"));
    EXPECT_EQ(mark(kP2), at("2024-03-01T00:00:00Z"));
}

TEST_F(RemovalMarksTest, SavingWritesWhatChangedAndKeepsMarksItNeverKnew) {
    wire::RemovalMarkSet saved;
    saved.projects[Uuid::parse(kP1)] = at("2024-01-01T00:00:00Z");
    saved.projects[Uuid::parse(kP2)] = at("2024-01-01T00:00:00Z");
    cluster::db_save_removal_marks(db(), {}, saved);
    // A deletion's own mark, which the next save does not know of yet.
    save_project(kP3, "2024-02-01T00:00:00Z");
    db_delete_project(db(), Uuid::parse(kP3));

    wire::RemovalMarkSet now;  // kP1 lifted (made again), kP2 moved later
    now.projects[Uuid::parse(kP2)] = at("2024-05-01T00:00:00Z");
    cluster::db_save_removal_marks(db(), saved, now);
    EXPECT_FALSE(mark(kP1));
    EXPECT_EQ(mark(kP2), at("2024-05-01T00:00:00Z"));
    EXPECT_EQ(mark(kP3), at("2024-02-01T00:00:00Z"));
}

}  // namespace
}  // namespace velk::db::test::marks
