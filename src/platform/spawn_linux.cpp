#include <fcntl.h>
#include <unistd.h>

#include "platform/spawn.hpp"
#include "platform/spawn_plan.hpp"

namespace velk::platform {

void spawn_detached(const std::filesystem::path& exe, const std::vector<std::string>& args) {
    SpawnPlan plan;
    plan.new_session();
    for (int fd = 0; fd <= 2; ++fd) plan.open(fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // Nothing else of ours reaches it (SpawnPlan): a replacement holding this process's peer links
    // open would leave the peers writing into connections nobody reads.
    std::vector<std::string> argv{exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    plan.spawn(exe.string(), argv, nullptr);
}

}  // namespace velk::platform
