#pragma once
// How saved and deleted documents and assets reach the other members, and what a member does
// with such a change when it arrives.

#include "daemon/agent_docs/agent_doc_needs.hpp"
#include "util/awaitable.hpp"
#include "util/uuid.hpp"

namespace velk {
class ClusterLink;
class ReplicatedRecords;
namespace db {
class Database;
}
namespace wire {
class StateMutation;
}
}  // namespace velk

namespace velk::agent_docs {

// After a save: the record as stored, read back, goes out as an upsert. Outside a cluster, or
// when the record is gone, nothing is sent; a failed read is logged and nothing is sent. Once a
// save or delete has reached the state, the record's row follows what the state holds: a peer's
// snapshot stored in between wrote the state's older copy, or the deleted record, back.
boost::asio::awaitable<void> replicate_agent_doc_upsert(Lasting<ClusterLink> cluster, Lasting<db::Database> db,
                                                        std::shared_ptr<AgentDocRowWrites> rows, Uuid id);
boost::asio::awaitable<void> replicate_agent_asset_upsert(Lasting<ClusterLink> cluster, Lasting<db::Database> db,
                                                          std::shared_ptr<AgentDocRowWrites> rows, Uuid id);
// After a delete.
boost::asio::awaitable<void> replicate_agent_doc_removal(Lasting<ClusterLink> cluster, Lasting<db::Database> db,
                                                         std::shared_ptr<AgentDocRowWrites> rows, Uuid id);
boost::asio::awaitable<void> replicate_agent_asset_removal(Lasting<ClusterLink> cluster, Lasting<db::Database> db,
                                                           std::shared_ptr<AgentDocRowWrites> rows, Uuid id);

// A member's side: stores or removes a received document or asset change in this node's database
// (a stored row with a later updated_at is kept). False for any other kind of change. Failures
// are logged, never thrown.
bool persist_replicated_agent_change(db::Database& db, const wire::StateMutation& change);

// A peer's changes and snapshots are stored through persist_replicated_agent_change.
void register_agent_doc_replication(ReplicatedRecords& records, NeedsOf<AgentDocNeeds> needs);

}  // namespace velk::agent_docs
