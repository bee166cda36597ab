#pragma once
// What the chaos run's clients were told, and the invariants it checks against what the nodes
// list. Each record is written by one client only, one operation at a time, so the last write
// a client was told succeeded is what every node must end up with; a write that got no answer
// leaves the record one of two ways, and then the nodes need only agree on which.
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "chaos_kinds.hpp"

namespace chaos {

struct Record {
    Kind kind = Kind::project;
    std::string id;
    int owner = 0;
    std::string name;                // as last acknowledged
    std::set<std::string> maybe;     // names that unanswered renames may have left instead
    bool deleted = false;            // removal acknowledged (or done by the system: a restarted node's sessions)
    bool maybe_deleted = false;      // a removal, or the creation, got no answer
    Clock::time_point deleted_at{};  // when the removal was acknowledged
    // By node: it has listed the record, and (after that) listed it gone once its removal was
    // acknowledged. A node that has shown both must never list it again; one that has not shown
    // it yet may still be on its way to the removal (the creation, then the removal, in order).
    std::vector<char> shown, gone_on;
    bool busy = false;            // a write to it is under way
    Clock::time_point touched{};  // when the last write to it began
    // Sessions: the tokens typed, in order, and whether each was seen in the history.
    std::vector<std::pair<int, bool>> tokens;
};

struct Violation {
    double at_secs = 0;  // since the run began
    std::string wall;    // when, as the daemons' logs write it (UTC)
    std::string text;
};

inline std::string utc_now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char b[40];
    std::strftime(b, sizeof b, "%H:%M:%S", &tm);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::snprintf(b + std::strlen(b), 8, ".%03d", static_cast<int>(ms));
    return b;
}

// Counts of writes by kind and operation.
struct WriteCounts {
    std::map<std::string, std::map<std::string, int>> by_kind;  // kind -> "create acked" -> n
    int acked = 0, unknown = 0, refused = 0;
    std::map<std::string, int> why;  // what writes that were not acknowledged were told
};

inline std::string key_of(Kind k, const std::string& id) { return std::string(kind_name(k)) + ":" + id; }

class Ledger {
public:
    explicit Ledger(Clock::time_point start) : start_(start) {}

    // ---- Writers ----

    // A creation is about to be sent under `name`.
    void issuing(Kind k, const std::string& name, int owner) {
        std::lock_guard lock(mutex_);
        issued_[name] = Issued{k, owner, Clock::now()};
    }
    // How the creation ended; `id` set when acknowledged (notes: always, being the run's own).
    void created(Kind k, const std::string& name, int owner, const std::string& id, Outcome outcome) {
        std::lock_guard lock(mutex_);
        count(k, "create", outcome);
        if (outcome == Outcome::refused) return;
        if (outcome == Outcome::unknown && id.empty()) return;  // adopted if a node lists it (see adopt)
        auto& r = records_[key_of(k, id)];
        r.kind = k;
        r.id = id;
        r.owner = owner;
        r.name = name;
        r.touched = issued_[name].when;
        r.maybe_deleted = outcome == Outcome::unknown;
    }
    // Marks the record busy; false when it is gone or being written.
    bool begin(Kind k, const std::string& id) {
        std::lock_guard lock(mutex_);
        auto it = records_.find(key_of(k, id));
        if (it == records_.end() || it->second.busy || it->second.deleted || it->second.maybe_deleted) return false;
        it->second.busy = true;
        it->second.touched = Clock::now();
        return true;
    }
    void renamed(Kind k, const std::string& id, const std::string& name, Outcome outcome) {
        std::lock_guard lock(mutex_);
        count(k, "rename", outcome);
        auto& r = records_.at(key_of(k, id));
        r.busy = false;
        if (outcome == Outcome::acked) {
            r.name = name;
            r.maybe.clear();
        } else if (outcome == Outcome::unknown) {
            r.maybe.insert(name);
        }
    }
    void removed(Kind k, const std::string& id, Outcome outcome) {
        std::lock_guard lock(mutex_);
        count(k, "delete", outcome);
        auto& r = records_.at(key_of(k, id));
        r.busy = false;
        if (outcome == Outcome::acked) {
            r.deleted = true;
            r.deleted_at = Clock::now();
        } else if (outcome == Outcome::unknown) {
            r.maybe_deleted = true;
        }
    }
    void typed(const std::string& session_id, int token, Outcome outcome) {
        std::lock_guard lock(mutex_);
        count(Kind::session, "input", outcome);
        auto& r = records_.at(key_of(Kind::session, session_id));
        r.busy = false;
        r.tokens.emplace_back(token, outcome == Outcome::acked);
    }
    // The name and state a writer sees of its record.
    std::optional<Record> record(Kind k, const std::string& id) {
        std::lock_guard lock(mutex_);
        auto it = records_.find(key_of(k, id));
        if (it == records_.end()) return std::nullopt;
        return it->second;
    }
    // A node restarted: its sessions are gone with its previous run, on every node.
    void sessions_ended(int owner) {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        for (auto& [_, r] : records_)
            if (r.kind == Kind::session && r.owner == owner && !r.deleted) {
                r.deleted = true;
                r.deleted_at = now;
                r.maybe.clear();
                r.touched = now;
            }
        for (auto& [name, issued] : issued_)
            if (issued.kind == Kind::session && issued.owner == owner) issued.ended = true;
    }

