#pragma once
// A module's handlers, servers and loops reach the daemon through a struct the module declares,
// of exactly the parts they use; the app hands each module the maker of its struct, bound to the
// daemon it serves, so a module's files never name the daemon's context.
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

namespace velk {

// Made afresh for each request or call: a part a later step of the start replaces (the cluster
// link) is seen as it stands then. The maker holds the daemon weakly (the daemon holds what the
// modules registered), so a call that outlives the daemon finds none.
template <typename Needs>
class NeedsOf {
public:
    using Make = std::function<std::optional<Needs>()>;

    NeedsOf() = default;
    explicit NeedsOf(Make make) : make_(std::move(make)) {}

    // Throws once the daemon has gone (or for a module made without one: the build's checks).
    Needs operator()() const {
        auto needs = if_running();
        if (!needs) throw std::runtime_error("the daemon has stopped");
        return std::move(*needs);
    }
    // None once the daemon has gone.
    std::optional<Needs> if_running() const { return make_ ? make_() : std::nullopt; }

private:
    Make make_;
};

}  // namespace velk
