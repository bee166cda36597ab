#pragma once
// Each module's needs, made once from the daemon's parts at their first use (the module's start,
// or a module started before it that reaches it), and kept with the daemon's parts for the run.
// A request copies what was made, so it keeps its parts however long it runs. Made again only when
// a part they name is replaced: the cluster link, when the node is installed and retired.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace velk {

struct DaemonContext;

class MadeNeedsEntry {
public:
    virtual ~MadeNeedsEntry() = default;
    // The next use makes them again.
    virtual void forget() = 0;
};

template <typename Needs>
class MadeNeedsOf final : public MadeNeedsEntry {
public:
    using Make = Needs (*)(const DaemonContext&);

    MadeNeedsOf(std::weak_ptr<const DaemonContext> daemon, Make make) : daemon_(std::move(daemon)), make_(make) {}

    Make maker() const { return make_; }

    // None once the daemon has gone.
    std::shared_ptr<const Needs> get() {
        if (auto made = made_.load()) return made;
        auto running = daemon_.lock();
        if (!running) return nullptr;
        auto made = std::make_shared<const Needs>(make_(*running));
        std::shared_ptr<const Needs> none;
        // Two first uses at once: the first one made is the one kept.
        if (!made_.compare_exchange_strong(none, made)) return none;
        return made;
    }

    void forget() override { made_.store(nullptr); }

private:
    std::weak_ptr<const DaemonContext> daemon_;
    Make make_;
    std::atomic<std::shared_ptr<const Needs>> made_;
};

// One entry for each maker, however many handles a daemon's modules were given of it.
class MadeNeeds {
public:
    template <typename Needs>
    std::shared_ptr<MadeNeedsOf<Needs>> entry(std::weak_ptr<const DaemonContext> daemon,
                                              Needs (*make)(const DaemonContext&)) {
        std::lock_guard lock(mutex_);
        for (const auto& entry : entries_)
            if (auto same = std::dynamic_pointer_cast<MadeNeedsOf<Needs>>(entry); same && same->maker() == make)
                return same;
        auto made = std::make_shared<MadeNeedsOf<Needs>>(std::move(daemon), make);
        entries_.push_back(made);
        return made;
    }

    void forget_all() {
        std::lock_guard lock(mutex_);
        for (const auto& entry : entries_) entry->forget();
    }

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<MadeNeedsEntry>> entries_;
};

}  // namespace velk
