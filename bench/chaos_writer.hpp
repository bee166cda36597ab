#pragma once
// One chaos client: connected to one node, it makes, renames and removes records of every kind,
// and types into the sessions it made, one request at a time, for as long as the run lasts. A
// node that is down or cut off costs it the request's deadline; it connects again and goes on.
#include <atomic>
#include <memory>
#include <random>
#include <thread>

#include "chaos_ledger.hpp"

namespace chaos {

struct WriterSetup {
    int index = 0;  // names its records
    int node = 0;   // the node it talks to
    std::vector<NodeRef> nodes;
    std::vector<std::pair<std::string, int>> addresses;  // client host and port of each node
    std::string token;
    std::uint64_t seed = 0;
};

class Writer {
public:
    Writer(WriterSetup setup, Kinds& kinds, Ledger& ledger, const std::atomic<bool>& stop)
        : s_(std::move(setup)), kinds_(kinds), ledger_(ledger), stop_(stop), rng_(s_.seed) {}

    void run() {
        while (!stop_) {
            if (!client_) {
                try {
                    const auto& [host, port] = s_.addresses[s_.node];
                    client_ = std::make_unique<Client>(host, port, s_.token, Ms(3000));
                } catch (const ClientError&) {
                    std::this_thread::sleep_for(Ms(200));
                    continue;
                }
            }
            step();
            std::this_thread::sleep_for(Ms(std::uniform_int_distribution<int>(5, 40)(rng_)));
        }
    }

private:
    struct Mine {
        std::string id;
        std::string name;
        int owner = 0;
        int next_token = 1;
    };

    void step() {
        static constexpr double kWeights[] = {25, 20, 10, 15, 15, 15};  // in the order of kKinds
        const Kind k = kKinds[std::discrete_distribution<std::size_t>(std::begin(kWeights), std::end(kWeights))(rng_)];
        auto& mine = records_[k];
        const std::size_t target = k == Kind::session ? 2 : 4;
        const double u = uniform();
        if (mine.size() < target / 2 || (mine.size() < 2 * target && u < 0.3)) return create(k);
        const std::size_t at = std::uniform_int_distribution<std::size_t>(0, mine.size() - 1)(rng_);
        if (k == Kind::session && u < 0.7 && mine[at].next_token <= 150) return type(mine[at]);
        if (u < (mine.size() > target ? 0.5 : 0.75)) return rename(k, mine[at]);
        remove(k, at);
    }

    double uniform() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
    std::string fresh_name(Kind k) {
        return kNamePrefix + kind_name(k) + "-w" + std::to_string(s_.index) + "-" + std::to_string(++counter_);
    }

    // Owned kinds are made on this client's node mostly, and on another node through it at times.
    int owner_for(Kind k) {
        if (k == Kind::project || k == Kind::chat || k == Kind::team || uniform() < 0.7) return s_.node;
        return std::uniform_int_distribution<int>(0, static_cast<int>(s_.nodes.size()) - 1)(rng_);
    }

    // Runs one request; a broken connection is an unknown outcome and a reconnect.
    template <class F>
    auto guarded(F&& f, decltype(f()) broken) {
        try {
            return f();
        } catch (const ClientError& e) {
            client_.reset();
            last_refusal = std::string("connection lost: ") + e.what();
            return broken;
        }
    }

    void create(Kind k) {
        const int owner = owner_for(k);
        const std::string name = fresh_name(k);
        const std::string note_id =
            k == Kind::note ? kNamePrefix + "n" + std::to_string(s_.index) + "x" + std::to_string(counter_) : "";
        ledger_.issuing(k, name, owner);
        Made made = guarded([&] { return kinds_.create(*client_, k, s_.nodes[owner], name, note_id); },
                            Made{Outcome::unknown, note_id});
        ledger_.created(k, name, owner, made.id, made.outcome);
        if (made.outcome == Outcome::acked) records_[k].push_back({made.id, name, owner});
    }

    void rename(Kind k, Mine& r) {
        if (!ledger_.begin(k, r.id)) return;
        const std::string name = fresh_name(k);
        const Outcome o = guarded([&] { return kinds_.rename(*client_, k, s_.nodes[r.owner], r.id, r.name, name); },
                                  Outcome::unknown);
        ledger_.renamed(k, r.id, name, o);
        if (o == Outcome::acked) r.name = name;
        // A rename that got no answer leaves the name open; the record is left alone from then on.
        if (o == Outcome::unknown) forget(k, r.id);
    }

    void remove(Kind k, std::size_t at) {
        const Mine r = records_[k][at];
        if (!ledger_.begin(k, r.id)) {
            forget(k, r.id);
            return;
        }
        const Outcome o =
            guarded([&] { return kinds_.remove(*client_, k, s_.nodes[r.owner], r.id, r.name); }, Outcome::unknown);
        ledger_.removed(k, r.id, o);
        // A session its owner's restart ended is pushed as killed, which looks like the kill's
        // answer; the answer itself (an error, say) would then be taken for the next request's.
        if (k == Kind::session) client_.reset();
        if (o != Outcome::refused) forget(k, r.id);
    }

    void type(Mine& r) {
        if (!ledger_.begin(Kind::session, r.id)) {
            forget(Kind::session, r.id);  // gone with its node's restart
            return;
        }
        const int token = r.next_token++;
        const Outcome o = guarded([&] { return kinds_.type_token(*client_, r.id, token); }, Outcome::unknown);
        ledger_.typed(r.id, token, o);
    }

    void forget(Kind k, const std::string& id) {
        auto& mine = records_[k];
        std::erase_if(mine, [&](const Mine& m) { return m.id == id; });
    }

    WriterSetup s_;
    Kinds& kinds_;
    Ledger& ledger_;
    const std::atomic<bool>& stop_;
    std::mt19937_64 rng_;
    std::unique_ptr<Client> client_;
    std::map<Kind, std::vector<Mine>> records_;
    int counter_ = 0;
};

}  // namespace chaos