    // A member was removed from the cluster: the sessions and projects it owned leave every
    // member, by the removal's own doing.
    void member_removed(int owner) {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        for (auto& [_, r] : records_)
            if ((r.kind == Kind::session || r.kind == Kind::project) && r.owner == owner && !r.deleted) {
                r.deleted = true;
                r.deleted_at = now;
                r.maybe.clear();
                r.touched = now;
            }
        for (auto& [name, issued] : issued_)
            if ((issued.kind == Kind::session || issued.kind == Kind::project) && issued.owner == owner)
                issued.ended = true;
    }

    // ---- Checks ----

    // One round of every node's listings (by node, then kind). Records written since
    // `healed_at` or still being written are left out; violations that need no waiting (a
    // duplicate, a removed record back) are noted at once. True when every node answered in full
    // and all agree with the ledger; `mismatches` says why not.
    bool agrees(const std::vector<std::map<Kind, Listing>>& views, Clock::time_point healed_at,
                Clock::time_point asked_at, std::vector<std::string>& mismatches) {
        std::lock_guard lock(mutex_);
        ++rounds_;
        bool complete = true;
        // id -> name by node, per kind.
        std::map<std::string, std::vector<std::optional<std::string>>> seen;
        const std::size_t n = views.size();
        for (std::size_t i = 0; i < n; ++i)
            for (Kind k : kKinds) {
                auto it = views[i].find(k);
                if (it == views[i].end() || !it->second) {
                    complete = false;
                    mismatches.push_back("node " + std::to_string(i) + " did not list " + kind_name(k) + "s in full");
                    continue;
                }
                std::set<std::string> ids;
                std::map<std::string, std::string> id_of_name;
                for (const auto& s : *it->second) {
                    ++checks_;
                    if (!ids.insert(s.id).second)
                        note("duplicate:" + key_of(k, s.id) + ":" + std::to_string(i),
                             "node " + std::to_string(i) + " lists " + kind_name(k) + " " + s.id + " twice");
                    auto [named, fresh] = id_of_name.emplace(s.name, s.id);
                    if (!fresh && named->second != s.id && k != Kind::note)
                        note("twin:" + s.name, std::string("one creation made two ") + kind_name(k) + "s named " +
                                                   s.name + ": " + named->second + " and " + s.id);
                    auto& row = seen[key_of(k, s.id)];
                    row.resize(n);
                    row[i] = s.name;
                    adopt(k, s);
                }
            }
        bool agreed = complete;
        for (auto& [key, r] : records_) {
            auto row_it = seen.find(key);
            const bool anywhere = row_it != seen.end();
            r.shown.resize(n);
            r.gone_on.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                auto listed = views[i].find(r.kind);
                if (listed == views[i].end() || !listed->second) continue;
                const bool here = anywhere && i < row_it->second.size() && row_it->second[i];
                // A removal a node has carried out must hold there for good.
                if (here && r.gone_on[i])
                    note("back:" + key + ":" + std::to_string(i),
                         std::string(kind_name(r.kind)) + " " + r.id + " (" + r.name + ") came back on node " +
                             std::to_string(i) + " after it had carried out its removal");
                if (here)
                    r.shown[i] = 1;
                else if (r.deleted && r.deleted_at < asked_at && r.shown[i])
                    r.gone_on[i] = 1;
            }
            if (!complete || r.busy || r.touched >= healed_at) continue;
            ++checks_;
            std::vector<std::optional<std::string>> row =
                anywhere ? row_it->second : std::vector<std::optional<std::string>>(n);
            row.resize(n);
            std::string wrong;
            if (r.deleted) {
                for (std::size_t i = 0; i < n; ++i)
                    if (row[i]) wrong += " node " + std::to_string(i) + " still lists it;";
            } else {
                for (std::size_t i = 0; i < n; ++i) {
                    if (!row[i]) {
                        if (!r.maybe_deleted) wrong += " node " + std::to_string(i) + " lacks it;";
                    } else if (*row[i] != r.name && !r.maybe.contains(*row[i])) {
                        wrong += " node " + std::to_string(i) + " names it " + *row[i] + ";";
                    }
                    if (row[i] != row[0]) wrong += " nodes 0 and " + std::to_string(i) + " differ;";
                }
            }
            if (!wrong.empty()) {
                agreed = false;
                std::string told = r.deleted ? "removed" : r.name;
                for (const auto& m : r.maybe) told += " or " + m;
                if (r.maybe_deleted && !r.deleted) told += " or gone";
                std::string listed;
                for (std::size_t i = 0; i < n; ++i) listed += " " + std::to_string(i) + "=" + row[i].value_or("-");
                mismatches.push_back(std::string(kind_name(r.kind)) + " " + r.id + " (told: " + told +
                                     "; listed:" + listed + "):" + wrong);
            }
        }
        return agreed;
    }

    // Sessions whose history can be checked now: live, quiet since `healed_at`.
    std::vector<Record> sessions_to_check(Clock::time_point healed_at) {
        std::lock_guard lock(mutex_);
        std::vector<Record> out;
        for (auto& [_, r] : records_)
            if (r.kind == Kind::session && !r.deleted && !r.maybe_deleted && !r.busy && r.touched < healed_at)
                out.push_back(r);
        return out;
    }

    // A session's history as node `node` showed it, against what was typed.
    void check_history(const Record& r, int node, const std::vector<int>& tokens) {
        std::lock_guard lock(mutex_);
        // Written to (or killed) while its history was being fetched: the history may be of either.
        auto now = records_.find(key_of(Kind::session, r.id));
        if (now == records_.end() || now->second.busy || now->second.touched != r.touched || now->second.deleted)
            return;
        ++checks_;
        std::map<int, bool> typed(r.tokens.begin(), r.tokens.end());
        // Its writer may have typed more since `r` was taken.
        const int newest = typed.empty() ? 0 : typed.rbegin()->first;
        int last = -1;
        std::set<int> shown;
        for (int t : tokens) {
            if (t > newest) continue;
            if (!typed.contains(t)) {
                note("garbage:" + r.id + ":" + std::to_string(t),
                     "session " + r.id + " history shows token " + std::to_string(t) + " that was never typed");
                continue;
            }
            if (t <= last)
                note("order:" + r.id, "session " + r.id + " history (through node " + std::to_string(node) +
                                          ") shows token " + std::to_string(t) + " after " + std::to_string(last));
            last = std::max(last, t);
            shown.insert(t);
        }
        for (auto [t, acked] : r.tokens)
            if (acked && !shown.contains(t))
                note("lost-output:" + r.id + ":" + std::to_string(t),
                     "session " + r.id + " history (through node " + std::to_string(node) +
                         ") lacks acknowledged token " + std::to_string(t));
    }

    // A violation found outside the listings (slow agreement, a crash, no /health answer).
    void violation(const std::string& key, const std::string& text) {
        std::lock_guard lock(mutex_);
        note(key, text);
    }
    void checked(int n = 1) {
        std::lock_guard lock(mutex_);
        checks_ += n;
    }

    std::vector<Violation> violations() {
        std::lock_guard lock(mutex_);
        return violations_;
    }
    WriteCounts writes() {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    long checks() {
        std::lock_guard lock(mutex_);
        return checks_;
    }
    long rounds() {
        std::lock_guard lock(mutex_);
        return rounds_;
    }

private:
    struct Issued {
        Kind kind = Kind::project;
        int owner = 0;
        Clock::time_point when{};
        bool ended = false;  // a session on a node that restarted since
    };

    void count(Kind k, const std::string& op, Outcome o) {
        ++writes_.by_kind[kind_name(k)][op + " " + outcome_name(o)];
        if (o != Outcome::acked)
            ++writes_.why[std::string(kind_name(k)) + " " + op + ": " +
                          (last_refusal.empty() ? "no answer" : last_refusal.substr(0, 120))];
        (o == Outcome::acked ? writes_.acked : o == Outcome::unknown ? writes_.unknown : writes_.refused) += 1;
    }
    // A record whose creation got no answer, listed by some node: it exists or it does not,
    // as long as the nodes agree.
    void adopt(Kind k, const Seen& s) {
        const std::string key = key_of(k, s.id);
        if (records_.contains(key)) return;
        auto it = issued_.find(s.name);
        if (it == issued_.end() || it->second.kind != k) return;  // made a moment ago; its writer records it
        Record r;
        r.kind = k;
        r.id = s.id;
        r.owner = it->second.owner;
        r.name = s.name;
        r.maybe_deleted = true;
        r.deleted = it->second.ended;
        r.touched = it->second.when;
        records_.emplace(key, std::move(r));
    }
    void note(const std::string& key, const std::string& text) {
        if (!noted_.insert(key).second) return;
        violations_.push_back({std::chrono::duration<double>(Clock::now() - start_).count(), utc_now(), text});
    }

    std::mutex mutex_;
    Clock::time_point start_;
    std::map<std::string, Record> records_;
    std::map<std::string, Issued> issued_;
    std::set<std::string> noted_;
    std::vector<Violation> violations_;
    WriteCounts writes_;
    long checks_ = 0;
    long rounds_ = 0;
};

}  // namespace chaos
