#include <fcntl.h>
#include <unistd.h>

#include <string_view>

#include "platform/spawn.hpp"
#include "platform/spawn_plan.hpp"

extern char** environ;

namespace velk::platform {

void spawn_detached(const std::filesystem::path& exe, const std::vector<std::string>& args,
                    const ListenerHandOver& listeners, bool keep_output) {
    SpawnPlan plan;
    plan.new_session();
    plan.open(0, "/dev/null", O_RDONLY);
    // A replacement writes where this process did: the operator's terminal, or whatever collects
    // what the daemon says.
    for (int fd = 1; fd <= 2; ++fd)
        if (!keep_output || ::fcntl(fd, F_GETFD) == -1) plan.open(fd, "/dev/null", O_WRONLY);
    // Nothing else of ours reaches it (SpawnPlan) but the listeners it is handed: a replacement
    // holding this process's peer links open would leave the peers writing into connections
    // nobody reads.
    for (std::size_t i = 0; i < listeners.fds.size(); ++i) plan.pass(listeners.fds[i], 3 + static_cast<int>(i));
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry)
        if (std::string_view(*entry).rfind("LISTEN_", 0) != 0) env.emplace_back(*entry);
    env.insert(env.end(), listeners.environment.begin(), listeners.environment.end());
    std::vector<std::string> argv{exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    plan.spawn(exe.string(), argv, &env);
}

}  // namespace velk::platform
