#pragma once
// How the daemon starts every child: posix_spawn with its attributes and file actions, released
// on every path. Each child starts with default signal dispositions and an empty signal mask
// (the daemon's threads block their stop signals), whatever the daemon itself had, and with no
// descriptor of the daemon's but its standard three: a socket a library opened without
// close-on-exec (the client listener, a client's connection) would reach a program run as
// another account.
#include <spawn.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.hpp"

namespace velk::platform {

class SpawnPlan {
public:
    SpawnPlan();
    ~SpawnPlan();
    SpawnPlan(const SpawnPlan&) = delete;
    SpawnPlan& operator=(const SpawnPlan&) = delete;

    // The child leads a new session (and a new process group): it has no controlling terminal
    // until it opens one, which its first terminal opened below then becomes.
    void new_session();
    // The child leads a new process group in this session.
    void new_process_group();

    // File actions, carried out in this order in the child.
    void open(int fd, const std::string& path, int flags);
    void dup2(int from, int to);
    // `fd` becomes the child's descriptor `as` (3 or above) and stays open in it, as every one
    // below it does; nothing else of the daemon's is passed.
    void pass(int fd, int as);
    void chdir(const std::string& dir);

    // Starts `exe` (a path; with `search_path`, a name looked up on the daemon's PATH) with
    // `argv` (argv[0] first) and `envp` ("NAME=value", or the daemon's environment when null).
    // Returns once the child has exec'd. Throws std::system_error with the error of the step
    // that failed (a file action or the exec), what() being the system's text.
    pid_t spawn(const std::string& exe, const std::vector<std::string>& argv, const std::vector<std::string>* envp,
                bool search_path = false);

    // Starts `program` (looked up on the PATH of `env`, or the daemon's when it has none) with
    // `args` and exactly `env`, as a child of this process. The errors name the program:
    // "cannot find program 'p'", "cannot start 'p': <the system's text>". `with_pidfd`: the
    // child gets a pidfd (without one it is killed by pid until reaped).
    std::unique_ptr<ChildProcess> start_child(const std::string& program, const std::vector<std::string>& args,
                                              const std::vector<std::string>& env, bool with_pidfd = true);

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
    short flags_;
    int close_from_ = 3;
};

// The texts as the null-terminated array of pointers exec takes (valid while `texts` is).
std::vector<char*> c_string_array(const std::vector<std::string>& texts);

// Finds `program` the way a shell would: as given when it holds a slash, else in `path_list`.
std::optional<std::string> find_program(const std::string& program, const std::string& path_list);
// The same with the PATH of `env` ("NAME=value" entries), or the daemon's PATH when it has none.
std::optional<std::string> find_program_in_env(const std::string& program, const std::vector<std::string>& env);

}  // namespace velk::platform
