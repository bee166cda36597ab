/*
 * Collects the attributes and file actions of one posix_spawn call and then makes it. The child
 * carries the actions out in the order they were recorded, and spawn adds the closing of other
 * descriptors as the last, so open, dup2, pass and chdir come before it. start_child builds on
 * spawn: it resolves the program against the child's environment first and wraps the pid in a
 * ChildProcess. The plan owns the two posix_spawn objects and destroys them with itself.
 */
#include "platform/spawn_plan.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

extern char** environ;

namespace velk::platform {

std::vector<char*> c_string_array(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
    out.push_back(nullptr);
    return out;
}

// The two signal sets below take effect only through these flags, which spawn hands over together
// with those added by new_session and new_process_group.
SpawnPlan::SpawnPlan() : flags_(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    sigset_t none, all;
    sigemptyset(&none);
    // Every signal, glibc's own two included: sigfillset leaves those out, and the child would
    // then start with them ignored.
    std::memset(&all, 0xff, sizeof all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
}

SpawnPlan::~SpawnPlan() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
}

void SpawnPlan::new_session() { flags_ |= POSIX_SPAWN_SETSID; }

void SpawnPlan::new_process_group() {
    // Group 0 means the child's own pid becomes the id of its new group.
    posix_spawnattr_setpgroup(&attr_, 0);
    flags_ |= POSIX_SPAWN_SETPGROUP;
}

void SpawnPlan::open(int fd, const std::string& path, int flags) {
    posix_spawn_file_actions_addopen(&actions_, fd, path.c_str(), flags, 0);
}

// Does not move close_from_: a target of 3 or above is closed again before the exec unless a pass
// reaches at least as high.
void SpawnPlan::dup2(int from, int to) { posix_spawn_file_actions_adddup2(&actions_, from, to); }

void SpawnPlan::pass(int fd, int as) {
    posix_spawn_file_actions_adddup2(&actions_, fd, as);
    // Keeps the highest target seen, in whatever order they come: after passes to 3 and 4 it is 5,
    // and everything from 5 up is closed.
    close_from_ = std::max(close_from_, as + 1);
}

void SpawnPlan::chdir(const std::string& dir) { posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str()); }

pid_t SpawnPlan::spawn(const std::string& exe, const std::vector<std::string>& argv,
                       const std::vector<std::string>* envp, bool search_path) {
    posix_spawnattr_setflags(&attr_, flags_);
    // The last file action: the standard three and the ones passed stay.
    posix_spawn_file_actions_addclosefrom_np(&actions_, close_from_);
    auto args = c_string_array(argv);
    std::vector<char*> env = envp ? c_string_array(*envp) : std::vector<char*>{};
    char* const* environment = envp ? env.data() : environ;
    pid_t pid = -1;
    const int rc = search_path ? ::posix_spawnp(&pid, exe.c_str(), &actions_, &attr_, args.data(), environment)
                               : ::posix_spawn(&pid, exe.c_str(), &actions_, &attr_, args.data(), environment);
    // posix_spawn returns its error number instead of setting errno.
    if (rc != 0) throw std::system_error(rc, std::generic_category());
    return pid;
}

std::unique_ptr<ChildProcess> SpawnPlan::start_child(const std::string& program, const std::vector<std::string>& args,
                                                     const std::vector<std::string>& env, bool with_pidfd) {
    // Resolved here because posix_spawnp would search this process's PATH and not the one in
    // `env`. The child still sees the name as given in argv[0].
    auto resolved = find_program_in_env(program, env);
    if (!resolved) throw std::system_error(ENOENT, std::generic_category(), "cannot find program '" + program + "'");
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = -1;
    try {
        pid = spawn(*resolved, argv, &env);
    } catch (const std::system_error& e) {
        throw std::system_error(e.code().value(), std::generic_category(), "cannot start '" + program + "'");
    }
    if (!with_pidfd) return std::make_unique<ChildProcess>(pid, UniqueFd());
    // Only this process reaps the child, so its pid cannot be recycled before the pidfd is open.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return std::make_unique<ChildProcess>(pid, UniqueFd(pidfd));
}

namespace {
bool is_executable_file(const std::string& path) {
    // The regular-file test is needed because a directory with its search bit set passes X_OK too.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}
}  // namespace

std::optional<std::string> find_program(const std::string& program, const std::string& path_list) {
    if (program.empty()) return std::nullopt;
    // A path is returned unchecked; if it does not exist, the exec reports it.
    if (program.find('/') != std::string::npos) return program;
    std::size_t start = 0;
    // `<=` lets an empty last entry count: "/bin:" gives "/bin", then start is 5, equal to the
    // size, and the empty entry is searched as ".". An empty list is likewise just ".".
    while (start <= path_list.size()) {
        std::size_t end = path_list.find(':', start);
        if (end == std::string::npos) end = path_list.size();
        std::string dir = path_list.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + program;
        if (is_executable_file(candidate)) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> find_program_in_env(const std::string& program, const std::vector<std::string>& env) {
    std::optional<std::string> path_list;
    for (const auto& entry : env) {
        // With several PATH entries the last one wins. An empty "PATH=" still counts as set and
        // keeps the daemon's PATH out of it.
        if (entry.rfind("PATH=", 0) == 0) path_list = entry.substr(5);
    }
    if (!path_list) {
        const char* own = std::getenv("PATH");
        path_list = own ? own : "/usr/local/bin:/usr/bin:/bin";
    }
    return find_program(program, *path_list);
}

}  // namespace velk::platform
