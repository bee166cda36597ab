#pragma once
// A module's handlers, servers and loops reach the daemon through a struct the module declares,
// of exactly the parts they use; the app hands each module the maker of its struct, bound to the
// daemon it serves, so a module's files never name the daemon's context.
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

namespace velk {

// Each request or call is given its own copy of what the app made once for the module (made again
// when a later step of the start replaces a part, the cluster link). The handle holds them
// weakly (the daemon holds what the modules registered), so a call that outlives the daemon finds
// none.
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
