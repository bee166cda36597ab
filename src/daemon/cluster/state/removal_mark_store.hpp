#pragma once
// The removal marks of projects, teams, SSH records and agent documents and assets in the
// database (table removal_marks), so that a removal this node knows of outlives a restart and a
// copy that missed it is never taken back in. A row deleted here leaves its mark in the deleting
// transaction (db/removal_marks.hpp); the marks the cluster settles on follow here.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "wire/cluster.hpp"

namespace velk::db {
class Database;
}

namespace velk::cluster {

// The marks last saved. Throws when they cannot be read.
wire::RemovalMarkSet db_load_removal_marks(db::Database& database);
// Brings the table from `saved`, what it held of these marks, to `marks`, in one transaction:
// marks new or changed are written, marks gone from `marks` deleted; rows `saved` does not name
// (left by a deleting transaction meanwhile) stay.
void db_save_removal_marks(db::Database& database, const wire::RemovalMarkSet& saved,
                           const wire::RemovalMarkSet& marks);

// The members removed from the cluster, kept in the same table (kind "node"): a removed node
// stays refused, and what it owned out, across restarts. Its adoption readmits it; joining another
// cluster readmits them all.
std::vector<Uuid> db_load_removed_members(db::Database& database);
void db_save_removed_member(db::Database& database, const Uuid& id, SystemTime removed_at);
void db_clear_removed_members(db::Database& database);
void db_readmit_member(db::Database& database, const Uuid& id);

// Saves the marks off the caller's thread: writes asked for while one runs are folded into one
// more, so the table ends with the newest marks.
class RemovalMarkWriter : public std::enable_shared_from_this<RemovalMarkWriter> {
public:
    // `saved`: the marks the table holds now.
    RemovalMarkWriter(std::shared_ptr<db::Database> database, wire::RemovalMarkSet saved)
        : database_(std::move(database)), saved_(std::move(saved)) {}

    // Saves what `read` yields on the blocking pool, later.
    void save_soon(std::function<wire::RemovalMarkSet()> read);

private:
    void write_pending();

    const std::shared_ptr<db::Database> database_;
    std::mutex mutex_;
    bool writing_ = false;
    std::function<wire::RemovalMarkSet()> pending_;
    wire::RemovalMarkSet saved_;  // only the write in progress touches it
};

}  // namespace velk::cluster
