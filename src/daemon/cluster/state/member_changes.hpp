#pragma once
// Who was adopted into the cluster and who removed from it: each member's latest change as this
// node last heard of it, the latest winning. A removal is taken from any member that tells it (it
// only takes trust away), an adoption only from the member whose operator made it, over its own
// link. Every member tells its peers what it knows, so a member away while a member was removed,
// or taken back, hears of it at its next link.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/time.hpp"
#include "util/uuid.hpp"
#include "wire/peer_message.hpp"

namespace velk::db {
class Database;
}

namespace velk::cluster {

struct HeldChange {
    bool removed = false;
    SystemTime at{};
    // The certificate an adoption over TLS confirmed.
    std::optional<std::string> sha256;
    // The member whose operator made an adoption; empty: this node's own operator.
    std::optional<Uuid> by;
    friend bool operator==(const HeldChange&, const HeldChange&) = default;
};

class MemberChanges {
public:
    using Held = std::map<Uuid, HeldChange>;
    struct Taken {
        Uuid member;
        HeldChange change;
    };

    MemberChanges() = default;
    explicit MemberChanges(Held held) : held_(std::move(held)) {}

    // This node's operator adopted `member` (`sha256`: the certificate confirmed over TLS) or
    // removed it, at `now`, or just after the latest change held of it if that is later (another
    // node's clock ahead of ours).
    HeldChange adopted_here(const Uuid& member, std::optional<std::string> sha256, SystemTime now);
    HeldChange removed_here(const Uuid& member, SystemTime now);
    // What the member `from` told: the changes later than those held, held from now on, for the
    // caller to carry out. Changes of this node itself, and of `from` itself, are not taken.
    std::vector<Taken> take(const Uuid& from, const std::map<Uuid, wire::MemberChange>& told, const Uuid& own);
    // What this node tells its peers: the adoptions its own operator made, and every removal.
    std::map<Uuid, wire::MemberChange> to_tell() const;
    // Joining another cluster: what was known of this one goes.
    void clear();
    Held held() const;

private:
    mutable std::mutex mutex_;
    Held held_;
};

// Kept in the database's metadata (key "cluster_member_changes", a JSON object by node id).
MemberChanges::Held db_load_member_changes(db::Database& database);
void db_save_member_changes(db::Database& database, const MemberChanges::Held& held);

}  // namespace velk::cluster
