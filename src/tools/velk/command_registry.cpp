#include "tools/velk/command_registry.hpp"

namespace velk::tool {

namespace {
std::vector<Command>& registry() {
    static std::vector<Command> list;
    return list;
}
}  // namespace

const std::vector<Command>& commands() { return registry(); }

CommandRegistration::CommandRegistration(Command c) { registry().push_back(std::move(c)); }

}  // namespace velk::tool
