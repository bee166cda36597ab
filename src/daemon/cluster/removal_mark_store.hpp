#pragma once
// The removal marks of projects, teams, SSH records and agent documents and assets in the
// database (table removal_marks), so that a removal this node knows of outlives a restart and a
// copy that missed it is never taken back in.
#include <functional>
#include <memory>
#include <mutex>

#include "wire/cluster.hpp"

namespace velk::db {
class Database;
}

namespace velk::cluster {

// The marks last saved. Throws when they cannot be read.
wire::RemovalMarkSet db_load_removal_marks(db::Database& database);
// Replaces the saved marks with `marks`, in one transaction.
void db_save_removal_marks(db::Database& database, const wire::RemovalMarkSet& marks);

// Saves the marks off the caller's thread: writes asked for while one runs are folded into one
// more, so the table ends with the newest marks.
class RemovalMarkWriter : public std::enable_shared_from_this<RemovalMarkWriter> {
public:
    explicit RemovalMarkWriter(std::shared_ptr<db::Database> database) : database_(std::move(database)) {}

    // Saves what `read` yields on the blocking pool, later.
    void save_soon(std::function<wire::RemovalMarkSet()> read);

private:
    void write_pending();

    const std::shared_ptr<db::Database> database_;
    std::mutex mutex_;
    bool writing_ = false;
    std::function<wire::RemovalMarkSet()> pending_;
};

}  // namespace velk::cluster
